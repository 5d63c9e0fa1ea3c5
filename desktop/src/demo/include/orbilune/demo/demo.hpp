// Demo mode: made-up phones and sessions that show the whole interface
// without a phone. Scenes are the status words of `AppState.menu`.
#pragma once

#include <orbilune/app/shared.hpp>
#include <orbilune/demo/thread.hpp>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace orbilune {

inline constexpr uint16_t kDemoListenPort = 52731;
inline constexpr std::string_view kDemoPeerId = "k3q7xw2m9adf";
inline constexpr std::string_view kDemoSas = "482 913";
inline constexpr std::string_view kDemoSerial = "R5CW31XKQ7M";
inline constexpr std::chrono::milliseconds kDemoLiveAfterConnect{1500};
inline constexpr std::chrono::milliseconds kDemoLiveAfterAccept{1200};

// The phone of the demo session.
PeerInfo demo_peer();
// The two demo phones, newest first, relative to `now_ms`.
std::vector<TrustedPeer> demo_recents(uint64_t now_ms);

struct DemoStep {
  std::string_view scene;
  std::chrono::milliseconds hold;
};
// One pass of the cycle, 36 s.
std::span<const DemoStep> demo_cycle();

// Writes the demo's fixed fields, then starts the cycle thread for "cycle",
// "true" or "1", else applies `value` as a scene. Emits only through the
// scene.
void start_demo(Shared& shared, std::string_view value);

// Applies one scene; an unknown name is "idle". Reads ORBILUNE_DEMO_CONTROL,
// ORBILUNE_DEMO_ERROR and ORBILUNE_DEMO_SCREEN from `shared.env` each time.
void set_demo_scene(Shared& shared, std::string_view scene);

// The cycle, for ever (returns only when `sleep` throws).
void run_demo_cycle(Shared& shared, const SleepFn& sleep);

// A helper thread of `shared.helpers` that sleeps `delay` (with `sleep` when
// given, else until its owner stops it) and then applies "live".
void spawn_demo_live_after(Shared& shared, std::chrono::milliseconds delay, SleepFn sleep = {});
inline void spawn_demo_live_after_connect(Shared& shared) { spawn_demo_live_after(shared, kDemoLiveAfterConnect); }
inline void spawn_demo_live_after_accept(Shared& shared) { spawn_demo_live_after(shared, kDemoLiveAfterAccept); }

}  // namespace orbilune
