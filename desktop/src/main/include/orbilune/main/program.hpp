// The program: entry, the run-event and second-launch callbacks, and the
// shared state as the running application holds it.
#pragma once

#include <orbilune/app/shared.hpp>
#include <orbilune/app/worker_thread.hpp>
#include <orbilune/audio/audio.hpp>
#include <orbilune/screen/screen_worker.hpp>
#include <orbilune/platform/app.hpp>

#include <memory>
#include <optional>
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

class NodeHost;

// The owner of the program's life. Set-up (`setup_app`) starts each part in
// its order and leaves it here; `shut_down` ends them in the reverse order,
// each waited for, before the process ends. Members are in start order.
struct Program {
  Program();
  ~Program();

  // The node as `Shared` holds it: set-up's start, or "Try again" later.
  std::shared_ptr<NodeHost> node;
  std::optional<SpawnedAudioWorker> audio;
  std::optional<screen::SpawnedScreenWorker> screen;
  // The short helper threads that the event thread and the demo start.
  std::shared_ptr<WorkerGroup> helpers = std::make_shared<WorkerGroup>();
  WorkerThread events;
  WorkerThread snapshots;
  WorkerThread steps;
  WorkerThread dev_ctl;

  // After the event loop has ended (the screen worker was told to quit on
  // the exit event). `app` stops its page commands first; null without one.
  void shut_down(platform::Application* app);
};

// The registered shared state; null before set-up registered it.
std::shared_ptr<Shared> shared_state(platform::Application& app);

}  // namespace orbilune
