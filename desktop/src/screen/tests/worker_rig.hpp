// A screen worker's state driven step by step against the fake adb, with a
// host that records what is published.
#pragma once

#include "fake_adb.hpp"

#include <orbilune/screen/worker_state.hpp>

#include <orbilune/app/testing/fakes.hpp>
#include <orbilune_base/log.hpp>

#include <fstream>
#include <functional>
#include <mutex>

namespace orbilune::screen::testing {

// Keeps two lists: every view published, and those that differ from the view before. The mutex is
// needed because in the thread tests the worker publishes while the test reads; the getters return
// copies for the same reason.
class RecordingHost final : public ScreenHost {
 public:
  void publish(const ScreenView& view) override {
    std::lock_guard lk(mu_);
    published_.push_back(view);
    if (view != stored_) {
      stored_ = view;
      emitted_.push_back(view);
    }
  }
  std::optional<std::filesystem::path> resource_dir() override {
    std::lock_guard lk(mu_);
    return resource_dir_;
  }
  void set_resource_dir(std::optional<std::filesystem::path> d) {
    std::lock_guard lk(mu_);
    resource_dir_ = std::move(d);
  }
  std::vector<ScreenView> published() const {
    std::lock_guard lk(mu_);
    return published_;
  }
  // The views that changed the stored one: each would be an "app_state".
  std::vector<ScreenView> emitted() const {
    std::lock_guard lk(mu_);
    return emitted_;
  }
  // The stored view stays, so publishing the same view again after a clear still adds nothing to
  // emitted().
  void clear() {
    std::lock_guard lk(mu_);
    published_.clear();
    emitted_.clear();
  }

 private:
  mutable std::mutex mu_;
  ScreenView stored_;
  std::vector<ScreenView> published_;
  std::vector<ScreenView> emitted_;
  std::optional<std::filesystem::path> resource_dir_;
};

inline ScreenView view(bool available, bool off, bool busy, std::optional<std::string> serial,
                       std::optional<std::string> method = std::nullopt,
                       std::optional<std::string> error = std::nullopt) {
  return ScreenView{available, off, busy, std::move(serial), std::move(method), std::move(error)};
}

// Runs commands directly on the calling thread, so their effects are complete when each method
// returns. The state is declared last and so destroyed first, while the folder, clock and host
// still exist.
struct WorkerRig {
  WorkerRig() {
    env->set("ORBILUNE_ADB", adb.path().string());
    // Keeps an adb installed on the machine from being found through the search path.
    env->set("PATH", "/nonexistent");
    jar = adb.dir() / "agent.jar";
    std::ofstream(jar) << "PK";
    env->set("ORBILUNE_SCREEN_JAR", jar.string());
    binding->bind(host);
    // Waits are only noted, so tests don't spend the time. The lambda holds this, so the rig must
    // stay where it was built.
    ScreenDeps deps{env, clock, [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
    st = screen_worker_setup(binding, deps, stop);
    // Leaves the archive to be found through the environment or the host's resource directory,
    // which the tests control.
    st.source_dir.reset();
  }

  void live(std::string model, std::optional<std::string> addr = std::nullopt) {
    std::optional<asio::ip::address> a;
    if (addr) a = asio::ip::make_address(*addr);
    handle_screen_cmd(st, ScreenCmd::SessionLive{std::move(model), a});
  }
  void set_off(bool off) { handle_screen_cmd(st, ScreenCmd::SetOff{off}); }
  void ended() { handle_screen_cmd(st, ScreenCmd::SessionEnded{}); }
  void probe() { handle_screen_cmd(st, ScreenCmd::Probe{}); }
  // True when the reply came.
  bool quit() {
    // Set before the command is handled, so the views of the restore during a quit are already
    // held back.
    stop->store(true, std::memory_order_release);
    auto [tx, rx] = orbilune_core::oneshot<orbilune_base::Unit>();
    handle_screen_cmd(st, ScreenCmd::Quit{std::move(tx)});
    // The handler has returned by now, so a reply that isn't there yet won't come; there is no
    // need to wait.
    return rx.try_recv().has_value();
  }
  std::vector<std::string> logs() const { return capture.texts("orbilune::screen"); }

  orbilune_log::CaptureSink capture;
  FakeAdb adb;
  std::filesystem::path jar;
  std::shared_ptr<orbilune::testing::FakeEnv> env = std::make_shared<orbilune::testing::FakeEnv>();
  std::shared_ptr<orbilune::testing::FakeClock> clock = std::make_shared<orbilune::testing::FakeClock>();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<ScreenBinding> binding = std::make_shared<ScreenBinding>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::chrono::milliseconds> sleeps;
  ScreenWorkerState st;
};

}  // namespace orbilune::screen::testing
