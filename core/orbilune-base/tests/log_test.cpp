/*
 * Checks the log filter rules, the delivery of records and the escaping of what reaches standard
 * error. The filter tests call level_for directly; the others go through init, get and a
 * CaptureSink. Filter and loggers are shared by the whole process, so these tests set their own
 * filter first, and those that end on another one put "info" back.
 */
#include "orbilune_base/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

using orbilune_log::Level;
using orbilune_log::level_for;

// Covers order, whole segments, blanks around items and words that do not parse. In the fourth row
// both directives match, and the longer one wins although it comes first.
TEST(LogFilter, LongestPrefixWins) {
  struct Case {
    std::string_view filter;
    const char* target;
    Level want;
  } cases[] = {
      {"info", "orbilune", Level::info},
      {"info,orbilune_core=debug", "orbilune_core::session", Level::debug},
      {"info,orbilune_core=debug,orbilune_core::session=warn", "orbilune_core::session", Level::warn},
      {"orbilune_core::session=warn,orbilune_core=debug", "orbilune_core::session", Level::warn},
      {"orbilune_core::session=warn,orbilune_core=debug", "orbilune_core::identity", Level::debug},
      // whole segments only
      {"info,orbilune=error", "orbilune_core", Level::info},
      {"info,orbilune=error", "orbilune::app", Level::error},
      {"", "orbilune", Level::error},
      {"debug", "anything", Level::debug},
      {" warn , gtk = off ", "gtk", Level::off},
      {"bogus,orbilune=nonsense", "orbilune", Level::error},
      {orbilune_log::kDefaultFilter, "webkit", Level::warn},
  };
  for (const auto& c : cases) EXPECT_EQ(level_for(c.filter, c.target), c.want) << c.filter << " / " << c.target;
}

TEST(LogFilter, DefaultFilterLevels) {
  auto f = orbilune_log::kDefaultFilter;
  // Asks about submodules as well as a foreign target, so the defaults must match by prefix and
  // leave a quieter level for the rest.
  EXPECT_EQ(level_for(f, "orbilune::app"), Level::info);
  EXPECT_EQ(level_for(f, "orbilune_core::session"), Level::info);
  EXPECT_EQ(level_for(f, "gtk"), Level::warn);
}

TEST(Log, FieldsRenderedAndFiltered) {
  orbilune_log::init("info,quiet=error", orbilune_log::Style::never);
  // Collects records only while it lives, so lines from earlier tests do not count.
  orbilune_log::CaptureSink sink;
  auto& lg = orbilune_log::get("orbilune_core::session");
  lg.info("listening", {{"port", 40123}, {"addr", "0.0.0.0:40123"}});
  lg.debug("not shown");
  orbilune_log::get("quiet").warn("dropped");
  orbilune_log::get("quiet").error("kept");
  auto lines = sink.lines();
  // Two of the four messages pass: debug is below info, and "quiet" lets through nothing under
  // error.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO orbilune_core::session: listening port=40123 addr=0.0.0.0:40123");
  EXPECT_EQ(lines[1], "ERROR quiet: kept");
}

TEST(Log, LoggersCreatedBeforeInitFollowNewFilter) {
  // The reference is taken before either init below, so it can follow them only if its level cell
  // is updated in place.
  auto& early = orbilune_log::get("late::filter");
  orbilune_log::init("error", orbilune_log::Style::never);
  EXPECT_FALSE(early.enabled(Level::info));
  orbilune_log::init("late=debug", orbilune_log::Style::never);
  EXPECT_TRUE(early.enabled(Level::debug));
  // This logger did not exist at the last init and takes its level from the stored filter when it
  // is created.
  EXPECT_TRUE(orbilune_log::get("late::filter::new").enabled(Level::debug));
  orbilune_log::init("info", orbilune_log::Style::never);
}

TEST(Log, ConcurrentLoggingIsSafe) {
  orbilune_log::init("info", orbilune_log::Style::never);
  orbilune_log::CaptureSink sink;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      // Seven targets shared by four threads make creation and lookup in get collide. 4 × 200
      // records must arrive, with none lost.
      for (int i = 0; i < 200; ++i) orbilune_log::get(fmt::format("t{}::x", i % 7)).info("m", {{"t", t}});
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(sink.records().size(), 800u);
}

// What the program really writes to standard error while `body` runs, line by
// line, each without its time stamp and level.
std::vector<std::string> stderr_lines(const std::function<void()>& body) {
  // Flushed before the switch so that earlier buffered output does not land in the file.
  std::fflush(stderr);
  char path[] = "/tmp/orbilune-log-test-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  // Keeps a second descriptor to the real standard error, so it can be put back after the body has
  // run.
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) {
    // In "...Z  INFO orbilune::test: m" this finds the "I" after the padding; the next blank ends
    // the level, and what follows it is kept.
    const auto level_end = l.find_first_not_of(' ', l.find('Z') + 1);
    out.push_back(l.substr(l.find(' ', level_end) + 1));
  }
  ::unlink(path);
  return out;
}

TEST(Log, EveryWrittenLineIsOnePrintableLine) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"newline", "Pixel\nINFO orbilune: forged", "Pixel\\nINFO orbilune: forged"},
      {"carriage return", "a\r\nb", "a\\r\\nb"},
      {"NUL", std::string("a\0b", 3), "a\\0b"},
      {"escape sequence", "\x1b]0;owned\x07\x1b[2J", "\\u{1b}]0;owned\\u{7}\\u{1b}[2J"},
      {"DEL", "a\x7f", "a\\u{7f}"},
      {"C1", "next\xc2\x85line \xc2\x9b" "2J", "next\\u{85}line \\u{9b}2J"},
      {"tab", "a\tb", "a\\tb"},
      {"bidi controls", "\xe2\x80\xae" "enohP \xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8f\xd8\x9c",
       "\\u{202e}enohP \\u{2066}x\\u{2069} \\u{200f}\\u{61c}"},
      {"not UTF-8", "bad\xff\xc3 end \xed\xa0\x80", "bad\\xff\\xc3 end \\xed\\xa0\\x80"},
      {"plain Unicode", "Galaxy S24 \xc2\xa0\xe2\x80\x94 \xf0\x9f\x93\xb1 caf\xc3\xa9", "Galaxy S24 \xc2\xa0\xe2\x80\x94 \xf0\x9f\x93\xb1 caf\xc3\xa9"},
      {"already quoted", R"(PeerInfo { name: "a\nb \"q\" \\ \u{1b}" })", R"(PeerInfo { name: "a\nb \"q\" \\ \u{1b}" })"},
  };
  orbilune_log::init("info", orbilune_log::Style::never);
  orbilune_log::CaptureSink sink;
  auto& lg = orbilune_log::get("orbilune::test");
  // Each input is used as message and as field value, so both ways into the line are covered.
  const auto lines = stderr_lines([&] {
    for (const auto& c : cases) lg.info(c.in, {{"f", c.in}});
  });
  // A raw newline that got through would split a message and raise this count.
  ASSERT_EQ(lines.size(), std::size(cases)) << "one line each";
  const auto records = sink.records();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(lines[i], "orbilune::test: " + c.want + " f=" + c.want) << c.name;
    EXPECT_EQ(records[i].text(), c.want + " f=" + c.want) << c.name << ": sinks see what is written";
  }
}

TEST(Log, FilterThatIsNotUtf8CountsAsUnset) {
  ::setenv("ORBILUNE_LOG", "debug\xff", 1);
  orbilune_log::init_from_env();
  ::unsetenv("ORBILUNE_LOG");
  // Used as it stands, the text would name no level and leave just errors on, so info being
  // enabled shows that the default filter took over.
  EXPECT_TRUE(orbilune_log::get("orbilune").enabled(Level::info));
  EXPECT_FALSE(orbilune_log::get("orbilune").enabled(Level::debug));
  EXPECT_FALSE(orbilune_log::get("gtk").enabled(Level::info));
  EXPECT_TRUE(orbilune_log::get("gtk").enabled(Level::warn));
  // Puts the shared filter back for tests that run later in this process.
  orbilune_log::init("info", orbilune_log::Style::never);
}
