// Helpers for the node's loopback tests: temporary data directories, event
// waits with generous deadlines, raw sockets on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "orbilune_core/node.hpp"
#include "orbilune_core/shared.hpp"

namespace node_test {

using namespace std::chrono_literals;
using orbilune_core::types::Event;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orbilune-node-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Sets or clears an environment variable for one scope.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvVar() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

inline orbilune_core::LocalDevice device(const TempDir& dir, std::string name, std::string os = "linux") {
  orbilune_core::LocalDevice d;
  d.name = std::move(name);
  d.os = std::move(os);
  d.model = "TestBox";
  d.data_dir = dir.path;
  return d;
}

// Loopback only and no DNS-SD: the defaults otherwise.
inline orbilune_core::NodeConfig loopback_config() {
  orbilune_core::NodeConfig c;
  c.listen = "127.0.0.1:0";
  c.mdns = false;
  return c;
}

// The next event other than round-trip times, within `limit`.
inline std::optional<Event> next_event(orbilune_core::Receiver<Event>& rx, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto ev = rx.recv_for(left);
    if (!ev) return std::nullopt;
    if (!std::holds_alternative<orbilune_core::types::Rtt>(*ev)) return ev;
  }
}

template <class T>
T expect_event(orbilune_core::Receiver<Event>& rx, std::chrono::milliseconds limit = 15s) {
  auto ev = next_event(rx, limit);
  if (!ev) {
    ADD_FAILURE() << "no event within " << limit.count() << " ms";
    return T{};
  }
  if (!std::holds_alternative<T>(*ev)) {
    ADD_FAILURE() << "unexpected event " << orbilune_core::event_log_form(*ev);
    return T{};
  }
  return std::get<T>(std::move(*ev));
}

// No event other than Rtt within `quiet`.
inline void expect_quiet(orbilune_core::Receiver<Event>& rx, std::chrono::milliseconds quiet) {
  auto ev = next_event(rx, quiet);
  if (ev) ADD_FAILURE() << "unexpected event " << orbilune_core::event_log_form(*ev);
}

// Polls `pred` until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits until nothing holds the node's session slot: a dial or session reports
// its end before its task lets go of the slot.
inline bool slot_becomes_free(const orbilune_core::Node& node, std::chrono::milliseconds limit = 10s) {
  return eventually(
      [&] {
        auto claim = node.shared()->try_claim();
        if (claim) node.shared()->release(claim->id);
        return claim.has_value();
      },
      limit);
}

// A TCP socket listening on 127.0.0.1 (port 0: the system's choice), or on
// 0.0.0.0 when `any` is set.
struct RawListener {
  int fd = -1;
  uint16_t port = 0;
  explicit RawListener(uint16_t want = 0, bool any = false) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(want);
    sin.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    port = ntohs(sin.sin_port);
  }
  ~RawListener() {
    if (fd >= 0) ::close(fd);
  }
};

// A port that nothing listens on (bound once, then closed), free on every
// address: the node binds 0.0.0.0, and a port free on 127.0.0.1 alone may be
// held on 127.0.0.2 by another test's client.
inline uint16_t free_port() {
  RawListener l(0, true);
  return l.port;
}

// A blocking client socket connected to 127.0.0.1:port, with a receive timeout.
inline int connect_loopback(uint16_t port, std::chrono::milliseconds recv_timeout = 15s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{};
  tv.tv_sec = recv_timeout.count() / 1000;
  tv.tv_usec = (recv_timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace node_test
