// The application's shared state: one record, built whole before any page or
// thread can reach it, with each mutable part under a lock of its own.
//
// Discipline: take one lock, copy or change what is needed, release it before
// taking another lock or calling out (ports, workers, node, emits). `Guarded`
// enforces "never nested" for its own locks: a nested `with` is a broken
// invariant and aborts.
#pragma once

#include <orbilune/app/app_status.hpp>
#include <orbilune/app/ports.hpp>
#include <orbilune/app/settings.hpp>
#include <orbilune/app/worker_thread.hpp>
#include <orbilune/app/workers.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orbilune {

namespace detail {
// Abort when a thread that already holds a `Guarded` lock takes another.
void enter_guarded_lock();
void leave_guarded_lock();
}  // namespace detail

// A value under its own mutex. Access only through `with` (or the copying
// helpers), so a lock can never leak out of a locked step.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  decltype(auto) with(F&& f) {
    Hold h(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    Hold h(mu_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  T copy() const {
    return with([](const T& v) { return v; });
  }
  void set(T v) {
    with([&](T& cur) { cur = std::move(v); });
  }
  // Replaces the value and returns the old one.
  T exchange(T v) {
    return with([&](T& cur) { return std::exchange(cur, std::move(v)); });
  }

 private:
  struct Hold {
    explicit Hold(std::mutex& m) : lock(m, std::defer_lock) {
      detail::enter_guarded_lock();
      lock.lock();
    }
    ~Hold() {
      lock.unlock();
      detail::leave_guarded_lock();
    }
    std::unique_lock<std::mutex> lock;
  };
  mutable std::mutex mu_;
  T value_{};
};

// What `retry` repeats.
struct LastAttempt {
  struct Peer {
    std::string id;
    bool operator==(const Peer&) const = default;
  };
  struct Manual {
    std::string host;  // as typed
    uint16_t port = 0;
    bool operator==(const Manual&) const = default;
  };
  std::variant<Peer, Manual> v;
  LastAttempt(Peer p) : v(std::move(p)) {}
  LastAttempt(Manual m) : v(std::move(m)) {}
  bool operator==(const LastAttempt&) const = default;
};

// The tray icon's rectangle on the screen.
struct ScreenRect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const ScreenRect&) const = default;
};

// Everything `Shared` is built from. `node` is absent in demo mode and when
// the node could not start; the other ports are never null (`env` and `clock`
// default to the process environment and the system clocks).
struct SharedInit {
  std::filesystem::path data_dir;
  Settings settings;
  AppStatus status;  // computerName, peerId, lanIp, listenPort, discoverable filled
  std::shared_ptr<NodePort> node;
  // The shell's ports; often one object serves several.
  std::shared_ptr<WindowPort> windows;
  std::shared_ptr<PagePort> pages;
  std::shared_ptr<TrayPort> tray;
  std::shared_ptr<NotificationPort> notifications;
  std::shared_ptr<SystemPort> system;
  std::shared_ptr<ProgramPort> program;
  std::shared_ptr<DemoPort> demo;
  std::shared_ptr<AudioCmdSender> audio_tx;
  std::shared_ptr<ScreenCmdSender> screen_worker;
  std::shared_ptr<EnvReader> env;
  std::shared_ptr<Clock> clock;
  // Owner of the short helper threads; a group of its own when absent.
  std::shared_ptr<WorkerGroup> helpers;
  std::string os = "mac";  // dev_os(): "mac" or "windows", fixed for the run
  std::string host = "linux";  // the system this runs on, for the words of native texts
  bool dark = false;
};

// The application's state and its handle: every operation that is given "the
// application handle" takes a `Shared&`. Built whole once, before any page,
// hook or thread can reach it, and never replaced.
struct Shared {
  // Aborts when a required port is missing: a broken set-up.
  explicit Shared(SharedInit init);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Never change after construction.
  const std::filesystem::path data_dir;
  const std::string os;
  const std::string host;
  const std::shared_ptr<ScreenCmdSender> screen_worker;
  const std::shared_ptr<NodePort> node;  // may be null
  const std::shared_ptr<WindowPort> windows;
  const std::shared_ptr<PagePort> pages;
  const std::shared_ptr<TrayPort> tray;
  const std::shared_ptr<NotificationPort> notifications;
  const std::shared_ptr<SystemPort> system;
  const std::shared_ptr<ProgramPort> program;
  const std::shared_ptr<DemoPort> demo;
  const std::shared_ptr<EnvReader> env;
  const std::shared_ptr<Clock> clock;
  // The delays and timers started on the way (auto-accept, demo): their
  // owner stops and waits for them at the exit.
  const std::shared_ptr<WorkerGroup> helpers;

  Guarded<AppStatus> status;
  Guarded<Settings> settings;
  // The page channel registered by subscribe_video; compared by identity.
  Guarded<VideoChannelPtr> video_channel;
  // One whole VideoMessage: the last key frame.
  Guarded<std::optional<std::vector<uint8_t>>> last_key_frame;
  Guarded<std::optional<ScreenRect>> tray_rect;
  Guarded<std::optional<LastAttempt>> last_attempt;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> popover_hidden_at;
  // When the last pairing request's notification was shown; none once the
  // user answered a request, so that the next one is shown at once.
  Guarded<std::optional<std::chrono::steady_clock::time_point>> pair_notified_at;

  const std::shared_ptr<AudioCmdSender> audio_tx;

  // The menu bar's dark appearance (relaxed: a lone flag, never torn).
  bool dark() const { return dark_.load(std::memory_order_relaxed); }
  void set_dark(bool on) { dark_.store(on, std::memory_order_relaxed); }

  // `accept_pair` as the developer auto-accept runs it: the commands' layer
  // registers it, which this one does not link.
  using AcceptPairFn = void (*)(Shared& shared, bool trust);
  void set_accept_pair(AcceptPairFn fn) { accept_pair_.store(fn); }
  AcceptPairFn accept_pair() const { return accept_pair_.load(); }

 private:
  std::atomic<bool> dark_;
  std::atomic<AcceptPairFn> accept_pair_{nullptr};
};

// "{lanIp}:{listenPort}" read under the status lock (the caller holds none).
std::string lan_endpoint(Shared& shared);
// Replaces `recents` with the node's trusted phones by `last_used`, newest
// first (stable among equals). Nothing without a node.
void refresh_recents(Shared& shared);
// Removes a notice whose code starts with "E-AUDIO".
void clear_audio_notice(Shared& shared);

// Worker commands through the senders of `Shared`.
void send_audio_cmd(Shared& shared, AudioCmd cmd);
void send_screen_cmd(Shared& shared, ScreenCmd cmd);
void quit_screen_worker(Shared& shared, std::chrono::milliseconds timeout);

// The program's Quit, from the menu, a page or a signal: the screen worker
// gets 4 s, the phone hears the Stop, the settings are saved, then the shell
// ends the program.
void quit(Shared& shared);

// Settings helpers that reach `Shared`.
Settings settings_snapshot(Shared& shared);
// Copies under the settings lock and writes settings.json; silent on failure.
// One save runs at a time from copy to rename, so the newest copy lands last.
void save_settings(Shared& shared);
// Emits "settings" (compact JSON) to every window; a failed emit is ignored.
void emit_settings(Shared& shared);

}  // namespace orbilune
