/*
 * Checks how timed steps are parsed and run, using a fake clock so that no test really waits. Bad
 * input is covered as well as good, since a wrong time still yields a step while an entry without
 * '@' yields none.
 */
#include <orbilune/app/testing/fakes.hpp>
#include <orbilune/devctl/steps.hpp>
#include <orbilune_base/log.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orbilune {
namespace {

using ::testing::ElementsAre;

TEST(DevSteps, TimesAndEntries) {
  // 18446744073709551615 is the largest uint64_t; one more overflows and gives 0, the same as text
  // that is no number.
  struct Time {
    const char* in;
    uint64_t ms;
  } times[] = {{"5", 5},   {"+5", 5}, {" 2000 ", 2000}, {"\xC2\xA0" "7", 7}, {"-1", 0},
               {"", 0},    {"+", 0},  {"abc", 0},       {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", 0}, {"1 2", 0}};
  for (const auto& t : times) EXPECT_EQ(parse_step_ms(t.in), t.ms) << t.in;

  // The action keeps its spaces here; they are trimmed when the step is run.
  struct Case {
    const char* in;
    std::vector<DevStep> steps;
  } cases[] = {
      {"connect@500,stop@100", {{"connect", 500}, {"stop", 100}}},  // not sorted
      {" connect @ 2000 ", {{" connect ", 2000}}},
      {"stop,connect@1,a@b@2", {{"connect", 1}, {"a", 0}}},
      {"", {}},
      {",,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dev_steps(c.in), c.steps) << c.in;
}

TEST(DevSteps, RunAtTheirTimesOverAFakeClock) {
  testing::Rig rig;
  rig.shared->status.with([](AppStatus& st) {
    st.menu = Menu::Live;
    st.recents = {TrustedPeer{"first", "A", "", "android", 2, {}}, TrustedPeer{"second", "B", "", "android", 1, {}}};
  });
  std::vector<long> slept;
  // Moves the fake clock by the requested time, so later steps see it as passed.
  SleepFn sleep = [&](std::chrono::milliseconds d) {
    slept.push_back(static_cast<long>(d.count()));
    rig.clock->advance(d);
  };
  orbilune_log::CaptureSink logs;
  // Out of order and not-a-number times run at once; an action in capitals only logs.
  run_dev_steps(*rig.shared, parse_dev_steps(" connect @ 2000,stop@x,STOP@10,stop@1500"), sleep);
  // Only connect waits, from 0 to 2000. The offsets 0, 10 and 1500 are already past by then.
  EXPECT_THAT(slept, ElementsAre(2000));
  EXPECT_THAT(logs.texts("orbilune"),
              ElementsAre("dev step:  connect ", "dev step: stop", "dev step: STOP", "dev step: stop"));
  EXPECT_EQ(rig.transcript->count("node.dial_peer first"), 1u);
  // From stop@x and stop@1500; the capital STOP does not count.
  EXPECT_EQ(rig.transcript->count("node.stop user"), 2u);
}

TEST(DevSteps, ConnectWithoutTrustedPhoneWarns) {
  testing::Rig rig;
  orbilune_log::CaptureSink logs;
  // Run directly, with no recents in the rig.
  run_dev_step(*rig.shared, DevStep{"connect", 0});
  EXPECT_TRUE(logs.contains("dev step connect: no trusted phone"));
  EXPECT_EQ(rig.transcript->count("node.dial"), 0u);
}

}  // namespace
}  // namespace orbilune
