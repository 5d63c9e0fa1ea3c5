// The responder's message processing without a socket: what `respond` does
// with the mode byte and each frame, so it can be driven from bytes alone.
// Nothing here needs asio.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orbilune_core/handshake/outcome.hpp"

namespace orbilune_core::handshake {

class Responder {
 public:
  // "unknown mode byte {}" for anything but XX or IK.
  static orbilune_base::Expected<Responder, HandshakeError> start(uint8_t mode, const Keypair& local);

  // Bytes to write before the first frame is read (XX: the answer byte).
  std::vector<uint8_t> greeting() const;

  struct Step {
    std::vector<uint8_t> write;         // to send now; may be empty
    bool ignore_write_failure = false;  // the IK refusal
    std::optional<Outcome> done;        // the handshake's outcome, once known
  };
  // One frame from the initiator.
  Step on_frame(std::span<const uint8_t> frame, const AcceptsIk& accepts_ik);

  // Test-only: the ephemeral key to use.
  void set_ephemeral_for_testing(const Key32& priv) { state_.set_ephemeral_for_testing(priv); }

 private:
  explicit Responder(HandshakeState s) : state_(std::move(s)) {}
  HandshakeState state_;
};

// [prefix] + frame(message), as one buffer for one write.
orbilune_base::Expected<std::vector<uint8_t>, HandshakeError> framed(std::optional<uint8_t> prefix,
                                                                     std::span<const uint8_t> message);

namespace detail {
Outcome fail(HandshakeError e);
Outcome to_outcome(orbilune_base::Expected<HandshakeResult, HandshakeError> r);
HandshakeError noise_error(const NoiseError& e);
}  // namespace detail

}  // namespace orbilune_core::handshake
