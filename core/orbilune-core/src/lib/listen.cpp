/*
 * Turns an address text, an environment value or a remembered port into a listening socket.
 * bind_listener chooses the source, and each path ends in bind_sockaddr, which makes the socket
 * calls. A ListenSocket owns the descriptor from its creation on, so every early error return also
 * closes it. Failed system calls come back as text.
 */
#include "listen.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <orbilune_base/file_write.hpp>
#include <orbilune_base/text.hpp>

#include "orbilune_base/log.hpp"
#include "orbilune_core/address.hpp"
#include "orbilune_core/node.hpp"

namespace orbilune_core {

namespace {

using orbilune_base::Expected;
using orbilune_base::unexpected;

std::string errno_text(int err) { return std::system_category().message(err); }

Expected<ListenSocket, std::string> bind_sockaddr(const sockaddr* sa, socklen_t len) {
  ListenSocket s(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return unexpected(errno_text(errno));
  // A restart can bind its old port again while connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The error text is built before s is destroyed, so closing the descriptor cannot change errno
  // first.
  if (::bind(s.fd(), sa, len) != 0) return unexpected(errno_text(errno));
  if (::listen(s.fd(), 128) != 0) return unexpected(errno_text(errno));
  return s;
}

Expected<ListenSocket, std::string> bind_any_v4(uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  return bind_sockaddr(reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
}

// A missing file and an unreadable number give the same empty result, which bind_listener takes as
// no remembered port.
std::optional<uint16_t> read_port_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return parse_port_number(orbilune_base::trim(text.str()));
}

void write_port_file(const std::filesystem::path& path, uint16_t port) {
  // A failure is not reported: the next start just picks again.
  (void)orbilune_base::write_file(path, fmt::format("{}", port), {.mode = 0666});
}

}  // namespace

// Accepts one leading plus sign; an empty text or a lone "+" is refused. "0" is valid and makes
// bind let the system choose.
std::optional<uint16_t> parse_port_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked at each digit, so value is at most 65535 before the next step and 655359 after it,
    // and long input cannot overflow. "65536" fails at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

ListenSocket& ListenSocket::operator=(ListenSocket&& o) noexcept {
  if (this != &o) {
    // The old descriptor has to be closed before it is overwritten; release leaves o at -1, so its
    // destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

ListenSocket::~ListenSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<ListenSocket, std::string> bind_address_text(const std::string& address) {
  auto parts = split_host_port(address);
  if (!parts) return unexpected(std::move(parts.error()));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no service name has to be looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(parts->host.c_str(), std::to_string(parts->port).c_str(), &hints, &list);
  // EAI_SYSTEM means that the actual reason is in errno; other codes have their own texts.
  if (rc != 0) return unexpected(std::string(rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc)));
  std::optional<std::string> last_error;
  std::optional<ListenSocket> bound;
  // Stops at the first address that binds. Earlier failures then no longer matter, and if none
  // binds the latest one is reported.
  for (addrinfo* ai = list; ai && !bound; ai = ai->ai_next) {
    auto s = bind_sockaddr(ai->ai_addr, ai->ai_addrlen);
    if (s) {
      bound.emplace(std::move(*s));
    } else {
      last_error = s.error();
    }
  }
  ::freeaddrinfo(list);
  if (bound) return std::move(*bound);
  return unexpected(last_error.value_or("could not resolve to any address"));
}

Expected<uint16_t, std::string> bound_port(int fd) {
  // sockaddr_storage has room for either family, and ss_family tells which cast is valid.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return unexpected(errno_text(errno));
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return unexpected(std::string("not an internet socket"));
}

Expected<ListenSocket, std::string> bind_listener(const std::optional<std::string>& listen, const char* port_env,
                                                  const std::filesystem::path& port_file) {
  // An explicit address has no fallback: its error is returned, and the port file is neither read
  // nor written.
  if (listen) return bind_address_text(*listen);
  // A value that does not parse falls through to the port file, while a valid port that cannot be
  // bound is an error.
  if (port_env) {
    if (auto port = parse_port_number(port_env)) {
      auto s = bind_any_v4(*port);
      // "Address already in use" alone does not say which port was asked for.
      if (!s) return unexpected(fmt::format("port {}: {}", *port, s.error()));
      return s;
    }
  }
  std::optional<ListenSocket> bound;
  const auto remembered = read_port_file(port_file);
  if (remembered) {
    if (auto s = bind_any_v4(*remembered)) bound.emplace(std::move(*s));  // a taken port falls through
  }
  if (!bound) {
    auto s = bind_any_v4(0);
    if (!s) return unexpected(std::move(s.error()));
    bound.emplace(std::move(*s));
  }
  // After binding port 0 only the socket knows the real port, so it is read back before it is
  // compared and stored.
  const auto port = bound_port(bound->fd());
  // Phones that knew the old port have to find the new one: say why it moved.
  if (remembered && *remembered != 0 && port && *port != *remembered)
    orbilune_log::get("orbilune_core")
        .warn(fmt::format("remembered port {} is taken; listening on port {} instead", *remembered, *port),
              {{"port", *port}});
  if (port) write_port_file(port_file, *port);
  return std::move(*bound);
}

}  // namespace orbilune_core
