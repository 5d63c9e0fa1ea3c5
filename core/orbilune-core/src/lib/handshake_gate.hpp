// A bound on connections that have not finished their handshake. Each holds
// a descriptor for up to the handshake timeout; a flood of silent ones must
// not take the descriptors the rest of the program needs. Beyond the bounds a
// new connection is closed at once, and a flood is logged once.
#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace orbilune_core {

// Room for several phones pairing at once, each with an IK try and its XX
// retry, far below the 1,024 descriptors a desktop session allows.
inline constexpr std::size_t kMaxPendingHandshakes = 64;
// A phone opens at most two at a time; NAT may put a few behind one address.
inline constexpr std::size_t kMaxPendingPerAddress = 8;

class HandshakeGate : public std::enable_shared_from_this<HandshakeGate> {
 public:
  // Held while a connection is in its handshake; lets go when destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : gate_(std::move(o.gate_)), from_(o.from_) {}
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket() { reset(); }
    void reset();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class HandshakeGate;
    Ticket(std::shared_ptr<HandshakeGate> gate, asio::ip::address from) : gate_(std::move(gate)), from_(from) {}
    std::shared_ptr<HandshakeGate> gate_;
    asio::ip::address from_;
  };

  HandshakeGate(std::size_t total = kMaxPendingHandshakes, std::size_t per_address = kMaxPendingPerAddress)
      : total_(total), per_address_(per_address) {}

  // A ticket, or nothing when a bound is reached (the caller closes the
  // connection). The first refusal of a flood is logged, and the flood's
  // count when the last pending handshake ends.
  std::optional<Ticket> admit(const asio::ip::address& from);
  std::size_t pending() const;

 private:
  void leave(const asio::ip::address& from);

  const std::size_t total_;
  const std::size_t per_address_;
  mutable std::mutex mu_;
  std::size_t pending_ = 0;
  std::map<asio::ip::address, std::size_t> by_address_;
  std::size_t refused_ = 0;  // in the current flood
};

}  // namespace orbilune_core
