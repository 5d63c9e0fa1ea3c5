/*
 * Checks the demo scenes through what a page would see: the tests apply a scene to a rig of fakes,
 * then compare the serialized state and the ordered transcript of calls to the shell. The rig's
 * clock stands still unless a test advances it, so times are compared exactly. Most cases build a
 * fresh rig, because scenes leave some fields as they find them. The cycle is driven by a sleep
 * that throws, and the delayed scene by a real thread that is polled against a deadline.
 */
#include <orbilune/app/snapshot.hpp>
#include <orbilune/app/testing/fakes.hpp>
#include <orbilune/commands/connection_commands.hpp>
#include <orbilune/commands/page_commands.hpp>
#include <orbilune/demo/demo.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace orbilune {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// The rig's clock is expected to start here. The recents follow from it: one day back is
// 1,699,913,600,000 and three days back is 1,699,740,800,000.
constexpr uint64_t kNow = 1'700'000'000'000ULL;

// Wraps the fakes so that a test reads either the state as JSON or the calls made since it last
// looked.
struct DemoRig {
  DemoRig() : rig(testing::RigOptions::without_node()) {}
  Shared& shared() { return *rig.shared; }
  json state() { return json::parse(serialize_app_state(get_state(shared()))); }
  // Clears the transcript as it reads it, so the next call returns only what happened in between.
  std::vector<std::string> take() {
    auto l = rig.transcript->lines();
    rig.transcript->clear();
    return l;
  }
  testing::Rig rig;
};

// The same phone must come out of each scene that shows a peer, so the tables share this one
// value.
const json kDemoPhone = {{"id", "demo-s24"}, {"name", "Galaxy S24"}, {"model", "SM-S921B"}, {"os", "android"}};
const json kStats = {{"latency_ms", 34}, {"fps", 60}, {"quality", "1080p"}, {"battery_pct", 82}, {"bitrate_kbps", 8000}};
const json kDevice = {{"w", 1080},           {"h", 2340},          {"density", 3.0}, {"rotation", 0},
                      {"corner_radius_px", 110}, {"model", "SM-S921B"}, {"manufacturer", "samsung"}};

// Also fixes the order of the calls: the window request first, then the tray, then the emitted
// state.
TEST(Demo, StartWritesTheDemoRecordsOnceAndShowsTheScene) {
  DemoRig d;
  start_demo(d.shared(), "live");
  json st = d.state();
  EXPECT_EQ(st["demo"], true);
  EXPECT_EQ(st["listenPort"], 52731);
  EXPECT_EQ(st["peerId"], "k3q7xw2m9adf");
  EXPECT_EQ(st["recents"], json::parse(R"([
    {"id":"demo-s24","name":"Galaxy S24","model":"SM-S921B","os":"android","last_used":1699913600000,"last_addr":null},
    {"id":"demo-p8","name":"Pixel 8 \u00b7 Work","model":"Pixel 8","os":"android","last_used":1699740800000,"last_addr":null}])"));
  EXPECT_EQ(st["menu"], "live");
  EXPECT_EQ(st["elapsedStartMs"], kNow - 768'000) << "the session looks 12:48 old";
  EXPECT_EQ(st["stats"], kStats);
  EXPECT_THAT(d.take(), ElementsAre("shell.post_open_mirror_window focus=false", "shell.update_tray live dark=false",
                                    "shell.emit app_state"));

  // Values that are not exactly "cycle", "true" or "1" are scene names; unknown ones show idle.
  for (const char* value : {"Cycle", "false", "nonsense", "", "IDLE"}) {
    // A new rig for each value, so that an idle result cannot be left over from the value before.
    DemoRig o;
    start_demo(o.shared(), value);
    EXPECT_EQ(o.state()["menu"], "idle") << value;
    EXPECT_EQ(o.state()["demo"], true) << value;
    EXPECT_THAT(o.take(), ElementsAre("shell.post_close_mirror_window", "shell.update_tray idle dark=false",
                                      "shell.emit app_state"))
        << value;
  }
}

// Each scene from a busy starting record: the fields it writes and those it keeps.
TEST(Demo, EachSceneWritesItsFields) {
  // `expect` lists only the keys that matter to the scene, both written and kept ones. A null
  // `window` means that the scene must not open or close the mirror window.
  struct Case {
    const char* scene;
    json expect;  // keys checked exactly
    const char* window;
  } cases[] = {
      {"live",
       {{"menu", "live"}, {"peer", kDemoPhone}, {"error", nullptr}, {"sas", nullptr}, {"accepted", false},
        {"trusted", true}, {"elapsedStartMs", kNow - 768'000}, {"stats", kStats}, {"device", kDevice},
        {"control", {{"backend", "a11y"}, {"enabled", true}, {"known", true}}}, {"expiresAtMs", 5},
        {"incoming", false}},
       "shell.post_open_mirror_window focus=false"},
      {"reconnecting", {{"menu", "reconnecting"}, {"peer", kDemoPhone}, {"stats", kStats}, {"device", kDevice}},
       "shell.post_open_mirror_window focus=false"},
      {"request",
       {{"menu", "request"}, {"peer", kDemoPhone}, {"sas", "482 913"}, {"expiresAtMs", kNow + 47'000},
        {"accepted", false}, {"error", nullptr}, {"incoming", true}, {"device", json::parse(R"({"w":0,"h":0,"density":0.0,"rotation":0,"corner_radius_px":null,"model":"","manufacturer":""})")}},
       nullptr},
      {"connecting",
       {{"menu", "connecting"}, {"peer", kDemoPhone}, {"error", nullptr}, {"sas", "111 111"}, {"accepted", true}},
       nullptr},
      {"idle",
       {{"menu", "idle"}, {"peer", nullptr}, {"error", nullptr}, {"sas", nullptr}, {"stats", nullptr},
        {"device", nullptr}, {"elapsedStartMs", nullptr}, {"expiresAtMs", 5}, {"incoming", false}, {"trusted", false},
        {"accepted", true}, {"control", {{"backend", "x"}, {"enabled", true}, {"known", false}}}},
       "shell.post_close_mirror_window"},
      {"Live", {{"menu", "idle"}}, "shell.post_close_mirror_window"},
  };
  for (const auto& c : cases) {
    DemoRig d;
    // The starting values differ from what the scenes write, so a kept field can be told from a
    // written one. An expiry of 5 after "live" shows that the scene left it alone, while "request"
    // must turn it into the clock plus 47,000.
    d.shared().status.with([](AppStatus& st) {
      st.menu = Menu::Error;
      st.peer = PeerInfo{"x", "X", "", "android"};
      st.error = ErrorInfo{"E-DIAL", "t", "s", "i", {}, ""};
      st.sas = "111 111";
      st.expiresAtMs = 5;
      st.accepted = true;
      st.stats = LiveStats{std::nullopt, 1, "", std::nullopt, 0};
      st.device = PhoneDevice{};
      // The menu starts as Error, which is not a session, so "live" must replace this 7 with a
      // start 768,000 ms before the clock.
      st.elapsedStartMs = 7;
      st.control = ControlView{"x", true, false};
    });
    set_demo_scene(d.shared(), c.scene);
    json st = d.state();
    // Keys missing from the table are not compared; the scene and key are printed to tell which
    // entry failed.
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(st[k], v) << c.scene << " " << k;
    auto lines = d.take();
    // Stops the test here if nothing was recorded, since front() and back() on an empty vector are
    // undefined.
    ASSERT_FALSE(lines.empty());
    if (c.window) {
      EXPECT_EQ(lines.front(), c.window) << c.scene;
    } else {
      // rfind with position 0 is a prefix test. The tray update being first shows that no window
      // call came before it.
      EXPECT_EQ(lines.front().rfind("shell.update_tray", 0), 0u) << c.scene << ": no window operation";
    }
    EXPECT_EQ(lines.back(), "shell.emit app_state") << c.scene;
  }
}

// Moves the clock by 30 s between scenes, so a start that was wrongly written again would be
// 30,000 too large.
TEST(Demo, ElapsedTimeKeptAcrossTheSessionScenesOnly) {
  DemoRig d;
  set_demo_scene(d.shared(), "live");
  d.rig.clock->advance(std::chrono::seconds(30));
  set_demo_scene(d.shared(), "reconnecting");
  set_demo_scene(d.shared(), "live");
  EXPECT_EQ(d.state()["elapsedStartMs"], kNow - 768'000) << "kept between live and reconnecting";
  set_demo_scene(d.shared(), "idle");
  set_demo_scene(d.shared(), "live");
  // Idle cleared the start, so this second session counts from the moved clock: 30,000 forward and
  // 768,000 back.
  EXPECT_EQ(d.state()["elapsedStartMs"], kNow + 30'000 - 768'000) << "restarted after idle";
}

TEST(Demo, ErrorSceneCodes) {
  // `before` is the scene shown when the error arrives, and an `env` without a value leaves the
  // variable unset. The outcome depends on both: with no variable, an error after "connecting"
  // must read E-UNREACHABLE, but after "live" E-NET-LOST. A variable set to the empty string still
  // counts as set, so the code is empty and the title is the general one.
  struct Case {
    const char* before;
    std::optional<std::string> env;
    const char* code;
    const char* title;
  } cases[] = {
      {"connecting", std::nullopt, "E-UNREACHABLE", "Couldn't reach Galaxy S24"},
      {"live", std::nullopt, "E-NET-LOST", "Lost connection to Galaxy S24"},
      {"live", std::string("E-DIAL"), "E-DIAL", "Couldn't reach Galaxy S24"},
      {"live", std::string(""), "", "Something went wrong"},
      {"live", std::string("E-NOPE"), "E-NOPE", "Something went wrong"},
  };
  for (const auto& c : cases) {
    DemoRig d;
    if (c.env) d.rig.env->set("ORBILUNE_DEMO_ERROR", *c.env);
    set_demo_scene(d.shared(), c.before);
    // Drops the calls of the first scene, so the list below holds those of the error alone.
    d.take();
    set_demo_scene(d.shared(), "error");
    json st = d.state();
    EXPECT_EQ(st["menu"], "error") << c.code;
    EXPECT_EQ(st["error"]["code"], c.code);
    EXPECT_EQ(st["error"]["title"], c.title);
    EXPECT_EQ(st["peer"], kDemoPhone);
    // The error scene also ends the session's audio and screen work, and does so before the window
    // closes.
    EXPECT_THAT(d.take(), ElementsAre("audio.Stop", "screen.SessionEnded", "shell.post_close_mirror_window",
                                      "shell.update_tray error dark=false", "shell.emit app_state"));
  }
}

TEST(Demo, ControlAndScreenSwitches) {
  // A null `screen_view` means that the scene must leave the published record in place. Only "0"
  // turns control off, so "false" still gives the enabled view, and "OFF" in capitals is no screen
  // value.
  struct Case {
    std::optional<std::string> control, screen;
    json control_view, screen_view;
  } cases[] = {
      {std::nullopt, std::nullopt, {{"backend", "a11y"}, {"enabled", true}, {"known", true}}, nullptr},
      {std::string("0"), std::nullopt, {{"backend", "none"}, {"enabled", false}, {"known", true}}, nullptr},
      {std::string("1"), std::string("off"), {{"backend", "a11y"}, {"enabled", true}, {"known", true}},
       {{"available", true}, {"off", true}, {"busy", false}, {"serial", "R5CW31XKQ7M"}, {"method", "helper-sc"},
        {"error", nullptr}}},
      {std::string("false"), std::string("ready"), {{"backend", "a11y"}, {"enabled", true}, {"known", true}},
       {{"available", true}, {"off", false}, {"busy", false}, {"serial", "R5CW31XKQ7M"}, {"method", "helper-sc"},
        {"error", nullptr}}},
      {std::nullopt, std::string("OFF"), {{"backend", "a11y"}, {"enabled", true}, {"known", true}}, nullptr},
  };
  // Differs from the demo's own screen record in its serial, method, busy flag and error, so the
  // two cannot be confused.
  const ScreenView published{true, false, true, std::string("SERIAL1"), std::string("cmd"), std::string("busy")};
  const json published_json = {{"available", true}, {"off", false},      {"busy", true},
                               {"serial", "SERIAL1"}, {"method", "cmd"}, {"error", "busy"}};
  for (const auto& c : cases) {
    DemoRig d;
    if (c.control) d.rig.env->set("ORBILUNE_DEMO_CONTROL", *c.control);
    if (c.screen) d.rig.env->set("ORBILUNE_DEMO_SCREEN", *c.screen);
    // Published before the scene runs, as the record that must survive when the variable is unset
    // or not recognised.
    d.shared().status.with([&](AppStatus& st) { st.screen = published; });
    set_demo_scene(d.shared(), "reconnecting");
    json st = d.state();
    EXPECT_EQ(st["control"], c.control_view) << c.control.value_or("(unset)");
    EXPECT_EQ(st["screen"], c.screen_view.is_null() ? published_json : c.screen_view)
        << c.screen.value_or("(unset)") << ": what the screen worker published stays";
    // The switches are read at every scene, and idle leaves control and screen alone.
    const json before = st;
    // Idle must keep both records whether they came from the demo or from the published value.
    set_demo_scene(d.shared(), "idle");
    EXPECT_EQ(d.state()["control"], before["control"]);
    EXPECT_EQ(d.state()["screen"], before["screen"]);
  }
}

TEST(Demo, CycleOrderAndHolds) {
  DemoRig d;
  // Thrown out of the sleep, as the cycle has no other way to end.
  struct Stop {};
  std::vector<std::string> seen;
  std::vector<long> holds;
  // Called after each scene is applied, so the menu read here is the one that this hold keeps on
  // show.
  auto sleep = [&](std::chrono::milliseconds ms) {
    seen.push_back(d.state()["menu"]);
    holds.push_back(static_cast<long>(ms.count()));
    // Six steps make one pass; the seventh hold shows that the cycle goes back to its first scene.
    if (holds.size() == 7) throw Stop{};
  };
  EXPECT_THROW(run_demo_cycle(d.shared(), sleep), Stop);
  EXPECT_THAT(seen, ElementsAre("idle", "request", "live", "reconnecting", "live", "error", "idle"))
      << "the first scene comes at once and the pass repeats";
  EXPECT_THAT(holds, ElementsAre(6000, 6000, 6000, 6000, 6000, 6000, 6000));
}

// The timers of connect and accept_pair in a demo run.
TEST(Demo, TimersTurnLiveAfterTheirDelay) {
  EXPECT_EQ(kDemoLiveAfterConnect.count(), 1500);
  EXPECT_EQ(kDemoLiveAfterAccept.count(), 1200);
  // The timer thread keeps the rig alive through its sleep function.
  auto d = std::make_shared<DemoRig>();
  start_demo(d->shared(), "idle");
  connect(d->shared(), "demo-s24");
  json st = d->state();
  EXPECT_EQ(st["menu"], "connecting");
  EXPECT_EQ(st["peer"]["name"], "Galaxy S24");
  // Connecting only asks the shell for the timer, which the transcript records; the test then
  // starts the timer itself below.
  EXPECT_EQ(d->rig.transcript->count("shell.spawn_demo_live_after_connect"), 1u);

  // Shared with the timer thread, so the value lives on even if the test returns first.
  auto slept = std::make_shared<std::atomic<long>>(0);
  spawn_demo_live_after(d->shared(), kDemoLiveAfterConnect, [d, slept](std::chrono::milliseconds ms) {
    slept->store(static_cast<long>(ms.count()));
  });
  // Real time, because the scene is applied on another thread; the 10 s limit makes a lost scene a
  // failure and not a hang.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool live = false;
  // Looks at the last payload sent to the pages, so the wait ends only once the live state has
  // been emitted.
  while (!(live = d->rig.shell.pages->last_payload("app_state").value_or("").find("\"menu\":\"live\"") != std::string::npos) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(live);
  // The delay is stored before the scene is applied, so it is there once the live state has been
  // seen.
  EXPECT_EQ(slept->load(), 1500);
}

// The same call is made before and after the demo starts; only the second may reach the shell.
TEST(Demo, DemoSetSwitchesScenesInDemoModeOnly) {
  DemoRig d;
  demo_set(d.shared(), "live");
  EXPECT_EQ(d.rig.transcript->count("shell.set_demo_scene"), 0u) << "not in demo mode";
  start_demo(d.shared(), "idle");
  demo_set(d.shared(), "request");
  EXPECT_EQ(d.rig.transcript->count("shell.set_demo_scene request"), 1u);
}

}  // namespace
}  // namespace orbilune
