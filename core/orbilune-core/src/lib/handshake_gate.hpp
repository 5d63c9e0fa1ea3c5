// A bound on connections that have not authenticated yet. Each holds a
// descriptor and some memory for up to the handshake timeout; a flood of
// silent ones must take neither the descriptors the rest of the program needs
// nor the room a real phone needs to get in. When a bound is reached the
// newcomer still gets in: the oldest connection of the address that holds the
// most is closed instead, so a host with one or two connections in its
// handshake is never the one that goes. A flood is logged once.
#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace orbilune_core {

// Room for several phones pairing at once, each with an IK try and its XX
// retry, far below the 1,024 descriptors a desktop session allows.
inline constexpr std::size_t kMaxPendingHandshakes = 64;
// A phone opens at most two at a time; NAT may put a few behind one address.
inline constexpr std::size_t kMaxPendingPerAddress = 8;

class HandshakeGate : public std::enable_shared_from_this<HandshakeGate> {
 public:
  // Held while a connection is unauthenticated; lets go when destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : gate_(std::move(o.gate_)), seq_(o.seq_) {}
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket() { reset(); }
    void reset();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class HandshakeGate;
    Ticket(std::shared_ptr<HandshakeGate> gate, uint64_t seq) : gate_(std::move(gate)), seq_(seq) {}
    std::shared_ptr<HandshakeGate> gate_;
    uint64_t seq_ = 0;
  };

  HandshakeGate(std::size_t total = kMaxPendingHandshakes, std::size_t per_address = kMaxPendingPerAddress)
      : total_(total), per_address_(per_address) {}

  // A ticket for a connection from `from`. At a bound, the oldest connection
  // of `from` itself (its own bound) or of the address that holds the most
  // (the total bound) is let go of, and its `evict` runs (on this thread,
  // without the gate's lock; it must only post the closing). The first
  // eviction of a flood is logged, and the flood's count when the last
  // pending connection ends.
  Ticket admit(const asio::ip::address& from, std::function<void()> evict = {});
  std::size_t pending() const;

 private:
  struct Entry {
    asio::ip::address from;
    std::function<void()> evict;
  };
  void leave(uint64_t seq);

  const std::size_t total_;
  const std::size_t per_address_;
  mutable std::mutex mu_;
  uint64_t next_seq_ = 0;
  std::map<uint64_t, Entry> entries_;  // oldest first
  std::map<asio::ip::address, std::size_t> by_address_;
  std::size_t evicted_ = 0;  // in the current flood
};

}  // namespace orbilune_core
