// The bound on pairing requests from one address: a burst, then one per
// interval; other addresses unaffected; a request that never reached the
// user given back; a bounded table; refusals logged once per period.
#include "lib/pairing_allowance.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using orbilune_core::PairingAllowance;
using Clock = PairingAllowance::Clock;

asio::ip::address at(const std::string& text) { return asio::ip::make_address(text); }

TEST(PairingAllowance, ABurstThenOnePerInterval) {
  PairingAllowance allow(4, 15s);
  const auto t0 = Clock::time_point{} + 1h;
  struct Step {
    Clock::duration after;
    const char* from;
    bool allowed;
  } steps[] = {
      {0s, "10.0.0.1", true},     {0s, "10.0.0.1", true},   {1s, "10.0.0.1", true},  {1s, "10.0.0.1", true},
      {2s, "10.0.0.1", false},    {14s, "10.0.0.1", false},  // all four owed until 15 s
      {2s, "10.0.0.2", true},     {2s, "::ffff:10.0.0.3", true},  // another address has its own
      {15s, "10.0.0.1", true},    {16s, "10.0.0.1", false},  {29s, "10.0.0.1", false},
      {30s, "10.0.0.1", true},    {120s, "10.0.0.1", true},  // after a long pause the burst is whole again
      {120s, "10.0.0.1", true},   {120s, "10.0.0.1", true},  {120s, "10.0.0.1", true},
      {120s, "10.0.0.1", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.from) + " at " + std::to_string(s.after / 1s) + " s");
    EXPECT_EQ(allow.take(at(s.from), t0 + s.after).allowed, s.allowed);
  }
}

TEST(PairingAllowance, ARequestGivenBackCountsNothing) {
  PairingAllowance allow(2, 15s);
  const auto t = Clock::time_point{} + 1h;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(allow.take(at("10.0.0.1"), t).allowed);
    allow.give_back(at("10.0.0.1"), t);
  }
  EXPECT_EQ(allow.tracked(), 0u);  // whole again: no entry
  EXPECT_TRUE(allow.take(at("10.0.0.1"), t).allowed);
  EXPECT_TRUE(allow.take(at("10.0.0.1"), t).allowed);
  EXPECT_FALSE(allow.take(at("10.0.0.1"), t).allowed);
}

TEST(PairingAllowance, TheTableStaysBounded) {
  PairingAllowance allow(4, 15s, 8);
  const auto t = Clock::time_point{} + 1h;
  // The user's phone used up its burst; a crowd of addresses follows.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(allow.take(at("192.168.1.20"), t).allowed);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(allow.take(at("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)), t + 1s).allowed);
    EXPECT_LE(allow.tracked(), 8u);
  }
  // Whole allowances are the first to go when room is needed.
  PairingAllowance later(4, 15s, 2);
  ASSERT_TRUE(later.take(at("10.0.0.1"), t).allowed);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(later.take(at("10.0.0.2"), t).allowed);
  ASSERT_TRUE(later.take(at("10.0.0.3"), t + 20s).allowed);  // 10.0.0.1 is whole by then
  // 10.0.0.2 kept its place: one request has come back to it, not four.
  EXPECT_TRUE(later.take(at("10.0.0.2"), t + 20s).allowed);
  EXPECT_FALSE(later.take(at("10.0.0.2"), t + 20s).allowed);
}

TEST(PairingAllowance, RefusalsAreLoggedOncePerPeriodWithTheirCount) {
  PairingAllowance allow(1, 15s);
  const auto t = Clock::time_point{} + 1h;
  ASSERT_TRUE(allow.take(at("10.0.0.1"), t).log_lines.empty());
  auto first = allow.take(at("10.0.0.1"), t);
  EXPECT_FALSE(first.allowed);
  ASSERT_EQ(first.log_lines, std::vector<std::string>{"pairing request refused: too many from 10.0.0.1"});
  for (int i = 0; i < 29; ++i) EXPECT_TRUE(allow.take(at("10.0.0.1"), t + 9s).log_lines.empty());
  // The next request after the period, allowed or not, writes the count.
  auto next = allow.take(at("10.0.0.1"), t + 15s);
  EXPECT_TRUE(next.allowed);
  EXPECT_EQ(next.log_lines,
            std::vector<std::string>{"pairing request refused: too many from 10.0.0.1 (29 more in 15 s, the last shown)"});
  auto again = allow.take(at("10.0.0.1"), t + 16s);
  EXPECT_EQ(again.log_lines, std::vector<std::string>{"pairing request refused: too many from 10.0.0.1"});
}

}  // namespace
