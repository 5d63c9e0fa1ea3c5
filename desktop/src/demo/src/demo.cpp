/*
 * Fills the shared status with made-up phones and sessions, so the application can be shown
 * without a real phone. A start writes the fixed records once, then applies one named scene or
 * hands the endless cycle to a helper thread. A scene writes only some of the fields, so the rest
 * carry over from the scene before it. The new state is emitted after the scene's writes and its
 * window request.
 */
#include <orbilune/demo/demo.hpp>

#include <orbilune/app/events.hpp>
#include <orbilune/app/snapshot.hpp>

#include <array>

namespace orbilune {

namespace {

constexpr uint64_t kDay = 86'400'000;
constexpr uint64_t kSessionAge = 768'000;  // 12 min 48 s
constexpr uint64_t kRequestLife = 47'000;

constexpr std::array<DemoStep, 6> kCycle{{
    {"idle", std::chrono::seconds(6)},
    {"request", std::chrono::seconds(6)},
    {"live", std::chrono::seconds(6)},
    {"reconnecting", std::chrono::seconds(6)},
    {"live", std::chrono::seconds(6)},
    {"error", std::chrono::seconds(6)},
}};

// Stops at zero instead of wrapping round: minus(5, 47) is 0, so a clock near its start gives time
// 0 and not a huge one.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

bool is_session(Menu menu) { return menu == Menu::Live || menu == Menu::Reconnecting; }

}  // namespace

PeerInfo demo_peer() { return PeerInfo{"demo-s24", "Galaxy S24", "SM-S921B", "android"}; }

std::vector<TrustedPeer> demo_recents(uint64_t now_ms) {
  return {
      TrustedPeer{"demo-s24", "Galaxy S24", "SM-S921B", "android", minus(now_ms, kDay), std::nullopt},
      TrustedPeer{"demo-p8", "Pixel 8 \u00B7 Work", "Pixel 8", "android", minus(now_ms, 3 * kDay), std::nullopt},
  };
}

std::span<const DemoStep> demo_cycle() { return kCycle; }

void set_demo_scene(Shared& shared, std::string_view scene) {
  const auto control_env = shared.env->get("ORBILUNE_DEMO_CONTROL");
  const bool control_on = !(control_env && *control_env == "0");
  const uint64_t now = shared.clock->now_ms();

  const Menu menu = menu_from_word(scene).value_or(Menu::Idle);
  if (is_session(menu)) {
    const auto screen_env = shared.env->get("ORBILUNE_DEMO_SCREEN");
    shared.status.with([&](AppStatus& st) {
      // Must come before the menu is overwritten: live to reconnecting keeps the old start, while
      // idle to live sets it 768,000 ms before now.
      if (!is_session(st.menu)) st.elapsedStartMs = minus(now, kSessionAge);
      st.menu = menu;
      st.peer = demo_peer();
      st.error.reset();
      st.sas.reset();
      st.accepted = false;
      st.trusted = true;
      st.stats = LiveStats{34, 60, "1080p", 82, 8000};
      st.device = PhoneDevice{1080, 2340, 3.0f, 0, 110, "SM-S921B", "samsung"};
      st.control = control_on ? ControlView{"a11y", true, true} : ControlView{"none", false, true};
      // With another value, or none, the screen record stays as it was.
      if (screen_env && (*screen_env == "off" || *screen_env == "ready")) {
        st.screen = ScreenView{true, *screen_env == "off", false, std::string(kDemoSerial), "helper-sc", std::nullopt};
      }
    });
    shared.windows->post_open_mirror_window(false);
  } else if (menu == Menu::Request) {
    shared.status.with([&](AppStatus& st) {
      st.menu = Menu::Request;
      st.peer = demo_peer();
      st.sas = std::string(kDemoSas);
      st.expiresAtMs = now + kRequestLife;
      st.accepted = false;
      st.error.reset();
      st.incoming = true;
    });
  } else if (menu == Menu::Connecting) {
    shared.status.with([&](AppStatus& st) {
      st.menu = Menu::Connecting;
      st.peer = demo_peer();
      st.error.reset();
    });
  } else if (menu == Menu::Error) {
    // The peer goes in first because the error title can name the phone, as in "Lost connection to
    // Galaxy S24".
    shared.status.with([&](AppStatus& st) { st.peer = demo_peer(); });
    const auto code = shared.env->get("ORBILUNE_DEMO_ERROR");
    set_error(shared, code ? *code : "E-NET-LOST", "");
  } else {
    // Control, screen, expiry and the trusted, accepted and incoming flags are not touched here.
    shared.status.with([&](AppStatus& st) {
      st.menu = Menu::Idle;
      st.peer.reset();
      st.error.reset();
      st.sas.reset();
      st.stats.reset();
      st.device.reset();
      st.elapsedStartMs.reset();
    });
    shared.windows->post_close_mirror_window();
  }
  emit_app_state(shared);
}

// The loop has no exit of its own, so a `sleep` that must stop it has to throw.
void run_demo_cycle(Shared& shared, const SleepFn& sleep) {
  for (;;) {
    for (const DemoStep& step : kCycle) {
      set_demo_scene(shared, step.scene);
      sleep(step.hold);
    }
  }
}

void start_demo(Shared& shared, std::string_view value) {
  const uint64_t now = shared.clock->now_ms();
  shared.status.with([&](AppStatus& st) {
    st.demo = true;
    st.mdnsAvailable = true;  // the demo shows a computer that can be found
    st.listenPort = kDemoListenPort;
    st.peerId = std::string(kDemoPeerId);
    st.recents = demo_recents(now);
  });
  // Only these exact spellings start the cycle; "Cycle" is looked up as a scene name and ends up
  // as idle.
  if (value == "cycle" || value == "true" || value == "1") {
    Shared* sp = &shared;
    shared.helpers->start("orbilune-demo", [sp](const StopSignal& stop) { run_demo_cycle(*sp, stop.sleep_or_end()); });
  } else {
    set_demo_scene(shared, value);
  }
}

void spawn_demo_live_after(Shared& shared, std::chrono::milliseconds delay, SleepFn sleep) {
  Shared* sp = &shared;
  shared.helpers->start("orbilune-demo-t", [sp, delay, sleep = std::move(sleep)](const StopSignal& stop) {
    // A given `sleep` runs to its end without a look at the stop signal. With an empty one the
    // signal does the waiting, and a stop during the delay leaves the scene unapplied.
    if (sleep) {
      sleep(delay);
    } else if (!stop.sleep_for(delay)) {
      return;
    }
    set_demo_scene(*sp, "live");
  });
}

}  // namespace orbilune
