/*
 * Checks that clip_phone_text cuts a string in place to 256 characters, counting UTF-8 characters
 * and not bytes, by running it over a table of inputs and expected results.
 */
#include <orbilune/app/phone_text.hpp>

#include <gtest/gtest.h>

#include <string>

namespace orbilune {
namespace {

// Repeats s whole n times, so a length can be given in characters: a two-byte character taken 256
// times fills 512 bytes.
std::string times(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PhoneText, CutAtTheCharacterLimitOnACharacterBoundary) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"short", "Pixel 8", "Pixel 8"},
      {"exactly the limit", std::string(256, 'a'), std::string(256, 'a')},
      {"one over", std::string(257, 'a'), std::string(256, 'a')},
      {"7 MiB", std::string(7 << 20, 'M'), std::string(256, 'M')},
      {"two-byte characters", times("\xC3\xA9", 300), times("\xC3\xA9", 256)},
      {"four-byte characters", times("\xF0\x9F\x93\xB1", 257), times("\xF0\x9F\x93\xB1", 256)},
      {"a character across the cut", std::string(255, 'a') + "\xE2\x80\x94" + "b", std::string(255, 'a') + "\xE2\x80\x94"},
      {"stray continuation bytes stay with what is before them", "\x80\x80" + std::string(300, 'a'),
       "\x80\x80" + std::string(256, 'a')},
  };
  for (auto& c : cases) {
    // Clipping changes its argument, so it runs on a copy and the table row keeps its input.
    std::string s = c.in;
    clip_phone_text(s);
    EXPECT_EQ(s, c.out) << c.what;
  }
}

}  // namespace
}  // namespace orbilune
