// Concurrent use of the shared state: snapshots, settings changes and saves,
// status writes and the dark flag from several threads at once.
#include <orbilune/app/settings.hpp>
#include <orbilune/app/snapshot.hpp>
#include <orbilune/app/testing/fakes.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace orbilune {
namespace {

using testing::Rig;

// A file that cannot be opened yields an empty string rather than an error, and the save test
// relies on that to skip such a read.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Linux limits a thread name to 15 characters and refuses a longer one, and the result is not
// checked here, so keep names short. Only the pointer is captured: pass a literal or something
// that outlives the thread's start.
template <class F>
std::thread named(const char* name, F f) {
  return std::thread([name, f = std::move(f)]() mutable {
    pthread_setname_np(pthread_self(), name);
    f();
  });
}

TEST(StateConcurrency, SnapshotsAreWholeWhileOtherThreadsWrite) {
  Rig rig;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Writers keep the invariant: menu "live" exactly when a peer is present.
  threads.push_back(named("test-status", [&] {
    for (int i = 0; i < 2000; ++i) {
      // Menu and peer change inside one call, so no reader may see one without the other.
      // Splitting this into two calls would break the invariant that the snapshot threads check.
      rig.shared->status.with([&](AppStatus& s) {
        if (i % 2) {
          s.menu = Menu::Live;
          s.peer = PeerInfo{"id", "Pixel " + std::to_string(i), "m", "android"};
        } else {
          s.menu = Menu::Idle;
          reset_pairing(s);
        }
      });
    }
    // Ends the other loops, which have no bound of their own; without it the joins would never
    // return.
    stop = true;
  }));
  threads.push_back(named("test-settings", [&] {
    uint32_t fps = 0;
    while (!stop) {
      rig.shared->settings.with([&](Settings& s) { (void)s.set("fps", nlohmann::json(fps++)); });
      emit_settings(*rig.shared);
    }
  }));
  threads.push_back(named("test-dark", [&] {
    bool d = false;
    while (!stop) rig.shared->set_dark(d = !d);
  }));
  // Atomic because both snapshot threads count into it.
  std::atomic<int> torn{0};
  for (int t = 0; t < 2; ++t) {
    threads.push_back(named("test-snap", [&] {
      while (!stop) {
        AppState s = get_state(*rig.shared);
        // Tests the private copy, so later writes cannot disturb the comparison: Live without a
        // peer, or a peer without Live, means the copy mixed two writes.
        if ((s.menu == Menu::Live) != s.peer.has_value()) ++torn;
        emit_app_state(*rig.shared);
        auto j = nlohmann::json::parse(serialize_app_state(s));
        if (j.size() != 25) ++torn;
      }
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Every tray update names a whole status word.
  for (const auto& l : rig.transcript->lines_with("shell.update_tray ")) {
    EXPECT_TRUE(l.starts_with("shell.update_tray idle ") || l.starts_with("shell.update_tray live ")) << l;
  }
}

// Each thread saves after its own change, so some save starts after the final change. If an older
// copy could overwrite a newer one, the file would differ from memory once all threads are joined.
TEST(StateConcurrency, ConcurrentSavesNeverInterleaveAndTheNewestLandsLast) {
  Rig rig;
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run.
    threads.push_back(named("test-save", [&, t] {
      for (int i = 0; i < kRounds; ++i) {
        rig.shared->settings.with([&](Settings& s) {
          // Gives each thread its own range: thread 2 in round 37 writes 2037, and with 100 rounds
          // the ranges cannot meet.
          s.fps = static_cast<uint32_t>(t * 1000 + i);
          // A long map makes a torn write likely if two saves overlapped.
          for (int k = 0; k < 20; ++k) s.mirror["phone" + std::to_string(k)] = MirrorGeom{double(t), double(i), 1.0};
        });
        save_settings(*rig.shared);
        auto text = slurp(rig.data_dir / "settings.json");
        // Other threads may be saving during this read, so the text may be any thread's record,
        // but it has to parse as a whole one.
        if (!text.empty() && !settings_from_json(text).has_value()) bad = true;
      }
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
  // The last save copied the final record, so the file holds exactly it.
  EXPECT_EQ(load_settings(rig.data_dir), settings_snapshot(*rig.shared));
}

TEST(StateConcurrency, WorkerSendsFromManyThreadsKeepEachThreadsOrder) {
  auto [tx, rx] = orbilune_core::unbounded_channel<AudioCmd>();
  AudioTx audio(tx);
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t) {
    threads.push_back(named("test-audio", [&audio, t] {
      // The timestamp carries sender and sequence: thread 3's packet 42 is 3000042, which divides
      // back into 3 and 42. This holds while a thread sends fewer than 1000000 packets.
      for (uint64_t i = 0; i < 500; ++i) send_audio_cmd(audio, AudioCmd::Packet{t * 1000000 + i, {}});
    }));
  }
  for (auto& t : threads) t.join();
  std::vector<uint64_t> next(4, 0);
  size_t n = 0;
  // All senders have been joined, so an empty result means the queue is drained, not that a packet
  // is still coming.
  while (auto cmd = rx.try_recv()) {
    auto& p = std::get<AudioCmd::Packet>(cmd->v);
    uint64_t t = p.pts_us / 1000000;
    EXPECT_EQ(p.pts_us % 1000000, next[t]++);
    ++n;
  }
  // Four threads times 500 packets; the order check alone would miss packets lost from a thread's
  // end.
  EXPECT_EQ(n, 2000u);
}

}  // namespace
}  // namespace orbilune
