// Socket addresses as text and the computer's own address on the local
// network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbilune_base/expected.hpp"

namespace orbilune_core {

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// "host:port" or "[v6]:port" (a bare IPv6 host is refused: its last colon
// could be part of it). The host must not be empty; the port is 1 to 5
// digits, at most 65535. Errors: "invalid socket address" for the shape,
// "invalid port value" for the port.
orbilune_base::Expected<HostPort, std::string> split_host_port(std::string_view text);

// One IPv4 address of a network interface, as getifaddrs lists it.
struct InterfaceAddr {
  uint32_t addr = 0;  // host byte order
  bool up = false;
  bool loopback = false;
};

// The address a phone can reach this computer at: the source address of the
// route to a LAN-wide address when that is a real one; else the first
// interface that is up and not loopback, private ranges first, then other
// addresses, link-local last; "127.0.0.1" when there is nothing else.
std::string choose_local_ipv4(std::optional<uint32_t> routed, const std::vector<InterfaceAddr>& interfaces);

// choose_local_ipv4 over this computer's route and interfaces; sends nothing.
std::string local_ipv4();

}  // namespace orbilune_core
