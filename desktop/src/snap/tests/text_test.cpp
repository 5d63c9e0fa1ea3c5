#include <orbilune/snap/text.hpp>

#include <gtest/gtest.h>

#include <string>

namespace orbilune {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  state \t", "state"},
      {"\r\n\v\fx\x85y", "x\x85y"},                                    // a raw 0x85 byte is not U+0085
      {"\xC2\xA0" "connect\xC2\xA0", "connect"},                        // no-break space
      {"\xE3\x80\x80" "stop\xE3\x80\x80", "stop"},                      // U+3000 ideographic space
      {"\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80" "a\xE2\x80\xA8\xE2\x80\xA9\xC2\x85", "a"},
      {"\xE2\x80\x8B" "a\xEF\xBB\xBF", "\xE2\x80\x8B" "a\xEF\xBB\xBF"},  // zero-width space and BOM are not white space
      {"a b", "a b"},
      {" \xC2", "\xC2"},                                                // a cut sequence stays
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orbilune
