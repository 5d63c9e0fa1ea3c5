// Every thread of the program starts here: it is named, it has one owner who
// waits for it, and a start that fails fails one way.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <stdexcept>
#include <string>

namespace orbilune_base {

// The thread could not be started: "could not start the thread {name}: {error}".
// Not retried: at start-up it ends the program with that text; on a worker
// it ends that worker.
struct ThreadStartFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {
struct ThreadBody {
  virtual ~ThreadBody() = default;
  virtual void run() = 0;
};
template <class F>
struct ThreadBodyOf final : ThreadBody {
  explicit ThreadBodyOf(F f) : fn(std::move(f)) {}
  void run() override { fn(); }
  F fn;
};
}  // namespace detail

class Thread {
 public:
  Thread() = default;
  // Runs `body` (any callable, move-only ones too) on a new thread named
  // `name` (cut to 15 characters); a `stack_bytes` of 0 keeps the system's
  // stack size. Throws ThreadStartFailed; `body` is then destroyed here.
  template <class F>
  Thread(std::string name, F&& body, std::size_t stack_bytes = 0)
      : Thread(std::move(name),
               std::unique_ptr<detail::ThreadBody>(new detail::ThreadBodyOf<std::decay_t<F>>(std::forward<F>(body))),
               stack_bytes) {}
  Thread(Thread&& other) noexcept;
  // Waits for the thread it held first.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Waits for the thread.
  ~Thread();

  bool joinable() const { return started_; }
  bool is_current() const;
  // Waits until the body has returned. Called on the thread itself (its body
  // let go of the last reference to its owner) it lets the thread end alone.
  void join();
  // Lets the thread end alone: only for one that must outlive every owner
  // (the node ended from one of its own tasks).
  void detach();

 private:
  Thread(std::string name, std::unique_ptr<detail::ThreadBody> body, std::size_t stack_bytes);

  pthread_t handle_{};
  bool started_ = false;
};

}  // namespace orbilune_base
