// Socket address texts and the choice of the address a phone is told.
#include "orbilune_core/address.hpp"

#include <gtest/gtest.h>

namespace {

using orbilune_core::choose_local_ipv4;
using orbilune_core::HostPort;
using orbilune_core::InterfaceAddr;
using orbilune_core::split_host_port;

// Packs four octets into one number, first octet highest: ip(10, 77, 98, 1) is 0x0A4D6201. Each
// argument must stay within 0 to 255, since a larger one would spill into the octet to its left.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// A fault in the host part or the brackets gives one error text, a fault in the port the other. An
// IPv6 host needs brackets, so "::1:80" is refused. Port 0 passes, but a sign, a value above 65535
// or six digits do not, even where "000080" would come to 80.
TEST(Address, SplitHostPort) {
  struct Case {
    std::string text;
    std::optional<HostPort> want;
    std::string error;
  } cases[] = {
      {"127.0.0.1:5000", HostPort{"127.0.0.1", 5000}, ""},
      {"[fe80::1]:5000", HostPort{"fe80::1", 5000}, ""},
      {"phone.local:0", HostPort{"phone.local", 0}, ""},
      {"10.0.0.2:65535", HostPort{"10.0.0.2", 65535}, ""},
      {"::1:80", std::nullopt, "invalid socket address"},
      {"[::1", std::nullopt, "invalid socket address"},
      {"[::1]80", std::nullopt, "invalid socket address"},
      {"[::1]", std::nullopt, "invalid socket address"},
      {"nonsense", std::nullopt, "invalid socket address"},
      {":5000", std::nullopt, "invalid socket address"},
      {"[]:5000", std::nullopt, "invalid socket address"},
      {"127.0.0.1:", std::nullopt, "invalid port value"},
      {"127.0.0.1:99999", std::nullopt, "invalid port value"},
      {"127.0.0.1:+80", std::nullopt, "invalid port value"},
      {"127.0.0.1:8o", std::nullopt, "invalid port value"},
      {"127.0.0.1:000080", std::nullopt, "invalid port value"},
  };
  for (const auto& c : cases) {
    auto got = split_host_port(c.text);
    if (c.want) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

TEST(Address, LocalIpv4Choice) {
  const InterfaceAddr lo{ip(127, 0, 0, 1), true, true};
  const InterfaceAddr lan{ip(10, 77, 98, 1), true, false};
  // Shares its address with home and differs only in the first flag, so the result shows whether
  // that flag was honoured.
  const InterfaceAddr lan_down{ip(192, 168, 1, 5), false, false};
  const InterfaceAddr home{ip(192, 168, 1, 5), true, false};
  const InterfaceAddr pub{ip(203, 0, 113, 7), true, false};
  const InterfaceAddr link_local{ip(169, 254, 3, 4), true, false};
  struct Case {
    const char* what;
    std::optional<uint32_t> routed;
    std::vector<InterfaceAddr> interfaces;
    std::string want;
  } cases[] = {
      {"the route's source wins", ip(192, 168, 1, 5), {lo, lan}, "192.168.1.5"},
      {"no route: the LAN interface", std::nullopt, {lo, lan}, "10.77.98.1"},
      {"unspecified source: the LAN interface", 0u, {lo, lan}, "10.77.98.1"},
      {"a loopback route: the LAN interface", ip(127, 0, 0, 1), {lo, lan}, "10.77.98.1"},
      {"private before public", std::nullopt, {lo, pub, home}, "192.168.1.5"},
      {"public before link-local", std::nullopt, {link_local, pub}, "203.0.113.7"},
      {"link-local before loopback", std::nullopt, {lo, link_local}, "169.254.3.4"},
      {"an interface that is down is passed over", std::nullopt, {lan_down, pub}, "203.0.113.7"},
      {"the first of equal rank", std::nullopt, {lo, lan, home}, "10.77.98.1"},
      {"loopback only when nothing else", std::nullopt, {lo, lan_down}, "127.0.0.1"},
      {"nothing at all", std::nullopt, {}, "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_local_ipv4(c.routed, c.interfaces), c.want) << c.what;
}

}  // namespace
