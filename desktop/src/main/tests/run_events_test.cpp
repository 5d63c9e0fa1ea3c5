// The run-event and second-launch callbacks over a real application object
// (never run, so no display is needed) and recording fakes.
#include <orbilune/app/testing/fakes.hpp>
#include <orbilune/main/program.hpp>

#include <gtest/gtest.h>

namespace orbilune {
namespace {

using orbilune::testing::Transcript;

class EmptyEnv final : public EnvReader {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
};

struct Fixture {
  std::shared_ptr<Transcript> t = std::make_shared<Transcript>();
  platform::Application app{platform::AppConfig{}};

  void register_shared() {
    SharedInit init;
    init.shell = std::make_shared<orbilune::testing::FakeShell>(t);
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

}  // namespace
}  // namespace orbilune
