/*
 * Pins down how text from outside becomes window requests, by comparing results with exact
 * expected values. The first test feeds comma-separated lists to the parser and compares the
 * ordered entries it returns. The second follows a step or tab into both a page's URL and its
 * script, and checks that hostile text stays a quoted value in each. The last covers the scripts
 * that set page globals, the condition for the developer hook and the theme words. The tests share
 * only constants and small builders, so they can run in any order.
 */
#include <orbilune/windows/pages.hpp>
#include <orbilune/windows/theme.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace orbilune::windows {
namespace {

using K = ShowEntry::Kind;

// The number slot belongs to setup and the text slot to settings; the slot a kind does not use
// must be empty, or the equality checks below fail.
ShowEntry setup(std::optional<uint32_t> s = std::nullopt) { return {K::setup, s, std::nullopt}; }
ShowEntry settings(std::optional<std::string> t = std::nullopt) { return {K::settings, std::nullopt, t}; }
const ShowEntry kPopover{K::popover, std::nullopt, std::nullopt};
const ShowEntry kMirror{K::mirror, std::nullopt, std::nullopt};

TEST(ShowOnStart, Table) {
  struct Case {
    const char* value;
    std::vector<ShowEntry> want;
  };
  // A bad argument costs only the argument, while an unknown word costs the whole entry. The
  // number must fit uint32_t: 4294967295 is kept, and 4294967296 is one too many, so setup opens
  // with no step.
  const std::vector<Case> cases = {
      {"setup:3", {setup(3)}},
      {"setup:+3", {setup(3)}},
      {"setup:4294967295", {setup(4294967295u)}},
      {"setup:4294967296", {setup()}},
      {"setup:x", {setup()}},
      {"setup:", {setup()}},
      {"setup:-1", {setup()}},
      {"setup:+", {setup()}},
      {"setup:3 ", {setup(3)}},     // the piece is trimmed
      {"setup: 3", {setup()}},      // a space inside is not a number
      {"setup:3:4", {setup()}},
      {" settings:phones , , popover ", {settings("phones"), kPopover}},
      {"settings: a b", {settings(" a b")}},  // the tab is not trimmed inside
      {"settings:a:b", {settings("a:b")}},
      {"settings:", {settings()}},
      {"settings", {settings()}},
      {"mirror:anything,popover:x", {kMirror, kPopover}},
      {"Setup", {}},
      {"", {}},
      {" , ,", {}},
      {"unknown,setup,settings", {setup(), settings()}},
      // Unicode white space is trimmed like ASCII; a stray byte is not.
      {"\xC2\xA0popover\xE3\x80\x80,\xE2\x80\x83settings:phones\xC2\x85", {kPopover, settings("phones")}},
      {"\xE2\x80\xA8mirror\xE2\x80\xA9,\xC2\xA0\xE2\x80\xAF", {kMirror}},
      {"\xA0popover", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_show_list(c.value), c.want) << '"' << c.value << '"';
  }
}

TEST(PageRequests, StepsAndTabsReachPagesOnlyAsValues) {
  auto s = setup_request(std::nullopt);
  EXPECT_EQ(s, (PageRequest{"setup", "setup.html", 560, 500, std::nullopt}));
  s = setup_request(3);
  EXPECT_EQ(s.url, "setup.html?step=3");
  // The guard before && makes the script do nothing on a page that has not defined the function.
  EXPECT_EQ(s.script, "window.qbGoStep && window.qbGoStep(3)");

  auto t = settings_request(std::nullopt);
  EXPECT_EQ(t, (PageRequest{"settings", "settings.html", 680, 520, std::nullopt}));
  t = settings_request("phones");
  EXPECT_EQ(t.url, "settings.html?tab=phones");
  EXPECT_EQ(t.script, "window.qbGoTab && window.qbGoTab(\"phones\")");

  // These try to close the call, the string or the script element, to break the line with U+2028,
  // and to pass bytes that are not UTF-8.
  for (std::string tab : {std::string("x');alert(1);('"), std::string("a\"b\\c\n</script>"),
                          std::string("line\u2028sep"), std::string("bad\xff\xfe utf8")}) {
    SCOPED_TRACE(tab);
    auto r = settings_request(tab);
    const std::string prefix = "window.qbGoTab && window.qbGoTab(";
    // Searching back from position 0 can match only at the start. Both ends are asserted because
    // the slice below cuts them off blindly: for phones it leaves "phones" with its quotes.
    ASSERT_EQ(r.script->rfind(prefix, 0), 0u);
    ASSERT_EQ(r.script->back(), ')');
    std::string literal = r.script->substr(prefix.size(), r.script->size() - prefix.size() - 1);
    // One ASCII JSON string and nothing else.
    for (unsigned char c : literal) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
    auto parsed = nlohmann::json::parse(literal);
    ASSERT_TRUE(parsed.is_string());
    // JSON text cannot carry the invalid bytes back unchanged, so that tab need only give a
    // parseable string.
    if (tab.find('\xff') == std::string::npos) {
      EXPECT_EQ(parsed.get<std::string>(), tab);
    }
    // The query holds only unreserved characters and escapes.
    std::string q = r.url.substr(std::string("settings.html?tab=").size());
    EXPECT_EQ(q.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
              std::string::npos);
  }
  // Escaping goes byte by byte, so the two-byte letter becomes %C3%BC.
  EXPECT_EQ(percent_encode("a b&c=d#e/\xc3\xbc~"), "a%20b%26c%3Dd%23e%2F%C3%BC~");

  EXPECT_EQ(page_title("setup"), "Set up Orbilune");
  EXPECT_EQ(page_title("settings"), "Orbilune Settings");
}

TEST(PageRequests, InitScriptAndTheme) {
  EXPECT_EQ(init_script("mac"), "window.__QB_PLATFORM=\"mac\";window.__QB_HOST=\"linux\";");
  EXPECT_EQ(init_script("windows"), "window.__QB_PLATFORM=\"windows\";window.__QB_HOST=\"linux\";");
  EXPECT_EQ(mirror_init_script("mac", false), init_script("mac"));
  EXPECT_EQ(mirror_init_script("mac", true), init_script("mac") + "window.__QB_DEV=true;");
  using O = std::optional<std::string>;
  // A control value that is set, even to an empty string, is enough whatever the input value says;
  // without it, "1" must match exactly, so "1 " fails.
  for (auto [ctl, input, want] : {std::tuple{O{}, O{}, false}, {O{""}, O{}, true}, {O{"/tmp/ctl"}, O{"0"}, true},
                                  {O{}, O{"1"}, true}, {O{}, O{"0"}, false}, {O{}, O{"1 "}, false}, {O{}, O{""}, false}})
    EXPECT_EQ(dev_hook_wanted(ctl, input), want) << ctl.value_or("-") << " " << input.value_or("-");

  EXPECT_EQ(theme_for_appearance("Dark"), WindowTheme::dark);
  EXPECT_EQ(theme_for_appearance("Light"), WindowTheme::light);
  for (const char* other : {"dark", "light", "System", "", "Dark "}) {
    EXPECT_EQ(theme_for_appearance(other), WindowTheme::none) << other;
  }
}

}  // namespace
}  // namespace orbilune::windows
