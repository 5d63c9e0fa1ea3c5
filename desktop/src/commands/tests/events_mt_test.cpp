// The event thread and the page commands on the main thread at once: every
// step takes one lock of Shared at a time, so neither tears the other's state.
#include <orbilune/app/events.hpp>
#include <orbilune/app/worker_thread.hpp>
#include <orbilune/app/video.hpp>
#include <orbilune_base/log.hpp>
#include <orbilune_core/channel.hpp>

#include <gtest/gtest.h>

#include "app_test_util.hpp"

namespace orbilune {
namespace {

using namespace orbilune_core::types;
namespace proto = orbilune_proto;

TEST(EventsConcurrent, EventThreadAndCommandsInterleave) {
  orbilune_log::CaptureSink logs;
  test::AppRig app;
  const PeerInfo phone{"pixelid23456", "Pixel 8", "Pixel 8", "android"};
  auto page = std::make_shared<testing::FakeVideoChannel>(app.rig.transcript);
  WorkerThread events;  // joined before the rig goes
  {
    auto [tx, rx] = orbilune_core::unbounded_channel<Event>();
    start_event_thread(events, app.shared(), std::move(rx));
    std::thread feeder([tx = tx, phone] {
      for (uint32_t i = 0; i < 300; ++i) {
        tx.send(Live{phone, true});
        tx.send(Control{proto::Stats{i, 60, 8000, 50}});
        tx.send(Video{i, i % 10 == 0, std::vector<uint8_t>(64, 1)});
        tx.send(Audio{i, {1, 2}});
        tx.send(Rtt{i});
        tx.send(Control{proto::Settings{"Auto", 60, i % 2 == 0, false, true, true}});
        if (i % 50 == 0) tx.send(Error{"E-NET-LOST", ""});
        if (i % 30 == 0) tx.send(Ended{"user"});
      }
    });
    for (int i = 0; i < 200; ++i) {
      app.call("get_state");
      app.call("set_setting", {{"key", "audio"}, {"value", i % 2 == 1}});
      if (i % 20 == 0) subscribe_video(app.shared(), page);
      if (i % 25 == 0) app.call("stop_session");
      app.call("request_idr");
    }
    feeder.join();
  }
  ASSERT_TRUE(test::eventually([&] { return logs.contains("core event channel closed"); }));
  const auto state = app.state();
  EXPECT_TRUE(state["menu"] == "idle" || state["menu"] == "live" || state["menu"] == "error") << state["menu"];
  EXPECT_FALSE(page->messages().empty());
}

}  // namespace
}  // namespace orbilune
