#include <orbilune_base/utf8.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using orbilune_base::decode_utf8_at;
using orbilune_base::is_utf8;
using orbilune_base::lossy_utf8;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Utf8, Validity) {
  const struct {
    std::string in;
    bool ok;
  } cases[] = {
      {"plain", true},
      {"Pixel 8 \xC2\xB7 Work", true},
      {"", true},
      {std::string("a\0b", 3), true},
      {"\xC3\xA9", true},
      {"\xEF\xBF\xBF", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xED\xA0\x80", false},      // surrogate
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xC3", false},              // cut
      {"\xE3\x80", false},          // cut
      {"\x80", false},
      {"\xFF", false},
      {"\xF8\x88\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_utf8(c.in), c.ok) << c.in;
    EXPECT_EQ(is_utf8(bytes(c.in)), c.ok) << c.in;
  }
}

TEST(Utf8, DecodeAt) {
  const std::string s = "a\xC2\xB7\xE2\x82\xAC\xF0\x9F\x98\x80\xC3";
  const struct {
    std::size_t at;
    char32_t cp;
    std::size_t len;
  } cases[] = {{0, U'a', 1}, {1, 0xB7, 2}, {3, 0x20AC, 3}, {6, 0x1F600, 4}, {10, 0, 0}, {2, 0, 0}};
  for (const auto& c : cases) {
    const auto d = decode_utf8_at(s, c.at);
    EXPECT_EQ(d.len, c.len) << c.at;
    EXPECT_EQ(d.cp, c.cp) << c.at;
  }
}

TEST(Utf8, LossyReplacesEachIllFormedRun) {
  EXPECT_EQ(lossy_utf8(bytes("a\xC3(b\xF0\x9F\x98")), "a\xEF\xBF\xBD(b\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8(bytes("\xFF\xFE")), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8(bytes("ok \xE2\x82\xAC")), "ok \xE2\x82\xAC");
}

}  // namespace

namespace {

TEST(Utf8, PrefixEndsBetweenCharacters) {
  const struct {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},                  // inside a two-byte character
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xF0\x9F\x98\x80x", 3, ""},          // inside a four-byte character
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(orbilune_base::utf8_prefix(c.in, c.max), c.want) << c.in << " " << c.max;
}

}  // namespace
