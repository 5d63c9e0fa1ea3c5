/*
 * Keeps the unauthenticated connections in a map ordered by a rising number, beside a count per
 * address, and changes both together under one mutex. admit adds an entry and hands out a ticket;
 * dropping that ticket ends in leave, which removes the entry by its number. Eviction callbacks
 * and log lines run after the mutex is released.
 */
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
    seq_ = o.seq_;
  }
  return *this;
}

void HandshakeGate::Ticket::reset() {
  // gate_ is emptied before leave runs, so a second reset does nothing, and g keeps the gate alive
  // through the call.
  if (auto g = std::move(gate_)) g->leave(seq_);
  gate_.reset();
}

HandshakeGate::Ticket HandshakeGate::admit(const asio::ip::address& from, std::function<void()> evict) {
  std::function<void()> evicted;
  bool first_eviction = false;
  uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    const auto mine = by_address_.find(from);
    const bool own_bound = mine != by_address_.end() && mine->second >= per_address_;
    if (own_bound || entries_.size() >= total_) {
      std::size_t most = 0;
      if (!own_bound)
        for (const auto& [addr, n] : by_address_) most = std::max(most, n);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        // Entries run oldest first, so the first match is the oldest. At the total bound with
        // counts of 3 and 7, entries of the first address are skipped.
        if (own_bound ? it->second.from != from : by_address_[it->second.from] != most) continue;
        evicted = std::move(it->second.evict);
        if (auto a = by_address_.find(it->second.from); --a->second == 0) by_address_.erase(a);
        entries_.erase(it);
        first_eviction = evicted_++ == 0;
        break;
      }
    }
    // Numbers are not reused, so the ticket of an evicted connection cannot remove a newer entry.
    seq = ++next_seq_;
    entries_.emplace(seq, Entry{from, std::move(evict)});
    ++by_address_[from];
  }
  if (first_eviction)
    log().warn(fmt::format("too many connections in their handshake; closing the oldest (at most {}, {} per address)",
                           total_, per_address_),
               {{"addr", from.to_string()}});
  if (evicted) evicted();
  return Ticket(shared_from_this(), seq);
}

std::size_t HandshakeGate::pending() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void HandshakeGate::leave(uint64_t seq) {
  std::size_t evicted = 0;
  std::function<void()> gone;  // let go of outside the lock
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(seq);
    if (it == entries_.end()) return;  // evicted earlier
    gone = std::move(it->second.evict);
    if (auto a = by_address_.find(it->second.from); a != by_address_.end() && --a->second == 0) by_address_.erase(a);
    entries_.erase(it);
    // Zeroing the count here lets the next eviction warn again.
    if (entries_.empty()) evicted = std::exchange(evicted_, 0);
  }
  if (evicted > 0) log().info(fmt::format("handshake flood over; {} connections closed early", evicted));
}

}  // namespace orbilune_core
