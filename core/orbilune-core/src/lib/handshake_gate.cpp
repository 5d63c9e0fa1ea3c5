#include "handshake_gate.hpp"

#include <fmt/format.h>

#include <utility>

#include "orbilune_base/log.hpp"

namespace orbilune_core {

namespace {
orbilune_log::Logger& log() { return orbilune_log::get("orbilune_core"); }
}  // namespace

HandshakeGate::Ticket& HandshakeGate::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    reset();
    gate_ = std::move(o.gate_);
    from_ = o.from_;
  }
  return *this;
}

void HandshakeGate::Ticket::reset() {
  if (auto g = std::move(gate_)) g->leave(from_);
  gate_.reset();
}

std::optional<HandshakeGate::Ticket> HandshakeGate::admit(const asio::ip::address& from) {
  bool first_refusal = false;
  {
    std::lock_guard lk(mu_);
    auto& mine = by_address_[from];
    if (pending_ < total_ && mine < per_address_) {
      ++pending_;
      ++mine;
      return Ticket(shared_from_this(), from);
    }
    if (mine == 0) by_address_.erase(from);
    first_refusal = refused_++ == 0;
  }
  if (first_refusal)
    log().warn(fmt::format("too many connections in their handshake; refusing new ones (at most {}, {} per address)",
                           total_, per_address_),
               {{"addr", from.to_string()}});
  return std::nullopt;
}

std::size_t HandshakeGate::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

void HandshakeGate::leave(const asio::ip::address& from) {
  std::size_t refused = 0;
  {
    std::lock_guard lk(mu_);
    --pending_;
    if (auto it = by_address_.find(from); it != by_address_.end() && --it->second == 0) by_address_.erase(it);
    if (pending_ == 0) refused = std::exchange(refused_, 0);
  }
  if (refused > 0) log().info(fmt::format("handshake flood over; {} connections refused", refused));
}

}  // namespace orbilune_core
