// A bound on the pairing requests that reach the user from one network
// address, whatever keys it uses: a burst of a few, then one per interval.
// Each request is shown to the user and can be renewed at will, so a device
// that keeps asking would otherwise fill the popover for as long as it likes.
// Trusted phones coming back by IK are not requests and never count.
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orbilune_core {

// Room for a phone paired, declined, retried and left to expire in a row;
// after that a request every 15 s, several times what a person retries at.
inline constexpr std::size_t kPairBurst = 4;
inline constexpr std::chrono::seconds kPairRefill{15};
// Addresses remembered at once; an address whose allowance is whole again
// holds no entry.
inline constexpr std::size_t kPairAddresses = 1024;
// Refusals are logged once per period, with their count.
inline constexpr std::chrono::seconds kPairLogPeriod{10};

class PairingAllowance {
 public:
  using Clock = std::chrono::steady_clock;

  struct Verdict {
    bool allowed = false;
    std::vector<std::string> log_lines;  // for the caller to write, outside any lock
  };

  explicit PairingAllowance(std::size_t burst = kPairBurst, Clock::duration refill = kPairRefill,
                            std::size_t addresses = kPairAddresses)
      : burst_(burst), refill_(refill), addresses_(addresses) {}

  // Takes one request from the allowance of `from`.
  Verdict take(const asio::ip::address& from, Clock::time_point now);
  // Gives back a request taken for one that never reached the user.
  void give_back(const asio::ip::address& from, Clock::time_point now);
  std::size_t tracked() const;

 private:
  void flush_locked(Clock::time_point now, std::vector<std::string>& lines);
  void make_room_locked(Clock::time_point now);

  const std::size_t burst_;
  const Clock::duration refill_;
  const std::size_t addresses_;
  mutable std::mutex mu_;
  // When each address's allowance is whole again; an allowance is
  // burst - ceil((full_at - now) / refill) requests.
  std::map<asio::ip::address, Clock::time_point> full_at_;
  // The refusals of the current log period.
  bool open_ = false;
  Clock::time_point since_{};
  uint64_t more_ = 0;
  std::string last_;
};

}  // namespace orbilune_core
