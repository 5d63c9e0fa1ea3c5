#include <orbilune/platform/dispatcher.hpp>

#include <glib.h>

namespace orbilune::platform {

namespace {
struct IdleCtx {
  Dispatcher* self;
  std::weak_ptr<bool> alive;
};
}  // namespace

Dispatcher::Dispatcher() : main_(std::this_thread::get_id()), alive_(std::make_shared<bool>(true)) {}

Dispatcher::~Dispatcher() { shut_down(); }

bool Dispatcher::post(std::function<void()> fn) {
  std::weak_ptr<bool> alive;
  {
    std::lock_guard lk(mu_);
    if (ended_) return false;
    queue_.push_back(std::move(fn));
    if (scheduled_) return true;
    scheduled_ = true;
    alive = alive_;
  }
  // One idle source at a time drains the queue, so posts from every thread
  // keep one order.
  g_idle_add_full(G_PRIORITY_DEFAULT, &Dispatcher::on_idle, new IdleCtx{this, std::move(alive)},
                  [](gpointer p) { delete static_cast<IdleCtx*>(p); });
  return true;
}

int Dispatcher::on_idle(void* p) {
  auto* ctx = static_cast<IdleCtx*>(p);
  if (ctx->alive.expired()) return G_SOURCE_REMOVE;
  ctx->self->drain();
  return G_SOURCE_REMOVE;
}

void Dispatcher::drain() {
  // Only what was queued before this turn, so a closure that posts again
  // cannot starve the rest of the loop.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lk(mu_);
    batch.swap(queue_);
  }
  while (!batch.empty()) {
    auto fn = std::move(batch.front());
    batch.pop_front();
    fn();
    if (ended()) return;  // the rest is dropped with the batch
  }
  std::weak_ptr<bool> alive;
  {
    std::lock_guard lk(mu_);
    if (queue_.empty() || ended_) {
      scheduled_ = false;
      return;
    }
    alive = alive_;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, &Dispatcher::on_idle, new IdleCtx{this, std::move(alive)},
                  [](gpointer p) { delete static_cast<IdleCtx*>(p); });
}

void Dispatcher::shut_down() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    dropped.swap(queue_);
    alive_.reset();
  }
  // Destroyed outside the lock: a dropped query's marker wakes its caller.
  dropped.clear();
}

std::size_t Dispatcher::pending() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

bool Dispatcher::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

}  // namespace orbilune::platform
