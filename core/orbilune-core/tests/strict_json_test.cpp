// The strict reader of the node's JSON files: nesting is bounded, and what a
// damaged file costs grows with its length, not with its depth.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "identity/strict_json.hpp"

namespace {
std::atomic<std::size_t> g_allocated{0};
}  // namespace

// Every byte this test binary allocates, counted.
void* operator new(std::size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using orbilune_core::identity::detail::JsonPath;
using orbilune_core::identity::detail::kMaxJsonDepth;
using orbilune_core::identity::detail::parse_strict;

const std::vector<std::string>* no_records(const JsonPath&) { return nullptr; }

// `levels` levels of nesting, `per_open` of them opened by each `open`.
struct Nesting {
  const char* name;
  std::string open, inner, close;
  int per_open = 1;
  std::string text(int levels) const {
    std::string s;
    for (int i = 0; i < levels / per_open; ++i) s += open;
    s += inner;
    for (int i = 0; i < levels / per_open; ++i) s += close;
    return s;
  }
};

TEST(StrictJsonTest, NestingBeyondTheLimitIsAnErrorAndCostsLittle) {
  const Nesting cases[] = {{"arrays", "[", "", "]"},
                           {"objects", "{\"a\":", "1", "}"},
                           {"peers of arrays", "{\"peers\":[", "", "]}", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(parse_strict(c.text(kMaxJsonDepth), no_records));
    for (int depth : {kMaxJsonDepth + 2, 3000, 10000}) {
      SCOPED_TRACE(depth);
      const std::string text = c.text(depth);
      const std::size_t before = g_allocated.load();
      auto r = parse_strict(text, no_records);
      const std::size_t used = g_allocated.load() - before;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "nested deeper than 32 levels");
      // A few frames and the values already read; nothing that grows with the depth.
      EXPECT_LT(used, 64u * 1024) << used << " bytes for " << text.size() << " bytes of input";
    }
  }
}

TEST(StrictJsonTest, RecordsAreFoundByTheirPathAtEveryDepth) {
  // A record at the greatest depth allowed, under arrays and objects.
  std::string text;
  JsonPath want;
  for (int i = 0; i + 1 < kMaxJsonDepth; ++i) {
    if (i % 2 == 0) {
      text += "{\"k" + std::to_string(i) + "\":";
      want.push_back("k" + std::to_string(i));
    } else {
      text += "[0,";
      want.push_back("[]");
    }
  }
  text += "{\"x\":1,\"x\":2}";
  for (int i = kMaxJsonDepth - 2; i >= 0; --i) text += i % 2 == 0 ? "}" : "]";
  static const std::vector<std::string> kX = {"x"};
  std::vector<JsonPath> asked;
  auto r = parse_strict(text, [&](const JsonPath& p) -> const std::vector<std::string>* {
    asked.push_back(p);
    return p == want ? &kX : nullptr;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `x`");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), JsonPath{});
  EXPECT_EQ(asked.back(), want);
}

}  // namespace
