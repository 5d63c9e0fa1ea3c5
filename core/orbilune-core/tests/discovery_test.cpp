/*
 * Checks how a service is described for mDNS, how one address is picked from a resolved peer, and
 * how a Discovery object remembers peers and reports failures. The choice tests feed hand-built
 * ResolvedService values to choose_peer, while the later ones pass the same values to on_resolved
 * and read them back with lookup. Most of the Discovery objects are made without a responder, so
 * no network is needed, and log lines caught by a CaptureSink show what happened inside.
 */
#include "orbilune_core/discovery.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "orbilune_base/log.hpp"

namespace {

using namespace orbilune_core::discovery;
using asio::ip::make_address;

// A dot separates labels in a DNS name, so "My.Mac" would read as two labels in the instance name.
// The TXT entry "n" carries the name unchanged.
TEST(DiscoveryService, NameDotsBecomeSpacesButTxtKeepsThem) {
  const ServiceSpec s = make_service("My.Mac", "abcdefgh2345", "linux", 5000);
  EXPECT_EQ(s.instance, "My Mac");
  EXPECT_EQ(s.host, "orbilune-abcdefgh2345.local.");
  EXPECT_EQ(s.full_name(), "My Mac._orbilune._tcp.local.");
  EXPECT_EQ(s.port, 5000);
  const TxtRecord want{{"v", "1"}, {"id", "abcdefgh2345"}, {"n", "My.Mac"}, {"os", "linux"}, {"cap", "a11y"}};
  EXPECT_EQ(s.txt, want);
}

// Without an id the "id" key is left out altogether, which choose_peer treats differently from a
// key that has no value. The address texts must parse, as make_address throws otherwise.
ResolvedService svc(std::optional<std::string> id, std::vector<std::string> addrs, uint16_t port = 7000) {
  ResolvedService s;
  s.txt.emplace_back("v", "1");
  if (id) s.txt.emplace_back("id", *id);
  for (const auto& a : addrs) s.addresses.push_back(make_address(a));
  s.port = port;
  return s;
}

TEST(DiscoveryChoice, AddressOrderTable) {
  struct Case {
    std::vector<std::string> addrs;
    std::string want;
  } cases[] = {
      {{"127.0.0.1", "fe80::1", "192.168.1.20"}, "192.168.1.20:7000"},
      {{"::1", "fe80::1"}, "[fe80::1]:7000"},
      {{"127.0.0.5"}, "127.0.0.5:7000"},
      {{"::1", "127.0.0.1"}, "127.0.0.1:7000"},
      {{"fe80::2", "fe80::1"}, "[fe80::2]:7000"},  // equal keys keep the responder's order
      {{"10.0.0.2", "10.0.0.1"}, "10.0.0.2:7000"},
      {{"2001:db8::1", "::1", "127.0.0.1"}, "127.0.0.1:7000"},
  };
  for (const auto& c : cases) {
    auto got = choose_peer("self00000000", svc("phone0000001", c.addrs));
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(got->first, "phone0000001");
    EXPECT_EQ(endpoint_text(got->second), c.want);
  }
}

TEST(DiscoveryChoice, SkippedAndOddResults) {
  EXPECT_FALSE(choose_peer("self00000000", svc(std::nullopt, {"10.0.0.1"})));     // no id
  EXPECT_FALSE(choose_peer("self00000000", svc("self00000000", {"10.0.0.1"})));   // our own advertisement
  EXPECT_FALSE(choose_peer("self00000000", svc("phone0000001", {})));             // no address

  ResolvedService no_value = svc(std::nullopt, {"10.0.0.1"});
  // The key is present but has no value: the peer is still chosen, with an empty id, where a
  // missing key drops it.
  no_value.txt.emplace_back("id", std::nullopt);
  auto got = choose_peer("self00000000", no_value);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "");

  // The byte 0xff cannot occur in UTF-8. The whole id becomes empty instead of keeping its
  // readable "ph", and the peer is not dropped.
  auto bad_utf8 = choose_peer("self00000000", svc(std::string("ph\xff\xfe"), {"10.0.0.1"}));
  ASSERT_TRUE(bad_utf8);
  EXPECT_EQ(bad_utf8->first, "");
  // 0xc0 0xaf is a two-byte form of "/", which UTF-8 forbids because one byte is enough.
  auto overlong = choose_peer("self00000000", svc(std::string("\xc0\xaf"), {"10.0.0.1"}));
  ASSERT_TRUE(overlong);
  EXPECT_EQ(overlong->first, "");
  auto utf8 = choose_peer("self00000000", svc(std::string("t\xc3\xa9l\xc3\xa9phone"), {"10.0.0.1"}));
  ASSERT_TRUE(utf8);
  EXPECT_EQ(utf8->first, "t\xc3\xa9l\xc3\xa9phone");
}

TEST(DiscoveryChoice, ScopedLinkLocalKeepsItsInterface) {
  auto v6 = make_address("fe80::1").to_v6();
  v6.scope_id(1);  // the loopback interface always has index 1
  EXPECT_EQ(endpoint_text({v6, 5000}), "[fe80::1%lo]:5000");
  EXPECT_EQ(endpoint_text({make_address("2001:db8::5"), 80}), "[2001:db8::5]:80");
  EXPECT_EQ(endpoint_text({make_address("192.168.1.7"), 5000}), "192.168.1.7:5000");
}

TEST(DiscoveryResolved, LaterResolutionReplacesAndOwnIsIgnored) {
  orbilune_log::init("debug", orbilune_log::Style::never);
  orbilune_log::CaptureSink sink;
  auto d = Discovery::without_responder("Mac", "self00000000", "linux", 1);
  EXPECT_FALSE(d->lookup("phone0000001"));
  d->on_resolved(svc("phone0000001", {"192.168.1.20"}, 5000));
  EXPECT_EQ(d->lookup("phone0000001"), "192.168.1.20:5000");
  d->on_resolved(svc("phone0000001", {"::1", "fe80::1"}, 5001));
  EXPECT_EQ(d->lookup("phone0000001"), "[fe80::1]:5001");
  // The object's own id is neither stored nor logged, so three calls to on_resolved leave two
  // lines in the sink.
  d->on_resolved(svc("self00000000", {"10.0.0.1"}));
  EXPECT_FALSE(d->lookup("self00000000"));
  EXPECT_FALSE(d->lookup("PHONE0000001"));  // exact comparison
  EXPECT_FALSE(d->lookup(""));
  const auto texts = sink.texts(kTarget);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "mDNS resolved peer id=phone0000001 sa=192.168.1.20:5000");
  orbilune_log::init("info", orbilune_log::Style::never);
}

TEST(DiscoveryAdvertising, WithoutResponderFailsAndKeepsState) {
  orbilune_log::CaptureSink sink;
  auto d = Discovery::without_responder("Mac", "self00000000", "linux", 1);
  d->set_advertising(false);  // nothing registered: nothing to do
  EXPECT_TRUE(sink.texts(kTarget).empty());
  d->set_advertising(true);
  EXPECT_FALSE(d->advertising());
  EXPECT_EQ(sink.texts(kTarget), std::vector<std::string>{"mDNS (un)register failed: no responder"});
  d->shutdown();
  d->shutdown();
  d->set_advertising(true);  // after shutdown: nothing
  // The count is still one, so neither the repeated shutdown nor the request after it logged
  // anything.
  EXPECT_EQ(sink.texts(kTarget).size(), 1u);
}

TEST(DiscoveryStart, NoDaemonIsAnError) {
  // A bus that does not exist: never the machine's own.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orbilune-test-bus", 1);
  auto d = Discovery::start("Mac", "self00000000", "linux", 1);
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().empty());
}

}  // namespace
