/*
 * Checks the UTF-8 helpers against tables of exact bytes: validity, decoding at an offset,
 * replacing ill-formed input, cutting to a byte limit and dropping control characters. The loops
 * use EXPECT, so a failing row is reported and the rows after it still run.
 */
#include <orbilune_base/utf8.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using orbilune_base::decode_utf8_at;
using orbilune_base::is_utf8;
using orbilune_base::lossy_utf8;

// The span only borrows from s. A string made from a literal in the call lives until the full
// expression ends, so use the result there and don't store it.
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
    // The text and the byte overload must agree on each row.
    EXPECT_EQ(is_utf8(c.in), c.ok) << c.in;
    EXPECT_EQ(is_utf8(bytes(c.in)), c.ok) << c.in;
  }
}

TEST(Utf8, DecodeAt) {
  // Characters start at 0, 1, 3 and 6. Offset 10 holds a lead byte with nothing after it and
  // offset 2 a continuation byte, so both decode to length 0, which is how failure is told from a
  // character.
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
  // One replacement stands for a whole cut sequence: F0 9F 98 becomes a single U+FFFD. C3 is
  // replaced alone, and the "(" after it survives.
  EXPECT_EQ(lossy_utf8(bytes("a\xC3(b\xF0\x9F\x98")), "a\xEF\xBF\xBD(b\xEF\xBF\xBD");
  // Neither byte can begin a character, so each gets its own replacement.
  EXPECT_EQ(lossy_utf8(bytes("\xFF\xFE")), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8(bytes("ok \xE2\x82\xAC")), "ok \xE2\x82\xAC");
}

}  // namespace

namespace {

TEST(Utf8, PrefixEndsBetweenCharacters) {
  const struct {
    std::string in;
    // Counts bytes, not characters; a limit that falls inside a character drops all of it.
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

namespace {

TEST(Utf8, WithoutControlsKeepsOnlyTextThatReadsInOrder) {
  // Some literals are split after an escape because \x takes every hex digit that follows: "\xAA"
  // "b" in one piece would read the b as part of the number. Strings holding a NUL need their
  // length given, or they would end there.
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "Pixel 8", "Pixel 8"},
      {"right-to-left override", "\xE2\x80\xAE" "enohP", "enohP"},
      {"every embedding and override", "a\xE2\x80\xAA" "b\xE2\x80\xAB" "c\xE2\x80\xAC" "d\xE2\x80\xAD" "e", "abcde"},
      {"isolates", "\xE2\x81\xA6" "a\xE2\x81\xA7" "b\xE2\x81\xA8" "c\xE2\x81\xA9", "abc"},
      {"marks", "\xE2\x80\x8E" "a\xE2\x80\x8F" "b\xD8\x9C" "c", "abc"},
      {"C0, DEL and C1", "a\nb\tc\x1b[2J\x7f\xC2\x85\xC2\x9B" "d", "abc[2Jd"},
      {"NUL", std::string("a\0b", 3), "ab"},
      {"not UTF-8", "bad\xFF end", "bad\xEF\xBF\xBD end"},
      // Right-to-left letters, a no-break space, an em dash and an emoji are text.
      {"other scripts", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\xC2\xA0\xE2\x80\x94 \xF0\x9F\x93\xB1",
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\xC2\xA0\xE2\x80\x94 \xF0\x9F\x93\xB1"},
      // Neighbours of the controls stay: zero-width joiner, line separator, U+2065.
      {"near misses", "a\xE2\x80\x8D" "b\xE2\x80\xA8" "c\xE2\x81\xA5", "a\xE2\x80\x8D" "b\xE2\x80\xA8" "c\xE2\x81\xA5"},
  };
  // Prints the row's name, as the input would put its control characters into the test output.
  for (const auto& c : cases) EXPECT_EQ(orbilune_base::without_controls(c.in), c.want) << c.name;
}

}  // namespace
