// Threads and sleeps of the developer tools (demo, snapshots, steps, control).
#pragma once

#include <chrono>
#include <functional>

namespace orbilune {

// Sleeps for the given time; tests pass one that moves a fake clock.
using SleepFn = std::function<void(std::chrono::milliseconds)>;
SleepFn real_sleep();

// Starts a detached thread with that name (at most 15 characters); a thread
// that cannot start ends the program with "failed to spawn thread".
void spawn_named(const char* name, std::function<void()> body);

}  // namespace orbilune
