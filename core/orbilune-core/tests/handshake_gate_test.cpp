// The bound on connections in their handshake: a newcomer always gets in, and
// the connection let go of for it is the oldest of the address that holds the
// most; one log line per flood.
#include "lib/handshake_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbilune_base/log.hpp"

namespace {

using orbilune_core::HandshakeGate;

asio::ip::address at(const char* text) { return asio::ip::make_address(text); }

size_t count_of(const orbilune_log::CaptureSink& sink, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : sink.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

TEST(HandshakeGate, AtABoundTheOldestOfTheBusiestAddressGoes) {
  auto gate = std::make_shared<HandshakeGate>(5, 2);
  std::vector<std::string> evicted;
  std::vector<HandshakeGate::Ticket> held;
  struct Step {
    const char* from;
    const char* evicts;  // the connection let go of for it, by its name
    const char* name;
  } steps[] = {
      {"10.0.0.1", "", "a1"}, {"10.0.0.1", "", "a2"},
      {"10.0.0.1", "a1", "a3"},  // its own bound: its own oldest
      {"10.0.0.2", "", "b1"}, {"10.0.0.3", "", "c1"}, {"10.0.0.2", "", "b2"},  // five in all
      {"10.0.0.4", "a2", "d1"},  // the total: 10.0.0.1 and .2 hold two each, a2 is older
      {"10.0.0.5", "b1", "e1"},  // now 10.0.0.2 holds the most
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const std::size_t before = evicted.size();
    held.push_back(gate->admit(at(s.from), [&evicted, name = std::string(s.name)] { evicted.push_back(name); }));
    EXPECT_TRUE(held.back());
    if (*s.evicts) {
      ASSERT_EQ(evicted.size(), before + 1);
      EXPECT_EQ(evicted.back(), s.evicts);
    } else {
      EXPECT_EQ(evicted.size(), before);
    }
    EXPECT_LE(gate->pending(), 5u);
  }
  held.clear();  // the evicted ones' tickets go too, and count nothing twice
  EXPECT_EQ(gate->pending(), 0u);
}

TEST(HandshakeGate, AHostWithOneOrTwoAlwaysKeepsThem) {
  auto gate = std::make_shared<HandshakeGate>();
  int phone_evicted = 0;
  auto p1 = gate->admit(at("192.168.1.20"), [&] { ++phone_evicted; });
  auto p2 = gate->admit(at("192.168.1.20"), [&] { ++phone_evicted; });
  // Eight addresses renew their connections for as long as they like.
  std::vector<HandshakeGate::Ticket> flood;
  for (int i = 0; i < 5000; ++i) {
    const std::string from = "10.1.0." + std::to_string(1 + i % 8);
    flood.push_back(gate->admit(at(from.c_str())));
    if (flood.size() > 200) flood.erase(flood.begin());
  }
  EXPECT_EQ(phone_evicted, 0);
  EXPECT_LE(gate->pending(), orbilune_core::kMaxPendingHandshakes);
}

TEST(HandshakeGate, OneLineAtTheStartOfAFloodAndOneAtItsEnd) {
  orbilune_log::CaptureSink sink;
  auto gate = std::make_shared<HandshakeGate>(64, 1);
  for (int flood = 0; flood < 2; ++flood) {
    {
      HandshakeGate::Ticket last;
      for (int i = 0; i < 501; ++i) last = gate->admit(at("192.168.1.9"));
      EXPECT_EQ(count_of(sink, "closing the oldest"), static_cast<size_t>(flood + 1));
      EXPECT_EQ(count_of(sink, "handshake flood over"), static_cast<size_t>(flood));
    }  // the last pending handshake ends the flood
    EXPECT_EQ(count_of(sink, "handshake flood over; 500 connections closed early"), static_cast<size_t>(flood + 1));
  }
}

}  // namespace
