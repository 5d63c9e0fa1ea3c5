// The worker's thread: commands through the handle, its ticks, quit with and
// without a reply in time, and its end when every sender has gone.
#include "worker_rig.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace orbilune::screen;
using namespace orbilune::screen::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Json rules_for_one_phone(Json agent_off_reply) {
  return Json::array({rule({"start-server"}, Json::array({reply("")})), devices_rule({"HW1\tdevice"}),
                      query_rule("HW1", "HW1", "Pixel 8", {"192.168.1.20"}), probe_rule("HW1"), push_rule("HW1"),
                      rule(agent_call("HW1", "sc", "off"), Json::array({std::move(agent_off_reply)})),
                      agent_rule("HW1", "sc", "on")});
}

struct ThreadRig {
  ThreadRig() {
    env->set("ORBILUNE_ADB", adb.path().string());
    env->set("ORBILUNE_SCREEN_JAR", (adb.dir() / "agent.jar").string());
    std::ofstream(adb.dir() / "agent.jar") << "PK";
    ScreenDeps deps{env, std::make_shared<orbilune::SystemClock>(),
                    [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
    spawned = spawn_screen_worker(deps);
    spawned.binding->bind(host);
  }
  // Waits until a published view satisfies `pred`.
  bool wait_for(const std::function<bool(const orbilune::ScreenView&)>& pred, std::chrono::seconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      for (const auto& v : host->emitted()) {
        if (pred(v)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  FakeAdb adb;
  std::shared_ptr<orbilune::testing::FakeEnv> env = std::make_shared<orbilune::testing::FakeEnv>();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  SpawnedScreenWorker spawned;
};

TEST(ScreenWorkerThread, CommandsTicksAndQuit) {
  ThreadRig rig;
  Json off = reply("ok off\n");
  off["set"] = {{"mode", "OFF"}};
  rig.adb.scenario(rules_for_one_phone(off), Json{{"wake", "Awake"}, {"mode", "ON"}});
  auto& worker = *rig.spawned.worker;

  orbilune::send_screen_cmd(worker, orbilune::ScreenCmd::SessionLive{"Pixel 8", asio::ip::make_address("192.168.1.20")});
  orbilune::send_screen_cmd(worker, orbilune::ScreenCmd::SetOff{true});
  ASSERT_TRUE(rig.wait_for([](const auto& v) { return v.off && !v.busy; }));

  // The phone's own button: the next tick sees the panel on again.
  rig.adb.scenario(rules_for_one_phone(off), Json{{"wake", "Awake"}, {"mode", "ON"}});
  const auto t0 = Clock::now();
  rig.host->clear();
  ASSERT_TRUE(rig.wait_for([](const auto& v) { return v.available && !v.off; }));
  EXPECT_GE(Clock::now() - t0, 1s);  // a tick comes only after silence

  orbilune::send_screen_cmd(worker, orbilune::ScreenCmd::SetOff{true});
  ASSERT_TRUE(rig.wait_for([](const auto& v) { return v.off && !v.busy; }));
  rig.host->clear();
  rig.adb.clear_calls();
  const auto q0 = Clock::now();
  orbilune::quit_screen_worker(worker, 4s);
  EXPECT_LT(Clock::now() - q0, 4s);  // answered once the panel is back on
  EXPECT_EQ(rig.adb.state()["mode"], "ON");
  EXPECT_TRUE(worker.stop_flag()->load());
  // A second quit (the exit event after the quit command) is answered too.
  const auto q1 = Clock::now();
  orbilune::quit_screen_worker(worker, 3s);
  EXPECT_LT(Clock::now() - q1, 3s);

  // Carried out, never published.
  orbilune::send_screen_cmd(worker, orbilune::ScreenCmd::SessionEnded{});
  orbilune::send_screen_cmd(worker, orbilune::ScreenCmd::Probe{});
  orbilune::quit_screen_worker(worker, 3s);
  EXPECT_TRUE(rig.host->published().empty());
}

TEST(ScreenWorkerThread, QuitGivesUpOnAStuckWorker) {
  ThreadRig rig;
  Json slow = reply("ok off\n");
  slow["sleep"] = 6;
  rig.adb.scenario(rules_for_one_phone(slow), Json{{"wake", "Awake"}, {"mode", "ON"}});
  auto& worker = *rig.spawned.worker;
  orbilune::send_screen_cmd(worker, orbilune::ScreenCmd::SessionLive{"Pixel 8", std::nullopt});
  orbilune::send_screen_cmd(worker, orbilune::ScreenCmd::SetOff{true});
  ASSERT_TRUE(rig.wait_for([](const auto& v) { return v.busy; }));
  const auto t0 = Clock::now();
  orbilune::quit_screen_worker(worker, 1s);
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
}

TEST(ScreenWorkerThread, EndsWhenEverySenderHasGone) {
  ThreadRig rig;
  std::weak_ptr<ScreenBinding> binding = rig.spawned.binding;
  rig.spawned.binding.reset();
  rig.spawned.worker.reset();
  // The thread drops its state (and its hold on the binding) as it ends,
  // instead of spinning on the closed channel.
  const auto end = Clock::now() + 5s;
  while (!binding.expired() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(binding.expired());
}

}  // namespace
