// Rig of the hostile-peer tests: a node on loopback whose events are drained
// by a thread of their own, a well-behaved phone that keeps a live session
// busy with video while it notes the node's heartbeats, and the process's
// memory and descriptors.
#pragma once

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (g++ ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_get_ownership(const volatile void* p);
}
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "hostile_peer.hpp"
#include "node_support.hpp"
#include "orbilune_core/node.hpp"
#include "orbilune_core/shared.hpp"

namespace hostile {

using namespace std::chrono_literals;
namespace types = orbilune_core::types;
using orbilune_core::Node;
using orbilune_core::NodeConfig;
using orbilune_core::session::SessCmd;

#if defined(__SANITIZE_ADDRESS__)
// The heap's live bytes under AddressSanitizer, counted by its allocator's
// hooks from the program's start.
namespace heap {
inline std::atomic<int64_t> live{0};
inline std::atomic<int64_t> peak{0};
inline void on_malloc(const volatile void*, size_t size) {
  const int64_t now = live.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) + static_cast<int64_t>(size);
  int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
inline void on_free(const volatile void* p) {
  if (p && __sanitizer_get_ownership(p))
    live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)),
                   std::memory_order_relaxed);
}
inline const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace heap
#endif

// The bound on the node's memory under a flood.
inline constexpr uint64_t kRssLimitKib = 64 * 1024;

// Every event off the node's receiver, as soon as it comes: media counted and
// timed, everything else kept in order for the test to look at.
class EventDrain {
 public:
  explicit EventDrain(orbilune_core::Receiver<types::Event> rx) : rx_(std::move(rx)) {
    thread_ = std::thread([this] { run(); });
  }
  ~EventDrain() {
    stop_ = true;
    thread_.join();
  }

  // The first not yet taken event of type T within `limit`; the events before
  // it stay for later takes.
  template <class T>
  std::optional<T> take(std::chrono::milliseconds limit = 15s) {
    std::unique_lock lk(mu_);
    std::optional<T> out;
    cv_.wait_for(lk, limit, [&] {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (auto* e = std::get_if<T>(&it->second)) {
          out = std::move(*e);
          events_.erase(it);
          return true;
        }
      }
      return false;
    });
    return out;
  }

  // How many events of type T came at or after `since` (taken or not).
  template <class T>
  std::size_t count_since(Clock::time_point since) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& [t, name] : seen_)
      if (t >= since && name == types::event_name(types::Event(T{}))) ++n;
    return n;
  }

  std::vector<Clock::time_point> video_times_since(Clock::time_point since) const {
    std::lock_guard lk(mu_);
    std::vector<Clock::time_point> out;
    for (auto t : video_times_)
      if (t >= since) out.push_back(t);
    return out;
  }
  std::size_t videos() const {
    std::lock_guard lk(mu_);
    return video_times_.size();
  }

 private:
  void run() {
    while (!stop_) {
      auto ev = rx_.recv_for(50ms);
      if (!ev) continue;
      std::lock_guard lk(mu_);
      const auto now = Clock::now();
      if (std::holds_alternative<types::Video>(*ev)) {
        video_times_.push_back(now);
        continue;
      }
      if (std::holds_alternative<types::Audio>(*ev) || std::holds_alternative<types::Rtt>(*ev)) continue;
      seen_.emplace_back(now, std::string(types::event_name(*ev)));
      events_.emplace_back(now, std::move(*ev));
      cv_.notify_all();
    }
  }

  orbilune_core::Receiver<types::Event> rx_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Clock::time_point, types::Event>> events_;
  std::vector<std::pair<Clock::time_point, std::string>> seen_;
  std::vector<Clock::time_point> video_times_;
  std::thread thread_;
};

// Test timings: short handshake limit so that stalled peers are cut off soon.
inline NodeConfig hostile_config() {
  NodeConfig c = node_test::loopback_config();
  c.handshake_timeout = 2s;
  c.pair_timeout = 20s;
  return c;
}

struct RunningNode {
  node_test::TempDir dir;
  std::optional<Node> node;
  std::unique_ptr<EventDrain> events;
  uint16_t port = 0;

  explicit RunningNode(NodeConfig c = hostile_config()) {
    auto started = Node::start_full(node_test::device(dir, "Desk"), c);
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    node.emplace(std::move(started->first));
    events = std::make_unique<EventDrain>(std::move(started->second));
    port = node->port();
    EXPECT_TRUE(events->take<types::Listening>());
    // The run time opens its reactor's descriptors with its first socket; one
    // connection that the node closes itself settles them before any baseline.
    Fd probe = connect_loopback(port);
    const uint8_t nothing = 0xEE;
    send_all(probe.get(), {&nothing, 1});
    EXPECT_TRUE(wait_closed(probe.get(), Clock::now() + 10s));
  }
  ~RunningNode() {
    node.reset();  // cancels the node's tasks; the drain then sees the channel close
    events.reset();
  }
  hs::Key32 key() const { return node->shared()->identity.public_key; }
};

// A phone that pairs (XX, the node accepts and trusts) and then, on request,
// streams small video messages and notes every Ping of the node.
class LivePhone {
 public:
  static constexpr std::size_t kVideoBytes = 20000;

  explicit LivePhone(RunningNode& n, std::string name = "Pixel") : me_(hs::generate_keypair()) {
    // The node may still be letting go of an earlier session (busy): retry.
    auto h = initiate_xx(n.port, me_);
    for (auto until = Clock::now() + 15s; !h && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      h = initiate_xx(n.port, me_);
    }
    if (!h) {
      ADD_FAILURE() << "the good phone's handshake failed";
      return;
    }
    link_.emplace(std::move(*h));
    reader_ = std::thread([this] { read_loop(); });
    link_->send_control(phone_hello(std::move(name)));
    // Requests of earlier hostile sessions may still be queued: ours has our code.
    auto req = n.events->take<types::PairRequest>();
    while (req && req->sas != link_->sas().value_or("")) req = n.events->take<types::PairRequest>();
    if (!req) {
      ADD_FAILURE() << "no pairing request for the good phone";
      return;
    }
    EXPECT_TRUE(n.node->send_cmd(SessCmd(SessCmd::Confirm{true, true})));
    link_->send_control(orbilune_proto::Confirm{true});
    live_ = n.events->take<types::Live>().has_value();
    EXPECT_TRUE(live_) << "the good phone did not go live";
  }
  ~LivePhone() { stop(); }

  bool live() const { return live_; }

  // Video every 20 ms from now on.
  void stream() {
    streaming_ = true;
    sender_ = std::thread([this] {
      std::vector<uint8_t> unit(kVideoBytes, 0x5A);
      uint64_t pts = 0;
      while (streaming_) {
        auto msg = orbilune_proto::video_message(pts, pts % 60 == 0, unit);
        pts += 16666;
        if (!link_->send_message(orbilune_proto::kChannelVideo, msg)) break;
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  // Says goodbye and stops both threads.
  void stop() {
    streaming_ = false;
    if (sender_.joinable()) sender_.join();
    if (link_ && !stopped_) {
      stopped_ = true;
      link_->send_control(orbilune_proto::Stop{"user"});
      ::shutdown(link_->fd(), SHUT_WR);
    }
    if (reader_.joinable()) reader_.join();
    link_.reset();
  }

  std::vector<Clock::time_point> pings_since(Clock::time_point since) const {
    std::lock_guard lk(mu_);
    std::vector<Clock::time_point> out;
    for (auto t : pings_)
      if (t >= since) out.push_back(t);
    return out;
  }

 private:
  void read_loop() {
    for (;;) {
      auto m = link_->read_message(Clock::now() + 30s);
      if (!m) return;
      if (m->channel != orbilune_proto::kChannelControl) continue;
      auto msg = orbilune_proto::decode_control_msg(m->data);
      if (msg && std::holds_alternative<orbilune_proto::Ping>(*msg)) {
        std::lock_guard lk(mu_);
        pings_.push_back(Clock::now());
      }
    }
  }

  hs::Keypair me_;
  std::optional<Link> link_;
  std::thread reader_;
  std::thread sender_;
  std::atomic<bool> streaming_{false};
  bool live_ = false;
  bool stopped_ = false;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> pings_;
};

// The longest gap in `times` over [from, to], the ends included.
inline std::chrono::milliseconds longest_gap(std::vector<Clock::time_point> times, Clock::time_point from,
                                             Clock::time_point to) {
  times.insert(times.begin(), from);
  times.push_back(to);
  Clock::duration gap{};
  for (std::size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
  return std::chrono::duration_cast<std::chrono::milliseconds>(gap);
}

// The live session carried on through [from, now]: Pings reached the phone and
// video reached the application without a gap near the heartbeat limit, and
// the session did not end.
inline void expect_flowing(const RunningNode& n, const LivePhone& phone, Clock::time_point from) {
  const auto to = Clock::now();
  // Heartbeat 1 s; a gap of 2.5 s would already be close to losing the session.
  EXPECT_LT(longest_gap(phone.pings_since(from), from, to), 2500ms) << "heartbeats stalled";
  EXPECT_LT(longest_gap(n.events->video_times_since(from), from, to), 2500ms) << "video stalled";
  EXPECT_EQ(n.events->count_since<types::Ended>(from), 0u);
  EXPECT_EQ(n.events->count_since<types::Reconnecting>(from), 0u);
  EXPECT_EQ(n.events->count_since<types::Error>(from), 0u);
}

// Where a case's memory starts: the resident size and, under
// AddressSanitizer, the live heap, whose peak is counted from here on.
struct MemoryMark {
  uint64_t rss_kib = 0;
  uint64_t heap_kib = 0;
  static MemoryMark now() {
    MemoryMark m;
    m.rss_kib = status_kib("VmRSS");
#if defined(__SANITIZE_ADDRESS__)
    const int64_t live = heap::live.load();
    heap::peak.store(live);
    m.heap_kib = static_cast<uint64_t>(std::max<int64_t>(live, 0)) / 1024;
#endif
    return m;
  }
};

// The node's memory stays under the bound. Under AddressSanitizer neither
// figure alone is the node's: the resident size also holds the sanitizer's
// shadow, reserve and quarantine (it grows with every byte allocated), and the
// live heap counts capacity never touched. What the node holds is at most the
// smaller growth, so that one is bounded.
inline void expect_memory_bounded(const MemoryMark& start) {
#if defined(__SANITIZE_THREAD__)
  // Its shadow grows with every byte the heap ever touched: no bound to read there.
  (void)start;
  return;
#endif
  const uint64_t peak_rss = status_kib("VmHWM");
#if defined(__SANITIZE_ADDRESS__)
  const uint64_t rss_growth = peak_rss > start.rss_kib ? peak_rss - start.rss_kib : 0;
  const uint64_t heap_peak = static_cast<uint64_t>(std::max<int64_t>(heap::peak.load(), 0)) / 1024;
  const uint64_t heap_growth = heap_peak > start.heap_kib ? heap_peak - start.heap_kib : 0;
  EXPECT_LT(std::min(rss_growth, heap_growth), kRssLimitKib)
      << "resident growth " << rss_growth / 1024 << " MiB, live heap growth " << heap_growth / 1024 << " MiB";
#else
  (void)start;
  EXPECT_LT(peak_rss, kRssLimitKib) << "peak RSS " << peak_rss / 1024 << " MiB";
#endif
}

// The process's descriptors come back to `baseline` once the node has let go.
inline void expect_fds_back(std::size_t baseline) {
  if (node_test::eventually([&] { return open_fds() <= baseline; }, 15s)) return;
  std::string list;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    list += " " + std::filesystem::read_symlink(it->path(), ec).string();
  ADD_FAILURE() << open_fds() << " descriptors open, " << baseline << " before:" << list;
}

// A fresh connection is answered at once: busy while a session holds the slot.
inline void expect_busy_answer(uint16_t port, const char* from = nullptr) {
  Fd fd = connect_loopback(port, 0, from);
  ASSERT_TRUE(fd.valid());
  const uint8_t mode = hs::kModeXx;
  ASSERT_TRUE(send_all(fd.get(), {&mode, 1}));
  uint8_t answer = 0xFF;
  EXPECT_TRUE(recv_exact(fd.get(), &answer, 1, Clock::now() + 5s)) << "no answer";
  EXPECT_EQ(answer, hs::kAnswerBusy);
}

}  // namespace hostile
