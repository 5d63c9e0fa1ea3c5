#include <orbilune/platform/command_pool.hpp>

#include <cstdio>
#include <cstdlib>

namespace orbilune::platform {

CommandPool::CommandPool(std::size_t max_threads, std::string name)
    : max_threads_(max_threads == 0 ? 1 : max_threads), name_(std::move(name)) {}

CommandPool::~CommandPool() { shut_down(); }

bool CommandPool::submit(std::string_view lane, std::function<void()> task) {
  std::unique_lock lk(mu_);
  if (ended_) {
    lk.unlock();
    return false;  // the task dies here, outside the lock
  }
  auto it = lanes_.find(lane);
  if (it == lanes_.end()) it = lanes_.emplace(std::string(lane), Lane{}).first;
  Lane& l = it->second;
  l.tasks.push_back(std::move(task));
  if (l.running || l.tasks.size() > 1) return true;  // already running or queued as ready
  ready_.push_back(it->first);
  // Every ready lane needs a thread of its own, or a blocked one would hold it.
  if (ready_.size() <= idle_ || threads_.size() >= max_threads_) {
    cv_.notify_one();
    return true;
  }
  try {
    threads_.emplace_back(name_, [this] { work(); });
  } catch (const orbilune_base::ThreadStartFailed& e) {
    if (!threads_.empty()) {
      cv_.notify_one();  // the threads there are will get to it
      return true;
    }
    std::fprintf(stderr, "%s\n", e.what());
    std::abort();
  }
  return true;
}

void CommandPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return ended_ || !ready_.empty(); });
    --idle_;
    if (ended_) return;
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    Lane& lane = lanes_.find(key)->second;
    lane.running = true;
    std::function<void()> task = std::move(lane.tasks.front());
    lane.tasks.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // whatever it holds goes before the lane is free again
    lk.lock();
    auto it = lanes_.find(key);
    if (it == lanes_.end()) continue;  // shut down meanwhile
    it->second.running = false;
    if (it->second.tasks.empty()) {
      lanes_.erase(it);
    } else {
      ready_.push_back(std::move(key));  // behind the other pages: each gets its turn
    }
  }
}

void CommandPool::shut_down() {
  std::map<std::string, Lane, std::less<>> dropped;
  std::vector<orbilune_base::Thread> threads;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    dropped.swap(lanes_);
    ready_.clear();
    threads.swap(threads_);
    cv_.notify_all();
  }
  dropped.clear();  // unrun tasks release what they hold (a page's reply) here
  for (auto& t : threads) t.join();  // one on this very thread is let go
}

std::size_t CommandPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

}  // namespace orbilune::platform
