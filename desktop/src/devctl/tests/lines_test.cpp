/*
 * Checks the text helpers of the control channel without a rig or file system. One table covers
 * line ends, trimming and the word split, and the second test covers fallbacks and the rule that a
 * JSON text holds exactly one value.
 */
#include <orbilune/devctl/lines.hpp>

#include <gtest/gtest.h>

namespace orbilune {
namespace {

TEST(CtlLines, SplitTrimAndWord) {
  // C2 A0 is U+00A0 and E3 80 80 is U+3000 in UTF-8. A literal is broken before "connect" because
  // its c would be read as part of the hex escape.
  struct Case {
    std::string text;
    std::vector<CtlLine> lines;
  } cases[] = {
      {"state\r\nquit\r\n", {{"state", "state", ""}, {"quit", "quit", ""}}},
      {"a\n\n  \r\n\t\nb", {{"a", "a", ""}, {"b", "b", ""}}},  // blank lines skipped, last line without end counts
      {"\xC2\xA0" "connect\xC2\xA0\n\xE3\x80\x80" "stop\xE3\x80\x80", {{"connect", "connect", ""}, {"stop", "stop", ""}}},
      {"screen  off", {{"screen  off", "screen", " off"}}},  // the argument as written
      {"js  window.x = 'a b' ", {{"js  window.x = 'a b'", "js", " window.x = 'a b'"}}},
      {"set fps 30", {{"set fps 30", "set", "fps 30"}}},
      {"Stop", {{"Stop", "Stop", ""}}},
      {"js\xC2\xA0x", {{"js\xC2\xA0x", "js\xC2\xA0x", ""}}},  // only U+0020 separates the word
      {"a\rb\n", {{"a\rb", "a\rb", ""}}},                     // a CR not before LF stays inside
      {"x\r", {{"x", "x", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ctl_lines(c.text), c.lines) << c.text;
}

TEST(CtlLines, FirstSpaceAndOneJsonValue) {
  EXPECT_EQ(split_first_space("fps 30", "null"), (std::pair<std::string, std::string>{"fps", "30"}));
  EXPECT_EQ(split_first_space("fps", "null"), (std::pair<std::string, std::string>{"fps", "null"}));
  EXPECT_EQ(split_first_space("out dir name", "ctl"), (std::pair<std::string, std::string>{"out", "dir name"}));
  // A leading space gives an empty word. Control lines are trimmed before the split, so they do
  // not reach this case.
  EXPECT_EQ(split_first_space(" x", "ctl"), (std::pair<std::string, std::string>{"", "x"}));

  for (const char* good : {"30", "  true\t\n", "\"Dark\"", "null", "{\"a\":[1,2]}", "-1.5e3"}) {
    EXPECT_TRUE(parse_one_json_value(good)) << good;
  }
  // "30 fps" and "true false" begin with a valid value and fail on what follows it.
  for (const char* bad : {"30 fps", "", "  ", "true false", "{", "'x'", "NaN", "1,"}) {
    auto r = parse_one_json_value(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace orbilune
