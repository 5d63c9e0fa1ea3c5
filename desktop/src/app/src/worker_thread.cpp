#include "orbilune/app/worker_thread.hpp"

#include <algorithm>
#include <cstdlib>

namespace orbilune {

bool StopSignal::stopped() const {
  std::lock_guard lk(s_->mu);
  return s_->stop;
}

bool StopSignal::sleep_for(std::chrono::milliseconds d) const {
  std::unique_lock lk(s_->mu);
  // In pieces: a time near 2^63 ms would overflow wait_for's clock.
  constexpr auto kPiece = std::chrono::hours(24);
  while (d > std::chrono::milliseconds(0)) {
    const auto piece = std::min<std::chrono::milliseconds>(d, kPiece);
    if (s_->cv.wait_for(lk, piece, [&] { return s_->stop; })) return false;
    d -= piece;
  }
  return !s_->stop;
}

std::function<void(std::chrono::milliseconds)> StopSignal::sleep_or_end() const {
  return [self = *this](std::chrono::milliseconds d) {
    if (!self.sleep_for(d)) throw WorkerStopped{};
  };
}

WorkerThread::~WorkerThread() {
  stop();
  join();
}

void WorkerThread::start(const char* name, std::function<void(const StopSignal&)> body) {
  if (thread_.joinable()) std::abort();  // once per object
  thread_ = orbilune_base::Thread(name, [state = state_, body = std::move(body)] {
    try {
      body(StopSignal(state));
    } catch (const WorkerStopped&) {
    }
  });
}

void WorkerThread::stop() {
  {
    std::lock_guard lk(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
}

void WorkerThread::join() {
  if (thread_.is_current()) return;
  thread_.join();
}

void WorkerGroup::start(const char* name, std::function<void(const StopSignal&)> body) {
  std::list<std::shared_ptr<Helper>> ended;
  std::shared_ptr<Helper> h;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    for (auto it = helpers_.begin(); it != helpers_.end();) {
      auto next = std::next(it);
      if ((*it)->done.load()) ended.splice(ended.end(), helpers_, it);
      it = next;
    }
    h = helpers_.emplace_back(std::make_shared<Helper>());
    // Started under the lock: shut_down cannot miss it.
    try {
      // The body holds its helper: a group that goes on this very thread
      // cannot free it under the running body.
      h->thread.start(name, [h, body = std::move(body)](const StopSignal& stop) {
        struct Done {
          Helper& h;
          ~Done() { h.done.store(true); }
        } done{*h};
        body(stop);
      });
    } catch (...) {
      helpers_.pop_back();
      throw;
    }
  }
  ended.clear();  // each has returned: its join is immediate
}

void WorkerGroup::shut_down() {
  std::list<std::shared_ptr<Helper>> all;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    all.swap(helpers_);
  }
  for (auto& h : all) h->thread.stop();
  for (auto& h : all) h->thread.join();
}

}  // namespace orbilune
