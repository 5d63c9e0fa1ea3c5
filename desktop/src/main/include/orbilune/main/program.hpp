// The program: entry, the run-event and second-launch callbacks, and the
// shared state as the running application holds it.
#pragma once

#include <orbilune/app/shared.hpp>
#include <orbilune/app/worker_thread.hpp>
#include <orbilune/platform/app.hpp>

#include <memory>
#include <string>
#include <vector>

namespace orbilune {

// The whole program; returns the exit status.
int program_main(int argc, char** argv);

// Keeps the program running when its last window closes (an exit request
// without a code); on the exit itself gives the screen worker up to 3 s.
void on_run_event(platform::Application& app, platform::RunEvent& event);
// A second launch of the program: bring up the popover of this copy.
void on_second_instance(platform::Application& app, std::vector<std::string> args, std::string cwd);

// The program's own threads, each owned here, and the one order in which the
// exit ends them: every thread is asked first, then each is waited for,
// developer tools before the event thread, and last any settings save that a
// page command has under way.
struct ProgramThreads {
  WorkerThread dev_ctl;
  WorkerThread steps;
  WorkerThread snapshots;
  WorkerThread events;

  void shut_down();
};

// The registered shared state; null before set-up registered it.
std::shared_ptr<Shared> shared_state(platform::Application& app);

}  // namespace orbilune
