// The signals that end a desktop program (a logout's SIGHUP, Ctrl+C's
// SIGINT, a service manager's SIGTERM) take the Quit item's way out: the
// phone's panel back on, the node stopped with "quit", the settings saved,
// status 0. A second one while that runs ends the process at once with
// status 128 + the signal's number.
#pragma once

#include <orbilune/platform/app.hpp>

namespace orbilune {

// Main thread, before the event loop runs; the quit runs on the loop.
void install_quit_signals(platform::Application& app);

}  // namespace orbilune
