#include "orbilune_base/log.hpp"

#include <gtest/gtest.h>

#include <thread>

using orbilune_log::Level;
using orbilune_log::level_for;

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
  EXPECT_EQ(level_for(f, "orbilune::app"), Level::info);
  EXPECT_EQ(level_for(f, "orbilune_core::session"), Level::info);
  EXPECT_EQ(level_for(f, "gtk"), Level::warn);
}

TEST(Log, FieldsRenderedAndFiltered) {
  orbilune_log::init("info,quiet=error", orbilune_log::Style::never);
  orbilune_log::CaptureSink sink;
  auto& lg = orbilune_log::get("orbilune_core::session");
  lg.info("listening", {{"port", 40123}, {"addr", "0.0.0.0:40123"}});
  lg.debug("not shown");
  orbilune_log::get("quiet").warn("dropped");
  orbilune_log::get("quiet").error("kept");
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO orbilune_core::session: listening port=40123 addr=0.0.0.0:40123");
  EXPECT_EQ(lines[1], "ERROR quiet: kept");
}

TEST(Log, LoggersCreatedBeforeInitFollowNewFilter) {
  auto& early = orbilune_log::get("late::filter");
  orbilune_log::init("error", orbilune_log::Style::never);
  EXPECT_FALSE(early.enabled(Level::info));
  orbilune_log::init("late=debug", orbilune_log::Style::never);
  EXPECT_TRUE(early.enabled(Level::debug));
  EXPECT_TRUE(orbilune_log::get("late::filter::new").enabled(Level::debug));
  orbilune_log::init("info", orbilune_log::Style::never);
}

TEST(Log, ConcurrentLoggingIsSafe) {
  orbilune_log::init("info", orbilune_log::Style::never);
  orbilune_log::CaptureSink sink;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) orbilune_log::get(fmt::format("t{}::x", i % 7)).info("m", {{"t", t}});
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(sink.records().size(), 800u);
}
