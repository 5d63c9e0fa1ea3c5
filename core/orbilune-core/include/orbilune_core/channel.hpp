// Concurrency primitives shared by the node's tasks and the application's
// threads:
//
//   auto [tx, rx] = unbounded_channel<Event>();   // many senders, one receiver
//   tx.send(ev);                                  // never blocks
//   rx.recv();                                    // blocking (a plain thread)
//   co_await rx.async_recv();                     // Asio coroutine
//
//   Notify n; n.notify_one(); co_await n.wait();  // one remembered permit
//   auto [otx, orx] = oneshot<int>();             // a single reply
//
// The asynchronous waits are cancellation-safe: an item (or permit) leaves its
// queue only when the wait's handler runs and the wait was not cancelled, so a
// cancelled wait never takes an item with it. They complete through the
// handler's associated executor and honour its cancellation slot. A wait that
// is still pending when its execution context is destroyed is abandoned with
// the context (its handler is destroyed, never run), as Asio's own objects do.
//
// Never race two queue receives against each other with `||`: the loser's item
// would be dropped by the operator, not by the channel.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

#include <orbilune_base/expected.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orbilune_core {

namespace detail {

class WaitRegistry;

// One pending asynchronous wait. `phase` and `cancelled` belong to the queue
// the wait is on and are guarded by that queue's mutex.
class Waiter {
 public:
  enum class Phase : uint8_t { idle, queued, scheduled, finished };

  virtual ~Waiter() = default;
  // Posts the completion to the handler's executor. Called by the registry
  // with its lock held, so that it never races the context's shutdown.
  virtual void post_completion(std::shared_ptr<Waiter> self) = 0;
  // The execution context is shutting down: destroy the handler unrun.
  virtual void abandon() = 0;

  Phase phase = Phase::idle;
  bool cancelled = false;
  std::shared_ptr<WaitRegistry> registry;
};

// The pending waits of one execution context. It outlives the context's
// service, so a wake that comes from a foreign thread after the context has
// gone finds it shut down instead of touching freed memory.
class WaitRegistry {
 public:
  // False when the context is already shutting down.
  bool add(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(mu_);
    if (shut_down_) return false;
    waits_.emplace(w.get(), w);
    return true;
  }

  // Takes the entry out; the caller lets go of it after the lock is released
  // (its destruction may run a handler's destructor).
  std::shared_ptr<Waiter> remove(Waiter* w) {
    std::lock_guard lk(mu_);
    auto it = waits_.find(w);
    if (it == waits_.end()) return nullptr;
    auto keep = std::move(it->second);
    waits_.erase(it);
    return keep;
  }

  void schedule(const std::shared_ptr<Waiter>& w) {
    // The post only enqueues on the executor; holding the lock across it is
    // what orders it before a concurrent shutdown.
    std::lock_guard lk(mu_);
    if (shut_down_) return;
    w->post_completion(w);
  }

  void shutdown() {
    std::unordered_map<Waiter*, std::shared_ptr<Waiter>> waits;
    {
      std::lock_guard lk(mu_);
      shut_down_ = true;
      waits.swap(waits_);
    }
    for (auto& [ptr, w] : waits) w->abandon();
  }

 private:
  std::mutex mu_;
  bool shut_down_ = false;
  std::unordered_map<Waiter*, std::shared_ptr<Waiter>> waits_;
};

class WaitService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaitService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), registry_(std::make_shared<WaitRegistry>()) {}

  const std::shared_ptr<WaitRegistry>& registry() const { return registry_; }

 private:
  void shutdown() override { registry_->shutdown(); }

  std::shared_ptr<WaitRegistry> registry_;
};

// Where the blocking receivers of a queue sleep: a futex word that every change
// bumps. A change costs a system call only when someone sleeps, and the woken
// thread takes the queue's mutex uncontended (a condition variable re-takes it
// as contended, which costs one more system call on every wake).
class SleepWord {
 public:
  using Clock = std::chrono::steady_clock;

  // Under the queue's mutex: the queue changed.
  void changed_locked() { word_.fetch_add(1, std::memory_order_relaxed); }
  // After releasing the mutex.
  void wake_one() { wake(1); }
  void wake_all() { wake(INT_MAX); }

  // Waits until `ready()` (checked with `lk` held) or, when given, `deadline`;
  // returns the last `ready()`. `lk` is held on entry and on return.
  template <class Ready>
  bool wait(std::unique_lock<std::mutex>& lk, std::optional<Clock::time_point> deadline, Ready ready) {
    if (deadline == Clock::time_point::max()) deadline.reset();
    while (!ready()) {
      timespec ts{};
      if (deadline) {
        const auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      }
      const uint32_t seen = word_.load(std::memory_order_relaxed);
      // Counted under the mutex, so a change made after we let go sees us.
      sleepers_.fetch_add(1, std::memory_order_relaxed);
      lk.unlock();
      // Returns at once when the word has moved on since `seen`.
      ::syscall(SYS_futex, futex_addr(), FUTEX_WAIT_PRIVATE, seen, deadline ? &ts : nullptr, nullptr, 0);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
      lk.lock();
    }
    return true;
  }

 private:
  void wake(int n) {
    if (sleepers_.load(std::memory_order_relaxed) == 0) return;
    ::syscall(SYS_futex, futex_addr(), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
  }
  uint32_t* futex_addr() { return reinterpret_cast<uint32_t*>(&word_); }

  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  std::atomic<uint32_t> word_{0};
  std::atomic<uint32_t> sleepers_{0};
};

// What every queue with asynchronous waiters shares.
struct QueueBase {
  std::mutex mu;
  SleepWord sleep;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Under `mu`: the first queued waiter, now scheduled, or null.
  std::shared_ptr<Waiter> pop_waiter_locked() {
    if (waiters.empty()) return nullptr;
    auto w = std::move(waiters.front());
    waiters.pop_front();
    w->phase = Waiter::Phase::scheduled;
    return w;
  }

  // Under `mu`: every queued waiter, now scheduled.
  std::vector<std::shared_ptr<Waiter>> pop_all_waiters_locked() {
    std::vector<std::shared_ptr<Waiter>> all;
    while (auto w = pop_waiter_locked()) all.push_back(std::move(w));
    return all;
  }

  void remove_waiter_locked(const Waiter* w) {
    auto it = std::find_if(waiters.begin(), waiters.end(),
                           [w](const std::shared_ptr<Waiter>& p) { return p.get() == w; });
    if (it != waiters.end()) waiters.erase(it);
  }
};

// A time-out as a deadline on the steady clock, saturated for huge ones.
template <class Rep, class Period>
SleepWord::Clock::time_point deadline_after(std::chrono::duration<Rep, Period> timeout) {
  using Clock = SleepWord::Clock;
  const auto now = Clock::now();
  using Secs = std::chrono::duration<double>;
  if (Secs(timeout) >= Secs(Clock::time_point::max() - now)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

inline void schedule_all(const std::vector<std::shared_ptr<Waiter>>& ws) {
  for (const auto& w : ws) w->registry->schedule(w);
}

// One asynchronous wait on a queue `Core`, which provides (under its mutex)
// `ready_locked()`, `take_locked(Core::value_type&) -> bool` (false: nothing
// to deliver yet) and `static deliver(Handler&&, std::error_code, Core::value_type&&)`.
template <class Core, class Handler>
class WaitOp final : public Waiter {
  using Executor = asio::associated_executor_t<Handler>;
  using Work = asio::executor_work_guard<Executor>;
  using Value = typename Core::value_type;

 public:
  WaitOp(std::shared_ptr<Core> core, Handler handler)
      : core_(std::move(core)), handler_(std::move(handler)) {
    work_.emplace(asio::get_associated_executor(*handler_));
  }

  static void start(const std::shared_ptr<WaitOp>& self) {
    auto& ctx = asio::query(self->work_->get_executor(), asio::execution::context);
    self->registry = asio::use_service<WaitService>(ctx).registry();
    if (!self->registry->add(self)) {
      self->release_handler();
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(*self->handler_);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<WaitOp>(self)](asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) return;
        if (auto op = weak.lock()) op->cancel(op);
      });
    }
    bool now = false;
    {
      std::lock_guard lk(self->core_->mu);
      if (self->cancelled || self->core_->ready_locked()) {
        self->phase = Phase::scheduled;
        now = true;
      } else {
        self->phase = Phase::queued;
        self->core_->waiters.push_back(self);
      }
    }
    if (now) self->registry->schedule(self);
  }

  void post_completion(std::shared_ptr<Waiter> self) override {
    if (!work_) return;
    // Deferred: woken from a worker of the same context, the completion waits
    // for that worker instead of waking another thread; from any other thread
    // it is an ordinary post.
    asio::defer(work_->get_executor(),
               [op = std::static_pointer_cast<WaitOp>(std::move(self))]() { op->complete(op); });
  }

  void abandon() override {
    {
      std::lock_guard lk(core_->mu);
      if (phase == Phase::finished) return;  // its completion is already running
      if (phase == Phase::queued) core_->remove_waiter_locked(this);
      phase = Phase::finished;
    }
    release_handler();
  }

 private:
  void cancel(const std::shared_ptr<WaitOp>& self) {
    bool now = false;
    {
      std::lock_guard lk(core_->mu);
      if (phase == Phase::finished || cancelled) return;
      cancelled = true;
      if (phase == Phase::queued) {
        core_->remove_waiter_locked(this);
        phase = Phase::scheduled;
        now = true;
      }
    }
    if (now) registry->schedule(self);
  }

  // Runs on the handler's executor.
  void complete(const std::shared_ptr<WaitOp>& self) {
    Value value{};
    bool delivered = false;
    std::shared_ptr<Waiter> pass_on;
    {
      std::lock_guard lk(core_->mu);
      if (phase != Phase::scheduled) return;
      if (cancelled) {
        // Whatever woke us stays queued; hand it to the next waiter.
        if (core_->ready_locked()) pass_on = core_->pop_waiter_locked();
      } else {
        delivered = core_->take_locked(value);
        if (!delivered) {
          // Taken by a blocking receive in the meantime: wait again.
          phase = Phase::queued;
          core_->waiters.push_back(self);
          return;
        }
      }
      phase = Phase::finished;
    }
    if (pass_on) pass_on->registry->schedule(pass_on);
    auto registered = registry->remove(this);

    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) slot.clear();
    Handler h = std::move(*handler_);
    release_handler();
    if (delivered) {
      Core::deliver(std::move(h), std::error_code(), std::move(value));
    } else {
      Core::deliver(std::move(h), asio::error::operation_aborted, Value{});
    }
  }

  void release_handler() {
    handler_.reset();
    work_.reset();
  }

  std::shared_ptr<Core> core_;
  std::optional<Handler> handler_;
  std::optional<Work> work_;
};

template <class Core>
struct InitiateWait {
  std::shared_ptr<Core> core;

  template <class Handler>
  void operator()(Handler&& handler) const {
    using Op = WaitOp<Core, std::decay_t<Handler>>;
    WaitOp<Core, std::decay_t<Handler>>::start(
        std::make_shared<Op>(core, std::forward<Handler>(handler)));
  }
};

template <class T>
struct ChannelCore : QueueBase {
  using value_type = std::optional<T>;

  std::deque<T> items;
  // Counted without the lock, so that copying a sender never takes it.
  std::atomic<std::size_t> senders{1};
  bool senders_gone = false;  // under mu: set when the count reached zero
  bool receiver_alive = true;

  // Closed from either side counts as ready: the wait then delivers nothing.
  bool ready_locked() const { return !items.empty() || senders_gone || !receiver_alive; }
  bool take_locked(value_type& out) {
    if (!items.empty()) {
      out.emplace(std::move(items.front()));
      items.pop_front();
      return true;
    }
    if (senders_gone || !receiver_alive) {
      out.reset();
      return true;
    }
    return false;
  }
  template <class H>
  static void deliver(H&& h, std::error_code ec, value_type&& v) {
    std::forward<H>(h)(ec, std::move(v));
  }
};

struct NotifyCore : QueueBase {
  struct value_type {};

  bool permit = false;

  bool ready_locked() const { return permit; }
  bool take_locked(value_type&) {
    if (!permit) return false;
    permit = false;
    return true;
  }
  template <class H>
  static void deliver(H&& h, std::error_code ec, value_type&&) {
    std::forward<H>(h)(ec);
  }
};

}  // namespace detail

// Why a timed receive brought no item.
enum class RecvError : uint8_t { timeout, closed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

// The sending end of an unbounded channel. Copyable; the channel closes when
// the last sender goes. A default-made sender is not connected: send() fails.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) core_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Queues `v`; never blocks. False (and `v` dropped) when the receiver is gone.
  bool send(T v) const {
    if (!core_) return false;
    std::shared_ptr<detail::Waiter> w;
    {
      std::lock_guard lk(core_->mu);
      if (!core_->receiver_alive) return false;
      core_->items.push_back(std::move(v));
      core_->sleep.changed_locked();
      w = core_->pop_waiter_locked();
    }
    core_->sleep.wake_one();
    if (w) w->registry->schedule(w);
    return true;
  }

  // True when the receiver is gone (or this sender is not connected).
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->mu);
    return !core_->receiver_alive;
  }

  // True when both are connected to the same channel.
  bool same_channel(const Sender& o) const { return core_ && core_ == o.core_; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  void drop() {
    if (!core_) return;
    if (core_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::vector<std::shared_ptr<detail::Waiter>> wake;
      {
        std::lock_guard lk(core_->mu);
        core_->senders_gone = true;
        core_->sleep.changed_locked();
        wake = core_->pop_all_waiters_locked();
      }
      core_->sleep.wake_all();
      detail::schedule_all(wake);
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving end: move-only. Destroying it makes every send() fail, drops
// what was queued, and ends pending waits with nothing.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // Blocks until an item arrives; nothing once the channel is closed and empty.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lk(core_->mu);
    core_->sleep.wait(lk, std::nullopt, [&] { return core_->ready_locked(); });
    return take(lk);
  }

  // Nothing when no item is queued right now.
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lk(core_->mu);
    return take(lk);
  }

  // Nothing on time-out or when closed and empty.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return std::nullopt;
    std::unique_lock lk(core_->mu);
    core_->sleep.wait(lk, detail::deadline_after(timeout), [&] { return core_->ready_locked(); });
    return take(lk);
  }

  // Like recv_for, but tells the two empty outcomes apart: a closed, empty
  // channel returns `closed` at once, so a loop of timed waits never spins.
  template <class Rep, class Period>
  orbilune_base::Expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return orbilune_base::unexpected(RecvError::closed);
    std::unique_lock lk(core_->mu);
    core_->sleep.wait(lk, detail::deadline_after(timeout), [&] { return core_->ready_locked(); });
    if (auto v = take(lk)) return std::move(*v);
    return orbilune_base::unexpected(core_->senders_gone ? RecvError::closed : RecvError::timeout);
  }

  // Several items with one wait and one lock, in order: waits like
  // recv_timeout for the first, then appends it and whatever else is queued
  // right then, at most `max` in all, to `out`; returns how many.
  template <class Rep, class Period>
  orbilune_base::Expected<std::size_t, RecvError> recv_batch_timeout(std::vector<T>& out, std::size_t max,
                                                                      std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return orbilune_base::unexpected(RecvError::closed);
    std::unique_lock lk(core_->mu);
    core_->sleep.wait(lk, detail::deadline_after(timeout), [&] { return core_->ready_locked(); });
    std::size_t n = 0;
    for (; n < max; ++n) {
      auto v = take(lk);
      if (!v) break;
      out.push_back(std::move(*v));
    }
    if (n != 0) return n;
    return orbilune_base::unexpected(core_->senders_gone ? RecvError::closed : RecvError::timeout);
  }

  // Completion signature void(std::error_code, std::optional<T>): an item, or
  // nothing when the channel is closed and empty; operation_aborted when
  // cancelled (the item, if one arrived meanwhile, stays queued).
  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
        detail::InitiateWait<detail::ChannelCore<T>>{core_or_closed()}, token);
  }

  // Throws asio::system_error(operation_aborted) when cancelled.
  asio::awaitable<std::optional<T>> async_recv() { return async_receive(asio::use_awaitable); }

  // Queued items right now.
  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lk(core_->mu);
    return core_->items.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  std::optional<T> take(std::unique_lock<std::mutex>& /*held*/) {
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->items.front()));
    core_->items.pop_front();
    return v;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_or_closed() const {
    if (core_) return core_;
    auto closed = std::make_shared<detail::ChannelCore<T>>();
    closed->senders = 0;
    closed->senders_gone = true;
    return closed;
  }

  void drop() {
    if (!core_) return;
    std::deque<T> dropped;
    std::vector<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lk(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
      wake = core_->pop_all_waiters_locked();
    }
    detail::schedule_all(wake);
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// A wake-up signal with one remembered permit: a notify_one() with nobody
// waiting is kept (once) for the next wait. Shared by reference.
class Notify {
 public:
  Notify() : core_(std::make_shared<detail::NotifyCore>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() {
    std::shared_ptr<detail::Waiter> w;
    {
      std::lock_guard lk(core_->mu);
      core_->permit = true;
      core_->sleep.changed_locked();
      w = core_->pop_waiter_locked();
    }
    core_->sleep.wake_one();
    if (w) w->registry->schedule(w);
  }

  // Completion signature void(std::error_code); operation_aborted when
  // cancelled, in which case the permit (if one came) stays.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        detail::InitiateWait<detail::NotifyCore>{core_}, token);
  }

  asio::awaitable<void> wait() { return async_wait(asio::use_awaitable); }

  // For plain threads: waits for a permit at most `timeout`; true if one came.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(core_->mu);
    if (!core_->sleep.wait(lk, detail::deadline_after(timeout), [&] { return core_->permit; })) return false;
    core_->permit = false;
    return true;
  }

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

template <class T>
class OneshotReceiver;

// The sending half of a one-shot reply: the first send() delivers, later ones
// fail. Dropping it unsent makes the receiver see nothing.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  bool send(T v) {
    Sender<T> tx = std::move(tx_);
    return tx.send(std::move(v));
  }
  bool is_closed() const { return tx_.is_closed(); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}
  Sender<T> tx_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  // The value, or nothing when the sender went without sending.
  std::optional<T> recv() { return rx_.recv(); }
  std::optional<T> try_recv() { return rx_.try_recv(); }
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return rx_.recv_for(timeout);
  }
  template <class Token>
  auto async_receive(Token&& token) {
    return rx_.async_receive(std::forward<Token>(token));
  }
  asio::awaitable<std::optional<T>> async_recv() { return rx_.async_recv(); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}
  Receiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = unbounded_channel<T>();
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace orbilune_core
