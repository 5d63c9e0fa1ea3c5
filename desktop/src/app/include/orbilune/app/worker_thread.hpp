// A thread with one owner: the owner starts it, asks it to stop and waits for
// it, so that the program can end its threads in one written order instead
// of leaving them detached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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

  // Starts `body` on a thread named `name` (at most 15 characters). A thread
  // that cannot be started ends the program with "{fatal}: {error}". Once
  // per object.
  void start(const char* name, const char* fatal, std::function<void(const StopSignal&)> body);
  // Asks the body to end; returns at once. Any thread, any number of times.
  void stop();
  // Waits until the body has returned. Nothing when it never started, or
  // when called on the worker's own thread.
  void join();
  bool started() const { return thread_.joinable(); }

 private:
  std::shared_ptr<StopSignal::State> state_ = std::make_shared<StopSignal::State>();
  std::thread thread_;
};

}  // namespace orbilune
