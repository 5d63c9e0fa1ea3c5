// The screen worker: one long-lived thread, "orbilune-screen", that owns every
// adb call. It finds adb and the live phone's adb device, switches the phone's
// panel off and back on, and publishes the outcome as a `ScreenView`.
//
// The worker is started before `Shared` exists, so it reaches the application
// through a port of its own, `ScreenHost`, bound once `Shared` is built:
//
//   auto screen = orbilune::screen::spawn_screen_worker();   // before Shared
//   init.screen_worker = screen.worker;                       // SharedInit
//   auto* shared = new orbilune::Shared(std::move(init));     // lives for the run
//   screen.binding->bind(orbilune::screen::shared_screen_host(*shared, resource_dir));
//   ...
//   orbilune::quit_screen_worker(*shared, std::chrono::seconds(3));  // at exit
//   screen.shut_down(...);                                          // then
//
// Until the binding is made the worker publishes nothing; commands can only
// arrive through `Shared`, so in the program nothing is lost. Once the stop
// flag is set (`quit_screen_worker`) nothing more is published.
#pragma once

#include <orbilune/app/ports.hpp>
#include <orbilune/app/shared.hpp>
#include <orbilune/app/workers.hpp>
#include <orbilune_base/thread.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace orbilune::screen {

// What the worker needs from the application.
class ScreenHost {
 public:
  virtual ~ScreenHost() = default;
  // Stores `view` in the status record; when it differs from the stored one,
  // emits "app_state" after the status lock is released.
  virtual void publish(const ScreenView& view) = 0;
  // The application's resource directory (where "orbilune-screen.jar" is
  // installed), when it has one.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;
};

// The `ScreenHost` over `Shared`. `shared` must stay alive for as long as the
// worker may publish: in the program it lives until the process ends.
std::shared_ptr<ScreenHost> shared_screen_host(Shared& shared, std::optional<std::filesystem::path> resource_dir);

// Where the worker finds its host. Bound once by the set-up; safe from any
// thread.
class ScreenBinding {
 public:
  void bind(std::shared_ptr<ScreenHost> host);
  // Null until bound.
  std::shared_ptr<ScreenHost> host() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ScreenHost> host_;
};

// Injected for tests; the defaults are the process environment, the system
// clocks and a real sleep.
struct ScreenDeps {
  std::shared_ptr<EnvReader> env;
  std::shared_ptr<Clock> clock;
  std::function<void(std::chrono::milliseconds)> sleep;
};
ScreenDeps default_screen_deps();

struct SpawnedScreenWorker {
  SpawnedScreenWorker() = default;
  SpawnedScreenWorker(std::shared_ptr<ScreenWorker> w, std::shared_ptr<ScreenBinding> b)
      : worker(std::move(w)), binding(std::move(b)) {}
  SpawnedScreenWorker(SpawnedScreenWorker&&) = default;
  SpawnedScreenWorker& operator=(SpawnedScreenWorker&&) = default;
  // Closes the channel, then waits for the thread.
  ~SpawnedScreenWorker() {
    if (worker) worker->close();
  }

  // Goes into `SharedInit::screen_worker`; `send_screen_cmd` and
  // `quit_screen_worker` reach the worker through it.
  std::shared_ptr<ScreenWorker> worker;
  std::shared_ptr<ScreenBinding> binding;
  orbilune_base::Thread thread;
  // Closed when the thread's body has returned.
  orbilune_core::Receiver<orbilune_base::Unit> ended;

  // After `quit_screen_worker`: closes the channel and waits for the thread
  // at most `limit`. A worker still inside an adb call by then is let go, as
  // the process is ending (false).
  bool shut_down(std::chrono::milliseconds limit);
};

// Creates the command channel and the stop flag and starts the thread
// "orbilune-screen"; throws orbilune_base::ThreadStartFailed when it cannot.
SpawnedScreenWorker spawn_screen_worker(ScreenDeps deps = default_screen_deps());

}  // namespace orbilune::screen
