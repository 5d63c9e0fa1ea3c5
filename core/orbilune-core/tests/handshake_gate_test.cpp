// The bound on connections in their handshake: total and per address, freed
// as handshakes end, and one log line per flood.
#include "lib/handshake_gate.hpp"

#include <gtest/gtest.h>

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

TEST(HandshakeGate, BoundsTotalAndPerAddress) {
  auto gate = std::make_shared<HandshakeGate>(5, 2);
  std::vector<HandshakeGate::Ticket> held;
  struct Step {
    const char* from;
    bool admitted;
  } steps[] = {
      {"10.0.0.1", true},  {"10.0.0.1", true},  {"10.0.0.1", false},  // the address's bound
      {"10.0.0.2", true},  {"10.0.0.2", true},  {"10.0.0.3", true},   // five in all
      {"10.0.0.4", false},                                             // the total bound, a new address
  };
  for (const auto& s : steps) {
    auto t = gate->admit(at(s.from));
    EXPECT_EQ(t.has_value(), s.admitted) << s.from;
    if (t) held.push_back(std::move(*t));
  }
  EXPECT_EQ(gate->pending(), 5u);
  held.erase(held.begin());  // one of 10.0.0.1's handshakes ends
  EXPECT_EQ(gate->pending(), 4u);
  EXPECT_TRUE(gate->admit(at("10.0.0.1")).has_value());  // admitted, and let go at once
  EXPECT_EQ(gate->pending(), 4u);
  held.clear();
  EXPECT_EQ(gate->pending(), 0u);
  // Nothing left behind: every address has its full share again.
  auto a = gate->admit(at("10.0.0.1"));
  auto b = gate->admit(at("10.0.0.1"));
  EXPECT_TRUE(a && b);
}

TEST(HandshakeGate, OneLineAtTheStartOfAFloodAndOneAtItsEnd) {
  orbilune_log::CaptureSink sink;
  auto gate = std::make_shared<HandshakeGate>(64, 1);
  for (int flood = 0; flood < 2; ++flood) {
    auto held = gate->admit(at("192.168.1.9"));
    ASSERT_TRUE(held);
    for (int i = 0; i < 500; ++i) EXPECT_FALSE(gate->admit(at("192.168.1.9")));
    EXPECT_EQ(count_of(sink, "refusing new ones"), static_cast<size_t>(flood + 1));
    EXPECT_EQ(count_of(sink, "handshake flood over"), static_cast<size_t>(flood));
    held.reset();  // the last pending handshake ends the flood
    EXPECT_EQ(count_of(sink, "handshake flood over; 500 connections refused"), static_cast<size_t>(flood + 1));
  }
}

}  // namespace
