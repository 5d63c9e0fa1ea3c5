// Benchmarks of the peer node. Each figure is printed as a ratio against a
// reference measured in the same run, because the machines are shared and
// noisy:
//   throughput  session throughput, phone to computer, vs one-core ChaCha20-Poly1305 seal rate
//   latency     added latency of 200 KB video at 60/s vs plain loopback TCP
//   cpu         node CPU for a 1080p60 H.264 stream vs the cost of opening its records
//   pairing     connect-to-PairRequest and IK-to-Live vs a loopback connect and round trip
//   memory      RSS of the headless node idle and under floods vs its idle RSS and 64 MiB
// Usage: orbilune_bench <figure> [options]; see bench/README.md.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>

#include <fmt/format.h>

#include "hostile_peer.hpp"
#include "media.hpp"
#include "orbilune_base/log.hpp"
#include "orbilune_core/node.hpp"
#include "orbilune_core/shared.hpp"

// Plays the phone against a real node and prints one RESULT line for each figure, with main
// choosing the figure by its first argument. A run starts a node, in this process as InProcNode or
// in another as Child, and pairs a phone Link with it. It then times the bytes sent on the link
// against the events or /proc counters that come back. Where the node's answers are not wanted, a
// Drain thread reads them until the link is shut down, so that shutdown must come before the Drain
// is destroyed.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using hostile::Bytes;
using hostile::Clock;
using hostile::Fd;
using hostile::Link;
namespace hs = orbilune_core::handshake;
namespace types = orbilune_core::types;
using orbilune_core::session::SessCmd;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double usecs(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// p is a percentage from 0 to 100, and the result is the nearest sample, with no interpolation.
// With 30 samples and p = 90 the index is 0.9 * 29 + 0.5 = 26.6, cut to 26, the 27th smallest. An
// empty input gives 0, and v is taken by value because it gets sorted.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::min<double>(v.size() - 1, p / 100.0 * (v.size() - 1) + 0.5));
  return v[i];
}

// Owns a fresh directory under the system's temporary path and removes it with its contents at the
// end. Do not copy one: each copy would delete the same directory.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp replaces the six X in place, so the template has to be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orbilune-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code remove_all does not throw for file system errors, which would end the
    // process if they left a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// ---- the reference: one core sealing 65,002-byte records ----

double seal_rate_bytes_per_s(std::chrono::milliseconds budget = 400ms) {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 12> nonce{};
  // The output has 16 bytes more than the plaintext, for the Poly1305 tag written behind the
  // ciphertext.
  Bytes plain(65002, 0x42), out(65002 + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::size_t bytes = 0;
  const auto start = Clock::now();
  uint64_t n = 0;
  while (Clock::now() - start < budget) {
    // The clock is read once for every 16 records, about 1 MB, so that its cost hardly touches the
    // rate. The run may therefore pass its budget by part of one such group.
    for (int k = 0; k < 16; ++k, ++n) {
      // The record number fills the last 8 of the 12 nonce bytes and the first 4 stay zero, so
      // each record gets a nonce of its own, as in a real session.
      std::memcpy(nonce.data() + 4, &n, 8);
      int len = 0;
      EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
      EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
      EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
      // Just the plaintext is counted, not the tags, so the rate compares with payload rates.
      bytes += plain.size();
    }
  }
  const double t = secs(Clock::now() - start);
  EVP_CIPHER_CTX_free(ctx);
  return static_cast<double>(bytes) / t;
}

// ---- a node in this process, and a phone paired with it ----

orbilune_core::NodeConfig loopback_config() {
  orbilune_core::NodeConfig c;
  // Port 0 lets the kernel pick a free port, so runs side by side do not collide; InProcNode asks
  // the node for the number afterwards.
  c.listen = "127.0.0.1:0";
  c.mdns = false;
  return c;
}

// A node in this process with its event queue and a data directory of its own. dir is declared
// first and so destroyed last: the directory is still there while the node shuts down.
struct InProcNode {
  TempDir dir;
  std::optional<orbilune_core::Node> node;
  std::optional<orbilune_core::Receiver<types::Event>> events;
  uint16_t port = 0;

  InProcNode() {
    orbilune_core::LocalDevice d;
    d.name = "Bench";
    d.os = "linux";
    d.model = "Bench";
    d.data_dir = dir.path;
    auto started = orbilune_core::Node::start_full(d, loopback_config());
    if (!started) {
      std::fprintf(stderr, "node did not start: %s\n", started.error().c_str());
      std::exit(1);
    }
    node.emplace(std::move(started->first));
    events.emplace(std::move(started->second));
    port = node->port();
    // Waits until the node reports that it listens, so a phone may connect as soon as the
    // constructor returns.
    next<types::Listening>();
  }
  ~InProcNode() {
    // The node goes before the receiver of its events, so the receiving end still exists while the
    // node stops.
    node.reset();
    events.reset();
  }

  // The next event of type T, skipping everything else; exits on time-out.
  template <class T>
  T next(std::chrono::milliseconds limit = 20s) {
    // One deadline covers the whole search, so a stream of other events cannot stretch the wait.
    // Events passed over are lost: callers must wait in the order in which the node reports,
    // PairRequest before Live, or the later wait runs into the time-out.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto ev = events->recv_for(deadline - Clock::now());
      if (ev && std::holds_alternative<T>(*ev)) return std::get<T>(std::move(*ev));
    }
    std::fprintf(stderr, "no %s event in time\n", std::string(types::event_name(types::Event(T{}))).c_str());
    std::exit(1);
  }
  // The node's static public key, which an IK initiator has to know before its first message.
  hs::Key32 key() const { return node->shared()->identity.public_key; }
};

// Reads and drops whatever the node sends, so that its writer never blocks.
struct Drain {
  // Holds a reference to the link, so the link must outlive this object and stay at the same
  // address.
  std::thread thread;
  explicit Drain(Link& link) {
    thread = std::thread([&link] {
      // Each message may take up to 60 s; the loop ends when no message comes, on a closed
      // connection or at the deadline.
      while (link.read_message(Clock::now() + 60s)) {
      }
    });
  }
  // The join waits for that loop to end. Callers shut the socket down in both directions first, or
  // leaving the scope could take as long as the read's deadline.
  ~Drain() { thread.join(); }
};

// A phone paired by XX (the node accepts and trusts) and live.
std::unique_ptr<Link> pair_phone(InProcNode& n, const hs::Keypair& me) {
  auto h = hostile::initiate_xx(n.port, me);
  // Up to 200 more attempts, 5 ms apart, because a node that is still letting go of an earlier
  // session may refuse the first.
  for (int tries = 0; !h && tries < 200; ++tries) {
    std::this_thread::sleep_for(5ms);
    h = hostile::initiate_xx(n.port, me);
  }
  if (!h) {
    std::fprintf(stderr, "handshake failed\n");
    std::exit(1);
  }
  // The link lives on the heap, so its address does not change when the pointer is returned and a
  // Drain can refer to it.
  auto link = std::make_unique<Link>(std::move(*h));
  link->send_control(hostile::phone_hello("BenchPhone"));
  // The node's answer is sent once it has reported the request. Both sides have to confirm before
  // the session goes live: this command is the node's half, the phone's Confirm below the other.
  n.next<types::PairRequest>();
  n.node->send_cmd(SessCmd(SessCmd::Confirm{true, true}));
  link->send_control(orbilune_proto::Confirm{true});
  n.next<types::Live>();
  return link;
}

// Closes just the sending direction after the Stop, so the node can read the Stop and then the end
// of the stream while a Drain goes on reading. Returns once the node has reported the end; a
// caller with a Drain must still shut down the reading side.
void end_phone(InProcNode& n, Link& link) {
  link.send_control(orbilune_proto::Stop{"bench"});
  ::shutdown(link.fd(), SHUT_WR);
  n.next<types::Ended>();
}

// ---- throughput ----

// The phone side of the throughput figure: one thread seals the messages in
// place into a few reused buffers, about a mebibyte of records in each, and
// another writes the full ones, so that the phone's sealing overlaps its
// writes and the figure measures the node rather than its phone.
void send_sealed(Link& link, uint8_t channel, std::span<const uint8_t> msg, std::size_t count) {
  using orbilune_core::session::RecordWriter;
  // A buffer holds as many whole messages as fit. A 64 KiB message grows by its record overhead
  // when sealed, so 15 fit into a mebibyte and not 16; a 1 MiB message no longer fits, so the
  // buffers are made as large as one sealed message.
  constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
  const std::size_t one = RecordWriter::sealed_size(msg.size());
  // Three batches circulate: from empty to cur, where they are filled, to full, to the writer and
  // back to empty. buf keeps its full size all the way and len tells how much of it holds records.
  struct Batch {
    Bytes buf;
    std::size_t len = 0;
  };
  std::mutex mu;
  // Both threads wait on this one variable, the writer for a full batch and the sealer for an
  // empty one, hence notify_all throughout.
  std::condition_variable cv;
  std::deque<Batch> empty, full;
  bool sealed_all = false;
  for (int i = 0; i < 3; ++i) empty.push_back(Batch{Bytes(std::max(kBatchBytes, one)), 0});
  std::thread writer([&] {
    for (;;) {
      Batch b;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !full.empty() || sealed_all; });
        // Reached with nothing queued just when sealed_all is set, so batches queued before the
        // end are still written.
        if (full.empty()) return;
        b = std::move(full.front());
        full.pop_front();
      }
      // Written without the lock, so the other thread can seal the next batch meanwhile. One
      // writer and a first-in, first-out queue keep the records in the order they were sealed,
      // which the record counter demands.
      const bool sent = link.send_raw(std::span<const uint8_t>(b.buf.data(), b.len));
      // Frees the whole buffer for the next filling; its memory is kept, so no batch is allocated
      // again.
      b.len = 0;
      {
        std::lock_guard lk(mu);
        empty.push_back(std::move(b));
      }
      cv.notify_all();
      if (!sent) return;
    }
  });
  Batch cur;
  // Queues the current batch if it holds anything, then waits for an empty one. With all three in
  // use this wait holds the sealer back to the speed of the socket.
  auto hand_over = [&] {
    std::unique_lock lk(mu);
    if (cur.len != 0) full.push_back(std::move(cur));
    cv.notify_all();
    cv.wait(lk, [&] { return !empty.empty(); });
    cur = std::move(empty.front());
    empty.pop_front();
  };
  // cur has no buffer yet, so this first call queues nothing and just takes one.
  hand_over();
  for (std::size_t i = 0; i < count; ++i) {
    if (cur.buf.size() - cur.len < one) hand_over();
    // Seals straight into the free tail of the batch. This advances the link's record counter, so
    // no other thread may send on the link while the function runs.
    auto n = link.writer().seal_message(channel, msg, std::span<uint8_t>(cur.buf).subspan(cur.len));
    if (!n) break;
    cur.len += *n;
  }
  {
    std::lock_guard lk(mu);
    if (cur.len != 0) full.push_back(std::move(cur));
    // Set under the lock, so the writer cannot miss it between testing its condition and going to
    // sleep.
    sealed_all = true;
  }
  cv.notify_all();
  writer.join();
}

int bench_throughput() {
  InProcNode n;
  auto me = hs::generate_keypair();
  auto link = pair_phone(n, me);
  Drain drain(*link);
  const double ref_before = seal_rate_bytes_per_s();
  std::vector<double> ratios;
  std::vector<std::pair<std::size_t, double>> rates;
  for (std::size_t size : {std::size_t{64} << 10, std::size_t{256} << 10, std::size_t{1} << 20}) {
    // Each size moves the same 192 MiB: 3,072 messages of 64 KiB, 768 of 256 KiB or 192 of 1 MiB.
    const std::size_t count = (std::size_t{192} << 20) / size;
    // The unit is 9 bytes short of the size, the same 9 that the count below adds to each event,
    // so that a message with its header comes to exactly size bytes.
    Bytes msg = orbilune_proto::video_message(0, false, Bytes(size - 9, 0x77));
    const auto start = Clock::now();
    // Sending needs a thread of its own, since this one has to take the events while the data
    // flows.
    std::thread sender([&] { send_sealed(*link, orbilune_proto::kChannelVideo, msg, count); });
    std::size_t got = 0, bytes = 0;
    while (got < count) {
      auto v = n.next<types::Video>();
      ++got;
      bytes += v.data.size() + 9;
    }
    // Taken at the last Video event and before the join, so the rate covers the whole way through
    // the node and not just the writes.
    const double t = secs(Clock::now() - start);
    sender.join();
    rates.emplace_back(size, static_cast<double>(bytes) / t);
  }
  const double ref_after = seal_rate_bytes_per_s();
  // The mean of a measurement before and one after evens out a machine whose speed drifts during
  // the run.
  const double ref = (ref_before + ref_after) / 2;
  std::printf("throughput: reference seal rate of 65,002-byte records, one core: %.0f MB/s (%.0f before, %.0f after)\n",
              ref / 1e6, ref_before / 1e6, ref_after / 1e6);
  double worst = 1e9;
  for (auto [size, rate] : rates) {
    std::printf("throughput: %4zu KiB video messages: %.0f MB/s, ratio %.2f (goal >= 0.50)\n", size >> 10, rate / 1e6,
                rate / ref);
    worst = std::min(worst, rate / ref);
  }
  std::printf("RESULT throughput ratio_min=%.2f goal>=0.50 %s\n", worst, worst >= 0.5 ? "met" : "MISSED");
  end_phone(n, *link);
  ::shutdown(link->fd(), SHUT_RDWR);
  return 0;
}

// ---- latency ----

struct LatencyRun {
  std::vector<double> us;
};

constexpr std::size_t kLatencyBytes = 200000;
// 240 frames of 16,667 us make a run of about 4 s, at 200,000 * 60 = 12 MB a second.
constexpr int kLatencyFrames = 240;
constexpr auto kFramePeriod = std::chrono::microseconds(16667);

// A listening socket on 127.0.0.1 and its port.
std::pair<int, uint16_t> listen_loopback() {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  ::listen(lfd, 16);
  // The bind was to port 0, so the address is read back to learn which port the kernel gave. The
  // caller owns the returned descriptor and closes it.
  socklen_t len = sizeof sin;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sin), &len);
  return {lfd, ntohs(sin.sin_port)};
}

// The same bytes, at the same pace, over a plain loopback TCP connection.
LatencyRun tcp_reference() {
  int fds[2];
  LatencyRun run;
  auto [lfd, port] = listen_loopback();
  Fd client = hostile::connect_loopback(port);
  // The connect completes against the listen backlog before anyone accepts, so one thread can do
  // both ends in turn.
  fds[0] = client.get();
  fds[1] = ::accept(lfd, nullptr, nullptr);
  ::close(lfd);
  std::vector<Clock::time_point> sent(kLatencyFrames);
  Bytes msg(kLatencyBytes + 4, 0x33);
  std::thread writer([&] {
    auto next = Clock::now();
    for (int i = 0; i < kLatencyFrames; ++i) {
      std::this_thread::sleep_until(next);
      next += kFramePeriod;
      sent[i] = Clock::now();
      hostile::send_all(fds[0], msg);
    }
  });
  Bytes in(msg.size());
  for (int i = 0; i < kLatencyFrames; ++i) {
    // A frame counts as arrived when its last byte has been read, just as the node reports a video
    // message when it is whole.
    if (!hostile::recv_exact(fds[1], in.data(), in.size(), Clock::now() + 20s)) break;
    const auto t = Clock::now();
    // The first ten frames are left out as warm-up, which leaves 230 samples of 240; node_latency
    // leaves out the same ten.
    if (i >= 10) run.us.push_back(usecs(t - sent[i]));
  }
  writer.join();
  ::close(fds[1]);
  return run;
}

LatencyRun node_latency(InProcNode& n, Link& link) {
  LatencyRun run;
  // Atomic because the writer thread stores each send time while this thread loads it.
  std::vector<std::atomic<int64_t>> sent(kLatencyFrames);
  Bytes unit(kLatencyBytes - 9, 0x44);
  std::thread writer([&] {
    auto next = Clock::now();
    for (int i = 0; i < kLatencyFrames; ++i) {
      std::this_thread::sleep_until(next);
      next += kFramePeriod;
      // Sealed before the time stamp is taken, so the phone's own encryption is not charged to the
      // node. The frame's index travels as its pts.
      const Bytes sealed = link.seal_message(orbilune_proto::kChannelVideo,
                                             orbilune_proto::video_message(static_cast<uint64_t>(i), false, unit));
      sent[i] = Clock::now().time_since_epoch().count();
      hostile::send_all(link.fd(), sealed);
    }
  });
  for (int i = 0; i < kLatencyFrames; ++i) {
    auto v = n.next<types::Video>();
    const auto t = Clock::now().time_since_epoch().count();
    // The pts that comes back finds the send time of its own frame. Clock ticks are divided by
    // 1000, which gives microseconds for a nanosecond clock.
    if (v.pts_us >= 10 && v.pts_us < static_cast<uint64_t>(kLatencyFrames))
      run.us.push_back(static_cast<double>(t - sent[v.pts_us].load()) / 1000.0);
  }
  writer.join();
  return run;
}

int bench_latency() {
  // The references before and after the node's runs, so that both see the same
  // machine (the phone is not connected meanwhile, so its session cannot go quiet).
  LatencyRun tcp = tcp_reference(), node;
  {
    InProcNode n;
    auto me = hs::generate_keypair();
    auto link = pair_phone(n, me);
    Drain drain(*link);
    // Two rounds of 230 samples give 460, as many as the two TCP runs together. Each round takes
    // all its 240 events, so none is left over to be matched with the next round's times.
    for (int round = 0; round < 2; ++round) {
      auto s = node_latency(n, *link);
      node.us.insert(node.us.end(), s.us.begin(), s.us.end());
    }
    end_phone(n, *link);
    ::shutdown(link->fd(), SHUT_RDWR);
  }
  auto t = tcp_reference();
  tcp.us.insert(tcp.us.end(), t.us.begin(), t.us.end());
  // The added latency below is the difference of two percentiles, not a percentile of differences,
  // because frames of the two runs do not belong together in pairs.
  const double t50 = percentile(tcp.us, 50), t99 = percentile(tcp.us, 99);
  const double n50 = percentile(node.us, 50), n99 = percentile(node.us, 99);
  std::printf("latency: 200 KB at 60/s, %zu samples each\n", node.us.size());
  std::printf("latency: plain TCP  p50 %.0f us, p99 %.0f us\n", t50, t99);
  std::printf("latency: node event p50 %.0f us, p99 %.0f us\n", n50, n99);
  std::printf("latency: added p50 %.0f us, p99 %.0f us; ratio node/tcp p50 %.2f, p99 %.2f\n", n50 - t50, n99 - t99,
              n50 / t50, n99 / t99);
  std::printf("RESULT latency added_p99_us=%.0f ratio_p99=%.2f goal<1000us %s\n", n99 - t99, n99 / t99,
              n99 - t99 < 1000 ? "met" : "MISSED");
  return 0;
}

// ---- pairing ----

double loopback_round_trip_us() {
  auto [lfd, port] = listen_loopback();
  std::thread echo([lfd = lfd] {
    // Serves exactly as many connections as the loop below opens. The two counts must stay equal,
    // or the join would wait on an accept that nobody answers.
    for (int i = 0; i < 30; ++i) {
      int c = ::accept(lfd, nullptr, nullptr);
      uint8_t b;
      if (::recv(c, &b, 1, 0) == 1) ::send(c, &b, 1, MSG_NOSIGNAL);
      ::close(c);
    }
  });
  std::vector<double> us;
  for (int i = 0; i < 30; ++i) {
    const auto t0 = Clock::now();
    Fd c = hostile::connect_loopback(port);
    uint8_t b = 1;
    hostile::send_all(c.get(), {&b, 1});
    hostile::recv_exact(c.get(), &b, 1, Clock::now() + 5s);
    us.push_back(usecs(Clock::now() - t0));
  }
  echo.join();
  ::close(lfd);
  return percentile(us, 50);
}

int bench_pairing() {
  InProcNode n;
  const double ref = loopback_round_trip_us();
  constexpr int kRuns = 30;
  std::vector<double> xx, ik;
  for (int i = 0; i < kRuns; ++i) {
    auto me = hs::generate_keypair();
    // Each run a phone at an address of its own: the node takes only a few
    // pairing requests in a row from one address.
    const std::string from = "127.0.1." + std::to_string(1 + i);
    // The node lets go of the previous session just after reporting its end;
    // an attempt that finds it still busy is not counted.
    auto t0 = Clock::now();
    auto h = hostile::initiate_xx(n.port, me, std::nullopt, 20s, 0, from.c_str());
    for (int tries = 0; !h && tries < 200; ++tries) {
      std::this_thread::sleep_for(5ms);
      // The clock starts again with each attempt, so refused attempts and the pauses between them
      // stay out of the sample.
      t0 = Clock::now();
      h = hostile::initiate_xx(n.port, me, std::nullopt, 20s, 0, from.c_str());
    }
    if (!h) return 1;
    Link link(std::move(*h));
    link.send_control(hostile::phone_hello("BenchPhone"));
    n.next<types::PairRequest>();
    xx.push_back(usecs(Clock::now() - t0));
    // The node declines, so nothing is trusted and the next run, with a new key, is again a first
    // pairing.
    n.node->send_cmd(SessCmd(SessCmd::Confirm{false, false}));
    n.next<types::Ended>();
  }
  auto me = hs::generate_keypair();
  {
    // Pairs this key once with trust and ends the session; the IK runs below depend on the node
    // knowing it.
    auto link = pair_phone(n, me);
    end_phone(n, *link);
  }
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    auto h = hostile::initiate_ik(n.port, me, n.key());
    for (int tries = 0; !h && tries < 200; ++tries) {
      std::this_thread::sleep_for(5ms);
      t0 = Clock::now();
      h = hostile::initiate_ik(n.port, me, n.key());
    }
    if (!h) return 1;
    Link link(std::move(*h));
    link.send_control(hostile::phone_hello("BenchPhone"));
    // No PairRequest and no Confirm this time: the trusted phone goes live on its hello alone.
    n.next<types::Live>();
    ik.push_back(usecs(Clock::now() - t0));
    end_phone(n, link);
  }
  const double x50 = percentile(xx, 50), x90 = percentile(xx, 90), i50 = percentile(ik, 50), i90 = percentile(ik, 90);
  std::printf("pairing: reference loopback connect + 1-byte round trip p50 %.0f us\n", ref);
  std::printf("pairing: connect to PairRequest (XX) p50 %.0f us, p90 %.0f us; ratio p50 %.1f\n", x50, x90, x50 / ref);
  std::printf("pairing: IK reconnect to Live        p50 %.0f us, p90 %.0f us; ratio p50 %.1f\n", i50, i90, i50 / ref);
  std::printf("RESULT pairing xx_p90_ms=%.2f ik_p90_ms=%.2f goal<5ms %s\n", x90 / 1000, i90 / 1000,
              (x90 < 5000 && i90 < 5000) ? "met" : "MISSED");
  return 0;
}

// ---- child processes ----

bool read_byte(int fd, uint8_t* b, Clock::time_point deadline) {
  for (;;) {
    // Cut to whole milliseconds, so less than one left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t r = ::read(fd, b, 1);
    if (r == 1) return true;
    // A read of 0 is the end of the pipe; an interrupted or not yet ready read is tried again.
    if (r == 0 || (errno != EINTR && errno != EAGAIN)) return false;
  }
}

// A process with pipes to its stdin and from its stdout. Nothing is ended or reaped by the
// destructor: callers use finish, or wait for the pid themselves.
struct Child {
  pid_t pid = -1;
  Fd in;   // its stdin
  Fd out;  // its stdout
  std::string pid_text() const { return std::to_string(pid); }

  static Child spawn(const std::vector<std::string>& argv, bool quiet = false) {
    int to[2], from[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the copies made by dup2
    // stay open. If the child held the write end of its own stdin, it would never see the end of
    // input that finish relies on.
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child c;
    // posix_spawn does not search PATH, so the first argument must be a path. The pointers in args
    // lead into argv, which outlives the call.
    if (posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
      std::fprintf(stderr, "could not start %s\n", args[0]);
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    c.in = Fd(to[1]);
    c.out = Fd(from[0]);
    return c;
  }

  // One line of its stdout.
  std::optional<std::string> line(Clock::time_point deadline) {
    // Reads byte by byte, so nothing after the newline is swallowed and the next call starts at
    // the next line. A line cut short by the deadline or the end of the pipe is dropped.
    std::string s;
    uint8_t ch = 0;
    while (read_byte(out.get(), &ch, deadline)) {
      if (ch == '\n') return s;
      s.push_back(static_cast<char>(ch));
    }
    return std::nullopt;
  }

  void finish() {
    in.reset();  // end of its stdin: it quits
    // The child gets 300 * 10 ms, about 3 s, to quit by itself before it is killed; in both cases
    // it is reaped.
    for (int i = 0; i < 300; ++i) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The CPU time of all threads of a process, in seconds, from the scheduler's
// nanosecond counters.
double task_cpu_seconds(const std::string& pid) {
  double total = 0;
  std::error_code ec;
  // Sums over the threads that exist now. The time of a thread that has ended is gone, so the
  // difference of two readings holds for threads alive at both.
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "schedstat");
    double ns = 0;
    // The first field of schedstat is the time spent on a CPU. A thread that vanishes before its
    // file is read adds nothing.
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

// `node-child`: a node that accepts and trusts every pairing and drops its
// events, for the CPU figure. Prints "PORT <n>"; quits at the end of stdin.
int node_child() {
  InProcNode n;
  std::printf("PORT %u\n", n.port);
  // stdout is a pipe here and buffered, so without the flush the parent would wait in vain for the
  // port.
  std::fflush(stdout);
  std::atomic<bool> done{false};
  std::thread events([&] {
    while (!done) {
      // The short time-out lets the loop notice done even when no events come.
      auto ev = n.events->recv_for(100ms);
      if (ev && std::holds_alternative<types::PairRequest>(*ev)) n.node->send_cmd(SessCmd(SessCmd::Confirm{true, true}));
    }
  });
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  done = true;
  events.join();
  // _Exit skips the destructors, the temporary data directory's among them.
  std::error_code ec;
  std::filesystem::remove_all(n.dir.path, ec);
  std::_Exit(0);
}

// About 20 Mbit/s (at 1080p60; less in proportion for fewer pixels a second)
// with a key frame every 2 s, made by libx264 from its moving test picture;
// `preset` sets how hard the stream is to decode.
bool encode_h264(const std::filesystem::path& file, int seconds, const std::string& preset, int width = 1920,
                 int height = 1080, int fps = 60) {
  // The bit rate follows the pixels per second: 1280x720 at 30 frames is 0.222 of 1080p60, so
  // 20,000 * 0.222 gives 4,444 kbit/s. Below 500 the floor applies.
  const double share = static_cast<double>(width) * height * fps / (1920.0 * 1080 * 60);
  const int kbit = std::max(500, static_cast<int>(20000 * share));
  const std::string cmd = fmt::format(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size={}x{}:rate={} -t {} "
      "-c:v libx264 -preset {} -tune zerolatency -b:v {}k -maxrate {}k -bufsize {}k -g {} "
      "-pix_fmt yuv420p -f h264 '{}'",
      width, height, fps, seconds, preset, kbit, kbit, kbit / 2, 2 * fps, file.string());
  std::vector<std::string> argv = {"/bin/sh", "-c", cmd};
  // The file name and preset are ours, so the shell sees no outside text.
  Child c = Child::spawn(argv);
  c.in.reset();
  int st = 0;
  ::waitpid(c.pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::optional<std::vector<orbilune_phone::MediaUnit>> make_h264(const std::filesystem::path& dir) {
  const auto file = dir / "stream.h264";
  // Four seconds at 60 frames a second, about 240 access units, which bench_cpu sends round and
  // round.
  if (!encode_h264(file, 4, "ultrafast")) return std::nullopt;
  auto track = orbilune_phone::load_video_file(file, 60.0);
  if (!track || track->units.empty()) return std::nullopt;
  return std::move(track->units);
}

// `make-h264 FILE SECONDS PRESET [WIDTH HEIGHT FPS]`: the stream of the mirror figures.
int make_h264_file(int argc, char** argv) {
  if (argc != 5 && argc != 8) {
    std::fprintf(stderr, "usage: orbilune_bench make-h264 FILE SECONDS PRESET [WIDTH HEIGHT FPS]\n");
    return 2;
  }
  const std::string preset = argv[4];
  // The preset goes into a shell command without quotes, so nothing but lower-case letters may
  // pass: ultrafast does, a word with a space or a quote in it gives 2.
  if (preset.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) return 2;
  // A missing argument takes the fallback; text that is no number reads as 0 and is raised to 2.
  const auto num = [&](int i, int fallback) { return argc > i ? std::clamp(std::atoi(argv[i]), 2, 8192) : fallback; };
  return encode_h264(argv[2], std::max(1, std::atoi(argv[3])), preset, num(5, 1920), num(6, 1080), num(7, 60)) ? 0
                                                                                                             : 1;
}

int bench_cpu(const std::string& self) {
  TempDir tmp;
  auto units = make_h264(tmp.path);
  if (!units) {
    std::printf("RESULT cpu skipped: ffmpeg could not make the H.264 stream\n");
    return 0;
  }
  std::size_t total = 0;
  for (const auto& u : *units) total += u.data.size();
  // Bits per unit times 60 units a second: 240 units of 10,000,000 bytes together make 10,000,000
  // * 8 * 60 / 240 = 20 Mbit/s.
  const double bitrate = static_cast<double>(total) * 8 * 60 / static_cast<double>(units->size());

  // In a process of its own, so that its CPU time does not include the phone's sealing and sending
  // done here.
  Child node = Child::spawn({self, "node-child"}, /*quiet=*/true);
  auto first = node.line(Clock::now() + 20s);
  if (!first || first->rfind("PORT ", 0) != 0) return 1;
  const uint16_t port = static_cast<uint16_t>(std::stoi(first->substr(5)));
  auto me = hs::generate_keypair();
  auto h = hostile::initiate_xx(port, me);
  if (!h) return 1;
  Link link(std::move(*h));
  Drain drain(link);
  link.send_control(hostile::phone_hello("BenchPhone"));
  link.send_control(orbilune_proto::Confirm{true});
  std::this_thread::sleep_for(500ms);  // live by now; the first seconds are warm-up anyway

  // Ten seconds at 60 frames a second, each unit sent as the phone would.
  constexpr int kSeconds = 10;
  std::vector<Bytes> sealed;
  double cpu0 = 0;
  Clock::time_point t0;
  std::size_t sent_bytes = 0;
  auto next = Clock::now();
  for (int i = 0; i < kSeconds * 60 + 60; ++i) {
    // Frames 0 to 59 are warm-up. Both baselines are read right after frame 59, before the wait
    // for frame 60, so the window is about 601 frame periods, or 10.02 s, for 600 counted frames.
    if (i == 60) {
      cpu0 = task_cpu_seconds(node.pid_text());
      t0 = Clock::now();
    }
    const auto& u = (*units)[static_cast<std::size_t>(i) % units->size()];
    std::this_thread::sleep_until(next);
    next += kFramePeriod;
    link.send_message(orbilune_proto::kChannelVideo,
                      orbilune_proto::video_message(static_cast<uint64_t>(i) * 16667, u.key, u.data));
    if (i >= 60) sent_bytes += u.data.size() + 9;
  }
  std::this_thread::sleep_until(next);
  const double wall = secs(Clock::now() - t0);
  const double cpu = task_cpu_seconds(node.pid_text()) - cpu0;

  // Reference: one core opening the same bytes as 65,002-byte records.
  const double open_rate = seal_rate_bytes_per_s();
  // Bytes divided by bytes per second gives CPU seconds: 25 MB at 1,500 MB/s would be 0.017 s. The
  // rate used is that of sealing, measured after the run so that it does not disturb it.
  const double floor_cpu = static_cast<double>(sent_bytes) / open_rate;
  std::printf("cpu: stream %.1f Mbit/s, %zu access units from ffmpeg, %.1f s\n", bitrate / 1e6, units->size(), wall);
  std::printf("cpu: node process %.3f CPU s per wall s (%.2f %% of one core)\n", cpu / wall, 100 * cpu / wall);
  std::printf("cpu: reference: ChaCha20-Poly1305 alone on the same bytes %.3f CPU s per wall s; ratio %.1f\n",
              floor_cpu / wall, cpu / floor_cpu);
  std::printf("RESULT cpu core_share=%.2f%% ratio_vs_crypto=%.1f goal<1%% %s\n", 100 * cpu / wall, cpu / floor_cpu,
              cpu / wall < 0.01 ? "met" : "MISSED");
  link.send_control(orbilune_proto::Stop{"bench"});
  ::shutdown(link.fd(), SHUT_WR);
  node.finish();
  ::shutdown(link.fd(), SHUT_RDWR);
  return 0;
}

// ---- memory ----

// Peak RSS of `pid` while `flood` runs, sampled every 5 ms.
uint64_t peak_rss_kib(const std::string& pid, const std::function<void()>& flood) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak{hostile::status_kib("VmRSS", pid)};
  std::thread sampler([&] {
    while (!done) {
      // Only this thread writes peak once it runs, so reading it and storing the maximum needs no
      // lock.
      peak = std::max<uint64_t>(peak, hostile::status_kib("VmRSS", pid));
      std::this_thread::sleep_for(5ms);
    }
  });
  flood();
  // Sampling goes on for 300 ms after the flood, to catch memory that the node takes while it
  // still works through the input.
  std::this_thread::sleep_for(300ms);
  done = true;
  sampler.join();
  return peak;
}

int bench_memory(const std::string& node_tool) {
  TempDir dir;
  Child node = Child::spawn({node_tool, "--data-dir", dir.path.string(), "--no-mdns", "--listen", "127.0.0.1:0",
                             "--handshake-timeout-ms", "2000", "--pair-timeout-ms", "4000"},
                           /*quiet=*/true);
  uint16_t port = 0;
  // Its stdout must keep flowing, or it would block on its own events.
  for (auto deadline = Clock::now() + 20s; !port;) {
    auto l = node.line(deadline);
    if (!l) return 1;
    // The output is searched as text: the number starts 7 characters on, behind the quoted key and
    // its colon. One deadline of 20 s covers all the lines read until the port is known.
    const auto at = l->find("\"port\":");
    if (l->find("\"Started\"") != std::string::npos && at != std::string::npos) port = static_cast<uint16_t>(std::stoi(l->substr(at + 7)));
  }
  std::atomic<bool> reading{true};
  std::thread out([&] {
    while (reading && node.line(Clock::now() + 1s)) {
    }
  });
  const std::string pid = node.pid_text();
  std::this_thread::sleep_for(1s);
  const uint64_t idle = hostile::status_kib("VmRSS", pid);

  // The floods run one after another against the same process, so a peak includes whatever earlier
  // floods left behind.
  std::vector<std::pair<std::string, uint64_t>> rows;
  rows.emplace_back("500 silent connections", peak_rss_kib(pid, [&] {
                      // The descriptors live in this vector, so the connections stay open until
                      // the lambda returns.
                      std::vector<Fd> c;
                      for (int i = 0; i < 500; ++i) c.push_back(hostile::connect_loopback(port));
                      std::this_thread::sleep_for(1s);
                    }));
  rows.emplace_back("200 slow handshakes", peak_rss_kib(pid, [&] {
                      std::vector<Fd> c;
                      for (int i = 0; i < 200; ++i) c.push_back(hostile::connect_loopback(port));
                      hostile::trickle(c, 4s);
                    }));
  rows.emplace_back("first records on 256 channels", peak_rss_kib(pid, [&] {
                      auto me = hs::generate_keypair();
                      auto h = hostile::initiate_xx(port, me);
                      if (!h) return;
                      Link link(std::move(*h));
                      Bytes rec(2 + orbilune_proto::kChunkSize, 0x3C);
                      // The first byte of a record is its channel, the second its flags. Round one
                      // begins a message on each of the 256 channels and round two continues it,
                      // with no last flag in either, so the node has to hold 256 unfinished
                      // messages or refuse.
                      for (int round = 0; round < 2; ++round) {
                        rec[1] = round == 0 ? orbilune_proto::kFlagFirst : 0;
                        for (int ch = 0; ch < 256; ++ch) {
                          rec[0] = static_cast<uint8_t>(ch);
                          if (!link.send_raw(link.seal_record(rec))) return;
                        }
                      }
                      hostile::wait_closed(link.fd(), Clock::now() + 5s);
                    }));
  rows.emplace_back("message of 16 MiB + 1", peak_rss_kib(pid, [&] {
                      auto me = hs::generate_keypair();
                      auto h = hostile::initiate_xx(port, me);
                      if (!h) return;
                      Link link(std::move(*h));
                      const std::size_t total = orbilune_proto::kMaxMessageSize + 1;
                      Bytes rec(2 + orbilune_proto::kChunkSize, 0xA5);
                      rec[0] = 1;
                      for (std::size_t sent = 0; sent < total;) {
                        const std::size_t chunk = std::min(orbilune_proto::kChunkSize, total - sent);
                        rec.resize(2 + chunk);
                        // Flag 1 marks the first chunk and 2 the last. The total is one byte over
                        // the limit, so the message breaks it only with its final chunk, which may
                        // be shorter than the others.
                        rec[1] = static_cast<uint8_t>((sent == 0 ? 1 : 0) | (sent + chunk == total ? 2 : 0));
                        if (!link.send_raw(link.seal_record(rec))) break;
                        sent += chunk;
                      }
                      hostile::wait_closed(link.fd(), Clock::now() + 5s);
                    }));
  rows.emplace_back("Ping flood, never reading", peak_rss_kib(pid, [&] {
                      auto me = hs::generate_keypair();
                      auto h = hostile::initiate_xx(port, me);
                      if (!h) return;
                      Link link(std::move(*h));
                      link.send_control(hostile::phone_hello());
                      Bytes burst;
                      for (int i = 0; i < 2000; ++i) {
                        auto b = link.seal_message(
                            0, orbilune_proto::encode(orbilune_proto::ControlMsg(orbilune_proto::Ping{7})));
                        burst.insert(burst.end(), b.begin(), b.end());
                      }
                      const auto until = Clock::now() + 5s;
                      while (Clock::now() < until && link.send_raw(burst)) {
                      }
                    }));
  reading = false;
  // The end of its stdin makes the node quit, which closes its stdout and so releases the reading
  // thread before the join.
  node.finish();
  out.join();

  std::printf("memory: headless node idle RSS %.1f MiB\n", idle / 1024.0);
  uint64_t worst = 0;
  for (const auto& [name, kib] : rows) {
    std::printf("memory: %-32s peak RSS %6.1f MiB, ratio to idle %.1f, to 64 MiB %.2f\n", name.c_str(), kib / 1024.0,
                static_cast<double>(kib) / static_cast<double>(idle), kib / 65536.0);
    // The goal is judged by the worst flood; RSS is in KiB, so 65,536 stands for 64 MiB.
    worst = std::max(worst, kib);
  }
  std::printf("RESULT memory idle_mib=%.1f flood_peak_mib=%.1f goal<64MiB %s\n", idle / 1024.0, worst / 1024.0,
              worst < 65536 ? "met" : "MISSED");
  return 0;
}

}  // namespace

// Declared by hand, with no shared header: a changed signature in either file must be changed here
// as well.
int bench_playout();                  // audio_playout.cpp
int bench_playout_load();             // audio_playout.cpp
int mirror_phone(int argc, char** argv);  // mirror_phone.cpp

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string what = argc > 1 ? argv[1] : "";
  // These three commands are dispatched before the logger is set up and print their own output.
  if (what == "node-child") return node_child();
  if (what == "mirror-phone") return mirror_phone(argc, argv);
  if (what == "make-h264") return make_h264_file(argc, argv);
  orbilune_log::init("warn", orbilune_log::Style::never);
  // bench_cpu starts this same program again as node-child and needs its real path, since argv[0]
  // may be a bare name.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (what == "throughput") return bench_throughput();
  if (what == "latency") return bench_latency();
  if (what == "pairing") return bench_pairing();
  if (what == "cpu") return bench_cpu(self);
  if (what == "playout") return bench_playout();
  if (what == "playout_load") return bench_playout_load();
  if (what == "memory") {
    if (argc < 3) {
      std::fprintf(stderr, "usage: orbilune_bench memory PATH-TO-orbilune-node\n");
      return 2;
    }
    return bench_memory(argv[2]);
  }
  std::fprintf(stderr, "usage: orbilune_bench throughput|latency|pairing|cpu|playout|playout_load|memory NODE-TOOL\n");
  return 2;
}
