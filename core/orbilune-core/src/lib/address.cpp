/*
 * Splits "host:port" text and picks the IPv4 address under which this machine is most likely
 * reachable on its LAN. local_ipv4 gathers the kernel's routed source address and the interface
 * list, and choose_local_ipv4 decides between them, falling back to 127.0.0.1. Addresses travel
 * between these steps as host-order integers, so that range tests are plain shifts; dotted turns
 * them back to network order for printing.
 */
#include "orbilune_core/address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orbilune_core {

namespace {

using orbilune_base::Expected;
using orbilune_base::unexpected;

bool in_net(uint32_t a, uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); }

bool is_loopback(uint32_t a) { return in_net(a, 0x7f000000u, 8); }

// Lower is better: private LAN ranges, then anything else, link-local last.
int rank(uint32_t a) {
  if (in_net(a, 0x0a000000u, 8) || in_net(a, 0xac100000u, 12) || in_net(a, 0xc0a80000u, 16)) return 0;
  if (in_net(a, 0xa9fe0000u, 16)) return 2;
  return 1;
}

std::string dotted(uint32_t a) {
  in_addr in{};
  in.s_addr = htonl(a);
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &in, text, sizeof text)) return "127.0.0.1";
  return text;
}

// The source address the kernel would use towards the LAN-wide broadcast
// address: a UDP connect picks the route without sending anything.
std::optional<uint32_t> routed_source() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<uint32_t> out;
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(9);
  far.sin_addr.s_addr = htonl(0x0affffffu);  // 10.255.255.255
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // getsockname has the chosen source address only after connect has bound the socket to a route;
  // if either call fails, the result stays empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&far), sizeof far) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    out = ntohl(local.sin_addr.s_addr);
  ::close(fd);
  return out;
}

std::vector<InterfaceAddr> interface_addrs() {
  std::vector<InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddr a;
    a.addr = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

Expected<HostPort, std::string> split_host_port(std::string_view text) {
  const auto bad_form = [] { return unexpected(std::string("invalid socket address")); };
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // "[::1]:80" has its bracket at 4, giving host "::1" and port "80".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad_form();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad_form();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // More than one colon means an IPv6 address without brackets, where the port cannot be told
    // from the last group.
    if (host.find(':') != std::string_view::npos) return bad_form();
  }
  if (host.empty()) return bad_form();
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  // Port 0 passes.
  if (port.empty() || port.size() > 5) return unexpected(std::string("invalid port value"));
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return unexpected(std::string("invalid port value"));
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return unexpected(std::string("invalid port value"));
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

std::string choose_local_ipv4(std::optional<uint32_t> routed, const std::vector<InterfaceAddr>& interfaces) {
  // Without a route the socket may report the unspecified address, and a
  // route through loopback is no use to a phone.
  if (routed && *routed != 0 && !is_loopback(*routed)) return dotted(*routed);
  const InterfaceAddr* best = nullptr;
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback || i.addr == 0 || is_loopback(i.addr)) continue;
    // Strictly lower, so the first listed interface wins among equals.
    if (!best || rank(i.addr) < rank(best->addr)) best = &i;
  }
  return best ? dotted(best->addr) : "127.0.0.1";
}

std::string local_ipv4() { return choose_local_ipv4(routed_source(), interface_addrs()); }

}  // namespace orbilune_core
