/*
 * Stores a single time per address, the moment its allowance is whole, so no timer has to refill
 * anything. take moves that time later for each request granted and give_back moves it earlier
 * again. Refusals are gathered under the same mutex into lines that take returns to its caller.
 */
#include "pairing_allowance.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orbilune_core {

namespace {
constexpr const char* kRefused = "pairing request refused";
}  // namespace

PairingAllowance::Verdict PairingAllowance::take(const asio::ip::address& from, Clock::time_point now) {
  Verdict v;
  std::lock_guard lk(mu_);
  flush_locked(now, v.log_lines);
  auto it = full_at_.find(from);
  // A time already past owes nothing, so waiting longer never earns more than the burst. With a
  // burst of 4 and a refill of 15 s, 45 s owed still leaves room for one (60 <= 60), but 46 s does
  // not.
  const auto owed = it == full_at_.end() ? Clock::duration::zero() : std::max(it->second - now, Clock::duration::zero());
  // Room for one more while what is owed stays within the burst.
  if (owed + refill_ <= refill_ * static_cast<Clock::rep>(burst_)) {
    if (it == full_at_.end()) {
      make_room_locked(now);
      it = full_at_.emplace(from, now).first;
    }
    it->second = now + owed + refill_;
    v.allowed = true;
    return v;
  }
  const std::string why = fmt::format("too many from {}", from.to_string());
  if (!open_) {
    open_ = true;
    since_ = now;
    more_ = 0;
    v.log_lines.push_back(fmt::format("{}: {}", kRefused, why));
    return v;
  }
  ++more_;
  last_ = why;
  return v;
}

void PairingAllowance::give_back(const asio::ip::address& from, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = full_at_.find(from);
  if (it == full_at_.end()) return;
  it->second -= refill_;
  // No entry means a whole allowance, so one that is whole again can go.
  if (it->second <= now) full_at_.erase(it);
}

std::size_t PairingAllowance::tracked() const {
  std::lock_guard lk(mu_);
  return full_at_.size();
}

// Runs only from take, so the summary waits for the first request after the period. A single
// refusal gets no second line.
void PairingAllowance::flush_locked(Clock::time_point now, std::vector<std::string>& lines) {
  if (!open_ || now - since_ < kPairLogPeriod) return;
  open_ = false;
  if (more_ == 0) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - since_).count();
  lines.push_back(fmt::format("{}: {} ({} more in {} s, the last shown)", kRefused, last_, more_, secs));
  more_ = 0;
}

void PairingAllowance::make_room_locked(Clock::time_point now) {
  if (full_at_.size() < addresses_) return;
  // Whole allowances first; then the one closest to whole.
  std::erase_if(full_at_, [now](const auto& e) { return e.second <= now; });
  if (full_at_.size() < addresses_) return;
  // Dropping this entry forgives the least owed time.
  full_at_.erase(std::min_element(full_at_.begin(), full_at_.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; }));
}

}  // namespace orbilune_core
