// The run-event and second-launch callbacks over a real application object
// (never run, so no display is needed) and recording fakes.
#include <orbilune/app/testing/fakes.hpp>
#include <orbilune/main/program.hpp>

#include <orbilune/app/settings.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <unistd.h>

namespace orbilune {
namespace {

using orbilune::testing::Transcript;

// Answers every lookup as unset, so nothing in the tester's own environment reaches the callbacks.
class EmptyEnv final : public EnvReader {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
};

// The application and the shared state come up apart: the application at construction, the state
// only once register_shared is called. That lets a test send an event in the gap between them, as
// can happen before set-up.
struct Fixture {
  std::shared_ptr<Transcript> t = std::make_shared<Transcript>();
  platform::Application app{platform::AppConfig{}};

  // ASSERT_TRUE returns from this helper alone, so a failed registration is reported but the
  // calling test runs on. The fakes all write to the one transcript, which makes the order of
  // calls across them visible.
  void register_shared() {
    SharedInit init;
    orbilune::testing::ShellFakes(t).install(init);
    init.audio_tx = std::make_shared<orbilune::testing::FakeAudio>(t);
    init.screen_worker = std::make_shared<orbilune::testing::FakeScreen>(t);
    init.env = std::make_shared<EmptyEnv>();
    init.clock = std::make_shared<SystemClock>();
    ASSERT_TRUE(app.state().manage(std::make_shared<Shared>(std::move(init))));
  }
};

TEST(StartupRunEvents, ExitRequestsWithoutACodeAreRefusedEveryTime) {
  Fixture f;
  f.register_shared();
  for (int i = 0; i < 3; ++i) {
    // A fresh event each round, because the callback answers by writing prevent_exit into it;
    // reusing one would let the first answer pass for the later ones.
    platform::RunEvent ask{platform::RunEvent::Kind::exit_requested, std::nullopt};
    on_run_event(f.app, ask);
    EXPECT_TRUE(ask.prevent_exit);
  }
  platform::RunEvent with_code{platform::RunEvent::Kind::exit_requested, 0};
  on_run_event(f.app, with_code);
  EXPECT_FALSE(with_code.prevent_exit);
  EXPECT_EQ(f.t->lines(), std::vector<std::string>{});  // asking touches nothing
}

TEST(StartupRunEvents, TheExitGivesTheScreenWorkerThreeSeconds) {
  Fixture f;
  platform::RunEvent early{platform::RunEvent::Kind::exit, 0};
  on_run_event(f.app, early);  // before set-up registered the state: nothing to tell
  EXPECT_EQ(f.t->lines(), std::vector<std::string>{});

  f.register_shared();
  platform::RunEvent exit{platform::RunEvent::Kind::exit, 0};
  on_run_event(f.app, exit);
  EXPECT_EQ(f.t->lines(), (std::vector<std::string>{"screen.quit 3000ms", "screen.Quit"}));
}

TEST(StartupRunEvents, ASecondLaunchShowsThePopover) {
  Fixture f;
  on_second_instance(f.app, {"orbilune"}, "/");  // before set-up: ignored
  f.register_shared();
  on_second_instance(f.app, {"orbilune", "--anything"}, "/tmp");
  EXPECT_EQ(f.t->lines(), std::vector<std::string>{"shell.post_show_popover"});
}

TEST(ProgramExit, EveryThreadIsStoppedAndWaitedForAndASaveUnderWayLands) {
  using namespace std::chrono_literals;
  const auto dir = std::filesystem::temp_directory_path() / ("orbilune-exit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Program threads;
  std::atomic<int> running{0};
  std::atomic<int> ended{0};
  // Each worker counts itself in, sleeps in 5 ms steps until the stop makes sleep_for return
  // false, then takes 20 ms more before it counts itself out. A shut-down that merely asked and
  // did not wait would leave ended below 4.
  for (WorkerThread* w : {&threads.dev_ctl, &threads.steps, &threads.snapshots, &threads.events}) {
    w->start("orbilune-test", [&](const StopSignal& stop) {
      running.fetch_add(1);
      while (stop.sleep_for(5ms)) {
      }
      std::this_thread::sleep_for(20ms);  // the work under way when asked
      ended.fetch_add(1);
    });
  }
  while (running.load() < 4) std::this_thread::sleep_for(1ms);

  // A page command's save, still taking its copy when the exit comes.
  std::promise<void> saving;
  std::atomic<bool> release{false};
  // The save runs on its own thread, since its callback blocks until release is set.
  std::thread command([&] {
    save_settings_file_from(
        [&] {
          saving.set_value();
          while (!release.load()) std::this_thread::sleep_for(1ms);
          return Settings{};
        },
        dir);
  });
  // The exit may start only once the save is inside its callback; otherwise shut_down could find
  // no save to wait for and finish early.
  saving.get_future().wait();

  std::atomic<bool> done{false};
  std::thread exiting([&] {
    threads.shut_down(nullptr);
    done.store(true);
  });
  // The threads end while the held save keeps the exit waiting.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (ended.load() < 4 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  // These two are EXPECT and not ASSERT: returning here would destroy joinable threads, which ends
  // the whole process.
  EXPECT_EQ(ended.load(), 4) << "every thread has ended";
  EXPECT_FALSE(done.load()) << "the exit went on while a save was under way";
  // Must come before both joins, as each of the two threads is waiting, directly or not, for this
  // flag.
  release.store(true);
  exiting.join();
  command.join();
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orbilune
