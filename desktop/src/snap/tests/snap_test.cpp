/*
 * Checks the snapshot switches, names and runner without real windows or pictures. The schedule
 * tests are tables of input and expected result; the runner tests drive run_snapshots and
 * snap_and_wait against FakeCapturer, which records each request and then answers at once, keeps
 * the answer for later or refuses. The timetable test runs on a fake clock moved by its own sleep
 * function, while the waiting test uses real time and a second thread.
 */
#include <orbilune/app/testing/fakes.hpp>
#include <orbilune/snap/snap.hpp>

#include <orbilune_base/log.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orbilune {
namespace {

using ::testing::ElementsAre;

// The two values around 2^64 pin the overflow bound; the spaced rows show that parse_ms itself
// does not trim, which parse_snap_at does before calling it.
TEST(SnapSchedule, MillisecondTexts) {
  struct Case {
    const char* in;
    std::optional<uint64_t> out;
  } cases[] = {
      {"0", 0},
      {"+5", 5},
      {"3500", 3500},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ms(c.in), c.out) << c.in;
}

// Three entries at 5 must keep their written order x, y, z behind w at 1. The third row needs
// Unicode spaces trimmed as well as ASCII ones, around both name and time.
TEST(SnapSchedule, EntriesParsedDroppedAndStablySorted) {
  struct Case {
    const char* in;
    std::vector<SnapEntry> out;
  } cases[] = {
      {"b@200,a@100", {{"a", 100}, {"b", 200}}},
      {"x@5,y@5,w@1,z@5", {{"w", 1}, {"x", 5}, {"y", 5}, {"z", 5}}},
      {" live @ +300 ,\xC2\xA0idle\xC2\xA0@\xE3\x80\x80" "0", {{"idle", 0}, {"live", 300}}},
      {"@0", {{"", 0}}},
      {"a@b@1", {}},  // the time is "b@1"
      {"noat,a@,b@-1,c@1x,d@18446744073709551616,,", {}},
      {"mail@x@10", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_snap_at(c.in), c.out) << c.in;
}

// A usable ORBILUNE_SNAP_AT wins over the prefix, but "junk,x@" yields no entry, so the delay of 7
// applies. The exit switch is compared untrimmed, so " 0" still exits.
TEST(SnapSchedule, ConfigFromTheSwitches) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::vector<SnapEntry> schedule;
    bool exit_after;
  } cases[] = {
      {{{"ORBILUNE_SNAP", "out"}}, {{"shot", 3500}}, true},
      {{{"ORBILUNE_SNAP", ""}, {"ORBILUNE_SNAP_EXIT", "1"}}, {{"shot", 3500}}, true},
      {{{"ORBILUNE_SNAP", "o"}, {"ORBILUNE_SNAP_EXIT", ""}}, {{"shot", 3500}}, true},
      {{{"ORBILUNE_SNAP", "o"}, {"ORBILUNE_SNAP_EXIT", "0"}}, {{"shot", 3500}}, false},
      {{{"ORBILUNE_SNAP", "o"}, {"ORBILUNE_SNAP_EXIT", " 0"}}, {{"shot", 3500}}, true},
      {{{"ORBILUNE_SNAP", "o"}, {"ORBILUNE_SNAP_PREFIX", "p"}, {"ORBILUNE_SNAP_DELAY_MS", "+20"}}, {{"p", 20}}, true},
      {{{"ORBILUNE_SNAP", "o"}, {"ORBILUNE_SNAP_DELAY_MS", " 20"}}, {{"shot", 3500}}, true},
      {{{"ORBILUNE_SNAP", "o"}, {"ORBILUNE_SNAP_DELAY_MS", "-1"}}, {{"shot", 3500}}, true},
      {{{"ORBILUNE_SNAP", "o"}, {"ORBILUNE_SNAP_AT", "b@9,a@1"}, {"ORBILUNE_SNAP_PREFIX", "p"}},
       {{"a", 1}, {"b", 9}},
       true},
      {{{"ORBILUNE_SNAP", "o"}, {"ORBILUNE_SNAP_AT", "junk,x@"}, {"ORBILUNE_SNAP_DELAY_MS", "7"}}, {{"shot", 7}}, true},
  };
  for (const auto& c : cases) {
    testing::FakeEnv env(c.env);
    auto cfg = snap_config_from_env(env);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->dir, c.env.at("ORBILUNE_SNAP"));
    EXPECT_EQ(cfg->schedule, c.schedule);
    EXPECT_EQ(cfg->exit_after, c.exit_after);
  }
  EXPECT_FALSE(snap_config_from_env(testing::FakeEnv{}));
}

TEST(SnapSchedule, CaptureNames) {
  for (const char* ok : {"shot", "", "-", "a.b", "...", ".x", "x.."}) {
    EXPECT_FALSE(capture_name_problem(ok)) << ok;
  }
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end at "a" and be accepted.
  for (std::string bad : {std::string("../x"), std::string("a/b"), std::string("/abs"), std::string("."),
                          std::string(".."), std::string("a\0b", 3)}) {
    EXPECT_TRUE(capture_name_problem(bad)) << bad;
  }
  EXPECT_EQ(snap_file_name("ctl", "mirror"), "ctl-mirror.png");
  EXPECT_EQ(snap_file_name("", "popover"), "-popover.png");
}

// Answers at once (or never), recording what it was asked.
class FakeCapturer final : public WindowCapturer {
 public:
  explicit FakeCapturer(std::function<uint64_t()> now = {}) : now_(std::move(now)) {}
  bool post_capture(std::filesystem::path dir, std::string name, std::function<void()> done) override {
    std::lock_guard lk(mu_);
    calls.push_back(dir.string() + "|" + name + (now_ ? "@" + std::to_string(now_()) : ""));
    if (!post_ok) return false;
    // Runs `done` inside post_capture, before snap_and_wait has begun to wait, so the early answer
    // is covered too.
    if (answer) done();
    else pending.push_back(std::move(done));
    return true;
  }
  // Guards the records, since a second thread may read `pending` while post_capture adds to it.
  std::mutex mu_;
  std::vector<std::string> calls;
  std::vector<std::function<void()>> pending;
  bool answer = true;
  bool post_ok = true;
  std::function<uint64_t()> now_;
};

TEST(SnapRunner, TakesEachEntryAtItsTimeThenExits) {
  testing::Rig rig(testing::RigOptions::without_node());
  const auto t0 = rig.clock->monotonic_now();
  auto since = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(rig.clock->monotonic_now() - t0).count());
  };
  FakeCapturer cap(since);
  std::vector<long> slept;
  // Sleeping moves the fake clock by the same amount, so the times recorded through `since` are
  // exact and no real time passes.
  SleepFn sleep = [&](std::chrono::milliseconds d) {
    slept.push_back(static_cast<long>(d.count()));
    rig.clock->advance(d);
  };
  SnapConfig cfg{"out", parse_snap_at("late@1000,zero@0,mid@400,same@400,bad/name@500"), true};
  run_snapshots(*rig.shared, cap, cfg, sleep);
  EXPECT_THAT(cap.calls, ElementsAre("out|zero@0", "out|mid@400", "out|same@400", "out|late@1000"));
  // zero needs no sleep, mid takes 400 and same none; the 100 leads to bad/name at 500, which is
  // refused without a call, and 500 more reach late at 1000.
  EXPECT_THAT(slept, ElementsAre(400, 100, 500)) << "each wait counts from the runner's start";
  EXPECT_THAT(rig.transcript->lines(), ElementsAre("shell.exit 0"));

  // Kept running, and a schedule whose times have passed runs at once.
  rig.transcript->clear();
  slept.clear();
  // The clock already stands at 1000, but a new run takes its own start, so offset 0 needs no
  // sleep.
  cfg = SnapConfig{"o", {{"a", 0}}, false};
  run_snapshots(*rig.shared, cap, cfg, sleep);
  EXPECT_TRUE(slept.empty());
  EXPECT_TRUE(rig.transcript->lines().empty()) << "no exit with ORBILUNE_SNAP_EXIT=0";
}

TEST(SnapRunner, WaitEndsAtTheLimitOrTheAnswer) {
  orbilune_log::CaptureSink logs;
  FakeCapturer silent;
  silent.answer = false;
  const auto t0 = std::chrono::steady_clock::now();
  snap_and_wait(silent, "d", "n", std::chrono::milliseconds(50));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  ASSERT_EQ(silent.pending.size(), 1u);
  // The waiter has returned, but the callback still shares ownership of the Reply, so its flag can
  // still be set.
  silent.pending[0]();  // a late answer goes nowhere harmful

  FakeCapturer later;
  later.answer = false;
  // Polls until the request made below is recorded, then answers it from this other thread while
  // the test thread waits.
  std::thread answer([&] {
    for (;;) {
      {
        std::lock_guard lk(later.mu_);
        if (!later.pending.empty()) {
          later.pending[0]();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  snap_and_wait(later, "d", "n", std::chrono::seconds(30));  // returns on the answer
  answer.join();

  FakeCapturer refused;
  refused.post_ok = false;
  snap_and_wait(refused, "d", "n", std::chrono::seconds(30));  // nothing to wait for

  // The name is refused before the capturer is asked, so no call is recorded and the warning is
  // the one line logged in this test.
  FakeCapturer named;
  snap_and_wait(named, "d", "../x");
  EXPECT_TRUE(named.calls.empty());
  EXPECT_THAT(logs.texts("orbilune::snap"),
              ElementsAre("snap: refusing capture name \"../x\": it holds \"/\""));
}

}  // namespace
}  // namespace orbilune
