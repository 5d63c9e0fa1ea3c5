// Runs closures on the main thread (the thread that owns the GLib main
// context the event loop iterates).
#pragma once

#include <orbilune_base/expected.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace orbilune::platform {

// The error text of a query that could not run on the main thread.
inline constexpr const char* kLoopEndedText = "the event loop has ended";

class Dispatcher {
 public:
  // Binds to the calling thread as the main thread and to GLib's default
  // main context, which that thread must iterate.
  Dispatcher();
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Any thread.
  bool on_main_thread() const { return std::this_thread::get_id() == main_; }

  // Any thread, never blocks. Closures run on the main thread in the order
  // they were posted (FIFO across all posting threads). False once the loop
  // has ended: the closure is dropped without running.
  bool post(std::function<void()> fn);

  // Any thread. On the main thread runs `fn` at once; elsewhere posts it and
  // blocks until it has run. Fails at once after the loop has ended (on every
  // thread), and a waiting caller is released with the error when the loop
  // ends first.
  template <class F, class R = std::invoke_result_t<F&>>
  orbilune_base::Expected<std::conditional_t<std::is_void_v<R>, orbilune_base::Unit, R>, std::string>
  query(F&& fn);

  // Main thread, when the loop is over: later posts fail, pending closures
  // are dropped unrun (their queries fail) and later queries fail at once.
  void shut_down();
  bool ended() const;
  // Closures waiting to run (for tests and diagnostics).
  std::size_t pending() const;

 private:
  struct Source;
  bool has_work() const;
  void drain();

  std::thread::id main_;
  Source* source_ = nullptr;  // main thread; attached for the dispatcher's life
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool ended_ = false;
};

template <class F, class R>
orbilune_base::Expected<std::conditional_t<std::is_void_v<R>, orbilune_base::Unit, R>, std::string>
Dispatcher::query(F&& fn) {
  using V = std::conditional_t<std::is_void_v<R>, orbilune_base::Unit, R>;
  using Out = orbilune_base::Expected<V, std::string>;
  if (ended()) return orbilune_base::unexpected(std::string(kLoopEndedText));
  if (on_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return Out(orbilune_base::Unit{});
    } else {
      return Out(fn());
    }
  }
  // The slot outlives both sides; a dropped closure marks it abandoned.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<V> value;
    bool done = false;
  };
  struct Marker {
    std::shared_ptr<Slot> slot;
    ~Marker() {
      std::lock_guard lk(slot->mu);
      slot->done = true;
      slot->cv.notify_all();
    }
  };
  auto slot = std::make_shared<Slot>();
  auto marker = std::make_shared<Marker>();
  marker->slot = slot;
  auto f = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
  bool posted = post([marker, f]() {
    if constexpr (std::is_void_v<R>) {
      (*f)();
      std::lock_guard lk(marker->slot->mu);
      marker->slot->value.emplace();
    } else {
      V v = (*f)();
      std::lock_guard lk(marker->slot->mu);
      marker->slot->value.emplace(std::move(v));
    }
  });
  marker.reset();  // only the posted closure keeps it now
  if (!posted) return orbilune_base::unexpected(std::string(kLoopEndedText));
  std::unique_lock lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->done; });
  if (!slot->value) return orbilune_base::unexpected(std::string(kLoopEndedText));
  return Out(std::move(*slot->value));
}

}  // namespace orbilune::platform
