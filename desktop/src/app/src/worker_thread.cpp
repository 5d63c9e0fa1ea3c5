#include "orbilune/app/worker_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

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

void WorkerThread::start(const char* name, const char* fatal, std::function<void(const StopSignal&)> body) {
  if (thread_.joinable()) std::abort();  // once per object
  try {
    thread_ = std::thread([n = std::string(name), state = state_, body = std::move(body)] {
      pthread_setname_np(pthread_self(), n.c_str());
      try {
        body(StopSignal(state));
      } catch (const WorkerStopped&) {
      }
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "%s: %s\n", fatal, e.what());
    std::abort();
  }
}

void WorkerThread::stop() {
  {
    std::lock_guard lk(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
}

void WorkerThread::join() {
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

}  // namespace orbilune
