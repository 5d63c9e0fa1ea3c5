/*
 * Checks that Expected carries a value or an error, works with a move-only type and accepts void
 * as its value type.
 */
#include "orbilune_base/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using orbilune_base::Expected;
using orbilune_base::unexpected;

namespace {
Expected<int, std::string> half(int v) {
  if (v % 2) return unexpected(std::string("odd"));
  return v / 2;
}
}  // namespace

TEST(Expected, ValueOrError) {
  auto a = half(4);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 2);
  auto b = half(3);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "odd");
  EXPECT_EQ(b.value_or(-1), -1);
}

TEST(Expected, MoveOnlyAndVoid) {
  Expected<std::unique_ptr<int>, std::string> p = std::make_unique<int>(7);
  // std::move selects the rvalue form of value(), since a unique_ptr can be moved out but not
  // copied.
  auto owned = std::move(p).value();
  EXPECT_EQ(*owned, 7);
  Expected<void, std::string> ok;
  EXPECT_TRUE(ok);
  Expected<void, std::string> bad = unexpected(std::string("no"));
  EXPECT_EQ(bad.error(), "no");
}
