#include <orbilune/platform/dispatcher.hpp>

#include <glib.h>

namespace orbilune::platform {

// One source, made and attached on the main thread, runs the queue; other
// threads only wake the context. No data of ours passes through GLib, whose
// own locks the race detectors cannot see.
struct Dispatcher::Source {
  GSource base;
  Dispatcher* self;
};

Dispatcher::Dispatcher() : main_(std::this_thread::get_id()) {
  static GSourceFuncs funcs = {
      [](GSource* s, gint* timeout) -> gboolean {
        *timeout = -1;
        return reinterpret_cast<Source*>(s)->self->has_work();
      },
      [](GSource* s) -> gboolean { return reinterpret_cast<Source*>(s)->self->has_work(); },
      [](GSource* s, GSourceFunc, gpointer) -> gboolean {
        reinterpret_cast<Source*>(s)->self->drain();
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr, nullptr};
  GSource* s = g_source_new(&funcs, sizeof(Source));
  reinterpret_cast<Source*>(s)->self = this;
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  g_source_set_name(s, "orbilune-dispatcher");
  g_source_attach(s, nullptr);
  source_ = reinterpret_cast<Source*>(s);
}

Dispatcher::~Dispatcher() {
  shut_down();
  g_source_destroy(&source_->base);
  g_source_unref(&source_->base);
}

bool Dispatcher::has_work() const {
  std::lock_guard lk(mu_);
  return !ended_ && !queue_.empty();
}

bool Dispatcher::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return false;
    queue_.push_back(std::move(fn));
  }
  if (!on_main_thread()) g_main_context_wakeup(nullptr);
  return true;
}

void Dispatcher::drain() {
  // Only what was queued before this turn, so a closure that posts again
  // cannot starve the rest of the loop; the source fires again for the rest.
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
}

void Dispatcher::shut_down() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    dropped.swap(queue_);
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
