/*
 * Checks that serve_asset gives four threads sharing one table the same bytes as an earlier
 * single-threaded run, with a failed request counted as an empty record.
 */
#include <orbilune/context/assets.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orbilune_test {
const orbilune::AssetTable& fixture_pages();
}

namespace orbilune {
namespace {

// The web view's scheme handler may serve several requests at once.
TEST(EmbeddedAssetsMt, ConcurrentRequestsGetWholeRecords) {
  const auto& table = orbilune_test::fixture_pages();
  const char* requests[] = {"/fonts/Test.woff2", "setup.html?step=3", "mirror", "/tokens.css", "missing"};
  std::vector<std::vector<std::uint8_t>> expected;
  for (auto r : requests) {
    auto res = serve_asset(table, r);
    expected.push_back(res ? res->bytes : std::vector<std::uint8_t>{});
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Thread t starts at request t, so at equal i the four threads ask for different records;
        // 40 rounds give each thread every request eight times.
        std::size_t k = static_cast<std::size_t>(t + i) % std::size(requests);
        auto res = serve_asset(table, requests[k]);
        if ((res ? res->bytes : std::vector<std::uint8_t>{}) != expected[k]) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orbilune
