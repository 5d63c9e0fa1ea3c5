// The command threads: page commands run here, off the main thread, so that
// a command that waits (quit, a file write) stops neither the event loop nor
// the other pages.
//
// Each lane (a page's label) runs its tasks one at a time, in the order they
// were submitted, so one page's calls keep their order (input batches, one
// setting after another); different lanes run side by side on up to
// `max_threads` threads, started as they are needed.
#pragma once

#include <orbilune_base/thread.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orbilune::platform {

class CommandPool {
 public:
  // Threads are named `name` (at most 15 bytes).
  explicit CommandPool(std::size_t max_threads, std::string name = "orbilune-cmd");
  ~CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;

  // Any thread, never blocks. False once shut down: the task is destroyed
  // unrun.
  bool submit(std::string_view lane, std::function<void()> task);

  // Any thread: takes no more tasks, destroys the waiting ones unrun and
  // waits for the running ones to end (a command thread that calls it does
  // not wait for itself).
  void shut_down();

  // For tests and diagnostics.
  std::size_t threads() const;

 private:
  struct Lane {
    std::deque<std::function<void()>> tasks;
    bool running = false;
  };
  void work();

  const std::size_t max_threads_;
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Lane, std::less<>> lanes_;
  std::deque<std::string> ready_;  // lanes with a task and none running, oldest first
  std::vector<orbilune_base::Thread> threads_;
  std::size_t idle_ = 0;
  bool ended_ = false;
};

}  // namespace orbilune::platform
