// A thread with one owner: the owner starts it, asks it to stop and waits for
// it, so that the program can end its threads in one written order instead
// of leaving them detached.
#pragma once

#include <orbilune_base/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace orbilune {

// What a worker's body is given: whether its owner asked it to stop, and a
// sleep that such a request cuts short.
class StopSignal {
 public:
  bool stopped() const;
  // Sleeps for `d` or until the stop; true when the whole time passed.
  bool sleep_for(std::chrono::milliseconds d) const;
  // A sleep for code written against `SleepFn`: throws `WorkerStopped` when
  // the stop comes, which ends the body.
  std::function<void(std::chrono::milliseconds)> sleep_or_end() const;

 private:
  friend class WorkerThread;
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  explicit StopSignal(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Thrown by StopSignal::sleep_or_end(); the worker catches it.
struct WorkerStopped {};

class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // Stops and joins.
  ~WorkerThread();

  // Starts `body` on a thread named `name` (at most 15 characters); throws
  // orbilune_base::ThreadStartFailed when it cannot. Once per object.
  void start(const char* name, std::function<void(const StopSignal&)> body);
  // Asks the body to end; returns at once. Any thread, any number of times.
  void stop();
  // Waits until the body has returned. Nothing when it never started, or
  // when called on the worker's own thread.
  void join();
  bool started() const { return thread_.joinable(); }

 private:
  std::shared_ptr<StopSignal::State> state_ = std::make_shared<StopSignal::State>();
  orbilune_base::Thread thread_;
};

// Short-lived helper threads (delays, demo timers) with one owner: each is
// started here, and all are asked to stop and waited for together.
class WorkerGroup {
 public:
  WorkerGroup() = default;
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup() { shut_down(); }

  // As WorkerThread::start; after shut_down the body never runs. Helpers
  // that have ended are waited for here, so they do not pile up.
  void start(const char* name, std::function<void(const StopSignal&)> body);
  // Stops every helper and waits for each (not for one on this thread).
  void shut_down();

 private:
  struct Helper {
    WorkerThread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mu_;
  bool ended_ = false;
  std::list<std::shared_ptr<Helper>> helpers_;
};

}  // namespace orbilune
