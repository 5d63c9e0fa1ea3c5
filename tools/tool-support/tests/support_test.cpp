/*
 * Checks the text helpers against fixed strings, so a change in the hex, link or CBOR form shows
 * up as a failed comparison. Most parsers are tried with good input and with input they must
 * refuse.
 */
#include "orbilune_tools/support.hpp"

#include <gtest/gtest.h>


namespace t = orbilune_tools;

TEST(ToolSupport, HexRoundTripAndRejects) {
  std::vector<uint8_t> b = {0x00, 0xab, 0x7f, 0xff};
  EXPECT_EQ(t::to_hex(b), "00ab7fff");
  EXPECT_EQ(t::from_hex("00AB7fff"), b);
  // An odd number of digits is refused, and so is a character that is not a hex digit. Empty text
  // is valid and decodes to no bytes.
  EXPECT_FALSE(t::from_hex("abc"));
  EXPECT_FALSE(t::from_hex("zz"));
  EXPECT_EQ(t::from_hex(""), std::vector<uint8_t>{});
}

TEST(ToolSupport, Sha256OfKnownInput) {
  std::string abc = "abc";
  // This is the well-known SHA-256 test value for "abc".
  EXPECT_EQ(t::sha256_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ToolSupport, PairLinkRoundTrip) {
  std::string link = t::pair_link("192.168.1.5", 45123, "abcdefghijkl");
  EXPECT_EQ(link, "orbilune://pair?h=192.168.1.5&p=45123&k=abcdefghijkl");
  auto p = t::parse_pair_link(link);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "192.168.1.5");
  EXPECT_EQ(p->port, 45123);
  EXPECT_EQ(p->peer_id, "abcdefghijkl");
  // The same keys in another order must give the same fields.
  auto q = t::parse_pair_link("orbilune://pair?k=id&p=1&h=h");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->host, "h");
  // In order: port zero, port above 65535, no port at all, another scheme, and an empty host.
  for (const char* bad : {"orbilune://pair?h=a&p=0&k=b", "orbilune://pair?h=a&p=70000&k=b", "orbilune://pair?h=a&k=b",
                          "http://pair?h=a&p=1&k=b", "orbilune://pair?h=&p=1&k=b"})
    EXPECT_FALSE(t::parse_pair_link(bad)) << bad;
}

TEST(ToolSupport, HostPort) {
  auto a = t::split_host_port("127.0.0.1:80");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, "127.0.0.1");
  EXPECT_EQ(a->second, 80);
  auto b = t::split_host_port("[fe80::1]:5000");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, "fe80::1");
  EXPECT_FALSE(t::split_host_port("nohost"));
  // 99999 is a valid number but does not fit a 16-bit port.
  EXPECT_FALSE(t::split_host_port("h:99999"));
  EXPECT_EQ(t::join_host_port("fe80::1", 5000), "[fe80::1]:5000");
  EXPECT_EQ(t::join_host_port("10.0.0.1", 7), "10.0.0.1:7");
}

TEST(ToolSupport, ControlJsonCarriesLogFormAndCbor) {
  auto j = t::control_json(orbilune_proto::ControlMsg{orbilune_proto::Stop{"user"}});
  EXPECT_EQ(j["event"], "Control");
  EXPECT_EQ(j["msg"], "Stop { reason: \"user\" }");
  // Nested CBOR maps of one pair each (a1): the key "Stop" (64 plus four bytes) leads to a map
  // from "reason" (66 plus six bytes) to "user".
  EXPECT_EQ(j["cbor"], "a16453746f70a166726561736f6e6475736572");
  // A peer's invalid UTF-8 must not stop the line from being written.
  auto bad = t::control_json(orbilune_proto::ControlMsg{orbilune_proto::Stop{std::string("\xff\xfe")}});
  EXPECT_NO_THROW(t::dump_line(bad));
}

TEST(ToolSupport, SplitCommand) {
  // Leading and trailing blanks go, while the one between the arguments stays in the rest.
  EXPECT_EQ(t::split_command("  dial 127.0.0.1 5000 "), std::make_pair(std::string("dial"), std::string("127.0.0.1 5000")));
  EXPECT_EQ(t::split_command("quit"), std::make_pair(std::string("quit"), std::string()));
}

