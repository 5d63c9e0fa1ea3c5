// A phone that speaks the link with blocking sockets, step by step, so that
// it can also misbehave: stop after any handshake step, forge records, replay
// them, or never read. Shared by the hostile-peer tests and the benchmarks,
// so it depends on nothing but the node library (no gtest).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "orbilune_core/handshake.hpp"
#include "orbilune_core/handshake/noise.hpp"
#include "orbilune_core/session/transport.hpp"
#include "orbilune_proto/control.hpp"
#include "orbilune_proto/framing.hpp"

namespace hostile {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace hs = orbilune_core::handshake;
namespace session = orbilune_core::session;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A connected socket to 127.0.0.1:port with TCP_NODELAY, or an invalid Fd.
// A receive buffer of `rcvbuf` bytes is set before connecting, so that the
// window offered from the start matches it.
// `from`, when given, is the loopback source address (the node bounds
// handshakes per address).
inline Fd connect_loopback(uint16_t port, int rcvbuf = 0, const char* from = nullptr) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  if (rcvbuf > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return Fd();
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return Fd();
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool send_all(int fd, std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// Exactly n bytes before the deadline; false on end of stream, error or time-out.
inline bool recv_exact(int fd, uint8_t* p, std::size_t n, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// True when the other side closed (or reset) the connection before the deadline;
// whatever it sends meanwhile is dropped.
inline bool wait_closed(int fd, Clock::time_point deadline) {
  uint8_t buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0) return true;
    if (r < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

// One handshake frame; the callers never frame more than 65,535 bytes.
inline Bytes frame(std::span<const uint8_t> payload) { return *orbilune_proto::frame_u16(payload); }

inline std::optional<Bytes> read_frame(int fd, Clock::time_point deadline) {
  uint8_t head[2];
  if (!recv_exact(fd, head, 2, deadline)) return std::nullopt;
  Bytes body((std::size_t{head[0]} << 8) | head[1]);
  if (!body.empty() && !recv_exact(fd, body.data(), body.size(), deadline)) return std::nullopt;
  return body;
}

// How far an initiator goes before it hangs up (for peers that vanish mid-way).
enum class Step { Connect, Mode, Answer, Message1, Message2, Message3 };

struct Handshaken {
  Fd fd;
  std::shared_ptr<const hs::StatelessTransport> transport;
  std::optional<std::string> sas;
};

// The XX initiator. With `stop_after`, returns nothing once that step is done
// (the connection is closed by the caller when `fd` goes).
inline std::optional<Handshaken> initiate_xx(uint16_t port, const hs::Keypair& me,
                                             std::optional<Step> stop_after = std::nullopt,
                                             std::chrono::milliseconds limit = std::chrono::seconds(20),
                                             int rcvbuf = 0, const char* from = nullptr) {
  const auto deadline = Clock::now() + limit;
  Fd fd = connect_loopback(port, rcvbuf, from);
  if (!fd.valid() || stop_after == Step::Connect) return std::nullopt;
  const uint8_t mode = hs::kModeXx;
  if (!send_all(fd.get(), {&mode, 1}) || stop_after == Step::Mode) return std::nullopt;
  uint8_t answer = 0xFF;
  if (!recv_exact(fd.get(), &answer, 1, deadline) || answer != hs::kAnswerGoOn || stop_after == Step::Answer)
    return std::nullopt;
  auto state = hs::HandshakeState::initiator(hs::Pattern::XX, me, hs::kPrologue);
  auto m1 = state.write_message({});
  if (!m1 || !send_all(fd.get(), frame(*m1)) || stop_after == Step::Message1) return std::nullopt;
  auto m2 = read_frame(fd.get(), deadline);
  if (!m2 || !state.read_message(*m2) || stop_after == Step::Message2) return std::nullopt;
  auto m3 = state.write_message({});
  if (!m3 || !send_all(fd.get(), frame(*m3)) || stop_after == Step::Message3) return std::nullopt;
  auto t = state.into_stateless_transport();
  if (!t) return std::nullopt;
  return Handshaken{std::move(fd), std::make_shared<const hs::StatelessTransport>(std::move(*t)),
                    hs::sas_from_hash(state.handshake_hash())};
}

// The IK initiator of a phone that the node trusts.
inline std::optional<Handshaken> initiate_ik(uint16_t port, const hs::Keypair& me, const hs::Key32& node_key,
                                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = Clock::now() + limit;
  Fd fd = connect_loopback(port);
  if (!fd.valid()) return std::nullopt;
  auto state = hs::HandshakeState::initiator(hs::Pattern::IK, me, hs::kPrologue, node_key);
  auto m1 = state.write_message({});
  if (!m1) return std::nullopt;
  Bytes first{hs::kModeIk};
  const Bytes framed = frame(*m1);
  first.insert(first.end(), framed.begin(), framed.end());
  if (!send_all(fd.get(), first)) return std::nullopt;
  uint8_t answer = 0xFF;
  if (!recv_exact(fd.get(), &answer, 1, deadline) || answer != hs::kAnswerGoOn) return std::nullopt;
  auto m2 = read_frame(fd.get(), deadline);
  if (!m2 || !state.read_message(*m2)) return std::nullopt;
  auto t = state.into_stateless_transport();
  if (!t) return std::nullopt;
  return Handshaken{std::move(fd), std::make_shared<const hs::StatelessTransport>(std::move(*t)), std::nullopt};
}

// The transport records of one connection, in both directions.
class Link {
 public:
  explicit Link(Handshaken h)
      : fd_(std::move(h.fd)), transport_(h.transport), writer_(transport_), reader_(transport_), sas_(h.sas) {}

  int fd() const { return fd_.get(); }
  const std::optional<std::string>& sas() const { return sas_; }
  session::RecordWriter& writer() { return writer_; }
  void close() { fd_.reset(); }

  // The transport records of one message, sealed but not written.
  Bytes seal_message(uint8_t channel, std::span<const uint8_t> data) {
    Bytes out;
    (void)writer_.append_message(channel, data, out);
    return out;
  }
  // One channel record as it stands (flags and all), sealed as one transport record.
  Bytes seal_record(std::span<const uint8_t> record) {
    Bytes out(record.size() + 18);
    auto n = writer_.seal_record(record, out);
    out.resize(n ? *n : 0);
    return out;
  }
  // Sealed in place into a buffer kept from one message to the next, so that
  // a sender in a benchmark costs little more than the sealing itself.
  bool send_message(uint8_t channel, std::span<const uint8_t> data) {
    const std::size_t need = session::RecordWriter::sealed_size(data.size());
    if (send_buf_.size() < need) send_buf_.resize(need);
    auto n = writer_.seal_message(channel, data, send_buf_);
    return n && send_all(fd(), std::span<const uint8_t>(send_buf_.data(), *n));
  }
  bool send_control(const orbilune_proto::ControlMsg& msg) {
    return send_message(orbilune_proto::kChannelControl, orbilune_proto::encode(msg));
  }
  bool send_raw(std::span<const uint8_t> bytes) { return send_all(fd(), bytes); }

  // The next whole message; nothing on close, error, bad record or time-out.
  std::optional<session::Incoming::Message> read_message(Clock::time_point deadline) {
    for (;;) {
      auto ct = read_frame(fd(), deadline);
      if (!ct) return std::nullopt;
      auto r = reader_.open(*ct);
      if (!r) return std::nullopt;
      if (r->has_value()) return std::move(**r);
    }
  }
  // The next control message other than Ping and Pong.
  std::optional<orbilune_proto::ControlMsg> read_control(Clock::time_point deadline) {
    for (;;) {
      auto m = read_message(deadline);
      if (!m) return std::nullopt;
      if (m->channel != orbilune_proto::kChannelControl) continue;
      auto msg = orbilune_proto::decode_control_msg(m->data);
      if (!msg) return std::nullopt;
      if (std::holds_alternative<orbilune_proto::Ping>(*msg) || std::holds_alternative<orbilune_proto::Pong>(*msg))
        continue;
      return std::move(*msg);
    }
  }

 private:
  Fd fd_;
  std::shared_ptr<const hs::StatelessTransport> transport_;
  session::RecordWriter writer_;
  session::RecordReader reader_;
  std::optional<std::string> sas_;
  Bytes send_buf_;
};

// Sends one byte a second of a proper XX opening on every connection until
// the node closes it; returns how many the node closed within `limit`.
inline std::size_t trickle(std::vector<Fd>& conns, std::chrono::milliseconds limit) {
  const auto kp = hs::generate_keypair();
  auto st = hs::HandshakeState::initiator(hs::Pattern::XX, kp, hs::kPrologue);
  Bytes opening{hs::kModeXx};
  const Bytes m1 = frame(*st.write_message({}));
  opening.insert(opening.end(), m1.begin(), m1.end());

  std::vector<bool> done(conns.size(), false);
  std::size_t closed = 0;
  const auto deadline = Clock::now() + limit;
  for (std::size_t step = 0; step < opening.size() && closed < conns.size() && Clock::now() < deadline; ++step) {
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (done[i]) continue;
      uint8_t peek[64];
      const ssize_t r = ::recv(conns[i].get(), peek, sizeof peek, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN) ||
          !send_all(conns[i].get(), std::span<const uint8_t>(&opening[step], 1))) {
        done[i] = true;
        ++closed;
      }
    }
    const auto next = Clock::now() + 1s;
    while (Clock::now() < next && closed < conns.size()) std::this_thread::sleep_for(50ms);
  }
  for (std::size_t i = 0; i < conns.size(); ++i)
    if (!done[i] && wait_closed(conns[i].get(), deadline)) ++closed;
  return closed;
}

inline orbilune_proto::Hello phone_hello(std::string name = "Hostile") {
  return orbilune_proto::Hello{1, "0.1.0", "android", "Sim", std::move(name), {}, std::nullopt};
}

// ---- the node process as /proc shows it ----

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when missing.
inline uint64_t status_kib(const std::string& field, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

inline std::size_t open_fds(const std::string& pid = "self") {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// User plus system CPU seconds of a process so far.
inline double cpu_seconds(const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  std::vector<std::string> f;
  std::size_t pos = close + 2;
  while (pos < all.size()) {
    const auto sp = all.find(' ', pos);
    f.push_back(all.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  if (f.size() < 13) return 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / tick;
}

}  // namespace hostile
