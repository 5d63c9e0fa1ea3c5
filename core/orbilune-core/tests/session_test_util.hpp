// Test rig of the session: a loopback TCP pair, a blocking test peer that
// speaks the transport records with its own reader and writer, and a fake
// node host that records what the session reports.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orbilune_core/session/session.hpp"
#include "orbilune_core/session/transport.hpp"
#include "orbilune_proto/control.hpp"
#include "orbilune_proto/framing.hpp"

namespace session_test {

using namespace std::chrono_literals;
using orbilune_core::handshake::Key32;
using orbilune_core::session::Incoming;
using orbilune_core::session::RecordReader;
using orbilune_core::session::RecordWriter;
using orbilune_core::session::Transport;
using orbilune_proto::ControlMsg;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

inline Key32 random_key() {
  Key32 k{};
  EXPECT_EQ(RAND_bytes(k.data(), static_cast<int>(k.size())), 1);
  return k;
}

// Two ends of one transport: what we seal the peer opens, and back.
struct KeyPair {
  Key32 a = random_key();  // our sending direction
  Key32 b = random_key();  // the peer's sending direction
  Transport ours() const { return Transport(a, b); }
  Transport peers() const { return Transport(b, a); }
};

// A connected loopback pair; `ours` on `ctx`, `peer` on a context of its own
// that is never run (the peer uses the socket blocking, through its fd).
struct Loopback {
  Loopback(asio::io_context& ctx) : ours(ctx), peer(peer_ctx) {
    tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acc.local_endpoint());
    acc.accept(ours);
    ours.set_option(tcp::no_delay(true));
    peer.set_option(tcp::no_delay(true));
  }
  asio::io_context peer_ctx;
  tcp::socket ours;
  tcp::socket peer;
};

// Reads exactly n bytes before `deadline`. False on end of stream, error or time-out.
inline bool read_exact(int fd, uint8_t* p, std::size_t n, Clock::time_point deadline, bool* eof = nullptr) {
  std::size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int pr = ::poll(&pfd, 1, static_cast<int>(left));
    if (pr <= 0) continue;
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r == 0) {
      if (eof) *eof = true;
      return false;
    }
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (eof) *eof = true;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

inline void write_all(int fd, const uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    ASSERT_GT(r, 0) << "peer write failed: " << strerror(errno);
    done += static_cast<std::size_t>(r);
  }
}

// The far side of the connection, built from the same records and transport.
class Peer {
 public:
  Peer(tcp::socket& socket, Transport transport)
      : fd_(socket.native_handle()),
        transport_(std::make_shared<const Transport>(std::move(transport))),
        writer_(transport_),
        reader_(transport_) {}

  int fd() const { return fd_; }
  RecordWriter& writer() { return writer_; }

  void send_message(uint8_t channel, std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(writer_.append_message(channel, data, out));
    write_all(fd_, out.data(), out.size());
  }
  void send_control(const ControlMsg& msg) { send_message(0, orbilune_proto::encode(msg)); }
  void write_raw(std::span<const uint8_t> bytes) { write_all(fd_, bytes.data(), bytes.size()); }
  // One sealed transport record of `record` (with its length), not written.
  std::vector<uint8_t> seal(std::span<const uint8_t> record) {
    std::vector<uint8_t> out(record.size() + 18);
    auto n = writer_.seal_record(record, out);
    EXPECT_TRUE(n);
    return out;
  }

  // The next transport record's ciphertext (without its length).
  std::optional<std::vector<uint8_t>> read_record(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    uint8_t head[2];
    if (!read_exact(fd_, head, 2, deadline, &eof_)) return std::nullopt;
    std::vector<uint8_t> ct((std::size_t{head[0]} << 8) | head[1]);
    if (!read_exact(fd_, ct.data(), ct.size(), deadline, &eof_)) return std::nullopt;
    return ct;
  }

  // The next whole message.
  std::optional<Incoming::Message> read_message(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto ct = read_record(left);
      if (!ct) return std::nullopt;
      auto r = reader_.open(*ct);
      EXPECT_TRUE(r) << (r ? "" : r.error());
      if (!r) return std::nullopt;
      if (r->has_value()) return std::move(**r);
    }
  }

  // The next control message; Ping and Pong are answered or skipped unless asked for.
  std::optional<ControlMsg> read_control(std::chrono::milliseconds timeout = 5s, bool keep_heartbeat = false) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = read_message(left);
      if (!m) return std::nullopt;
      if (m->channel != 0) continue;
      auto msg = orbilune_proto::decode_control_msg(m->data);
      EXPECT_TRUE(msg);
      if (!msg) return std::nullopt;
      if (!keep_heartbeat && (std::holds_alternative<orbilune_proto::Ping>(*msg) ||
                              std::holds_alternative<orbilune_proto::Pong>(*msg))) {
        continue;
      }
      return std::move(*msg);
    }
  }

  // Reads (and drops) until the other side half-closes; false on time-out.
  bool wait_eof(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    uint8_t buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) return true;
    }
  }

  bool saw_eof() const { return eof_; }

 private:
  int fd_;
  std::shared_ptr<const Transport> transport_;
  RecordWriter writer_;
  RecordReader reader_;
  bool eof_ = false;
};

// Bytes readable on a socket right now.
inline int readable(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

// Polls `cond` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

}  // namespace session_test
