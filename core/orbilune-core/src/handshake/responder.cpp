/*
 * Drives the answering side of a handshake from bytes alone. start picks the pattern from the mode
 * byte, greeting gives what to send first, and on_frame turns each frame into a Step holding a
 * reply and, once known, the outcome. IK is decided by its first frame, while XX needs two with a
 * reply in between. A completed handshake goes through finish, which builds the transport and, for
 * XX only, a six-digit code from the handshake hash.
 */
#include <cstdio>

#include "handshake/responder.hpp"
#include "orbilune_proto/framing.hpp"

namespace orbilune_core::handshake {

using orbilune_base::Expected;
using orbilune_base::unexpected;
using Bytes = std::vector<uint8_t>;

namespace detail {

Outcome fail(HandshakeError e) { return unexpected(Failure{std::move(e)}); }

Outcome to_outcome(Expected<HandshakeResult, HandshakeError> r) {
  if (!r) return fail(std::move(r.error()));
  return std::move(*r);
}

HandshakeError noise_error(const NoiseError& e) { return HandshakeError{"noise: " + e.message, std::nullopt}; }

}  // namespace detail

using detail::fail;
using detail::noise_error;
using detail::to_outcome;

std::chrono::milliseconds connect_limit(std::chrono::milliseconds handshake_timeout) {
  return std::min(handshake_timeout, kMaxConnectTime);
}

Expected<Bytes, HandshakeError> framed(std::optional<uint8_t> prefix, std::span<const uint8_t> message) {
  auto frame = orbilune_proto::frame_u16(message);
  if (!frame) return unexpected(HandshakeError{frame.error(), std::nullopt});
  if (prefix) frame->insert(frame->begin(), *prefix);
  return std::move(*frame);
}

// ---- responder ----

Expected<Responder, HandshakeError> Responder::start(uint8_t mode, const Keypair& local) {
  if (mode == kModeXx) return Responder(HandshakeState::responder(Pattern::XX, local, kPrologue));
  if (mode == kModeIk) return Responder(HandshakeState::responder(Pattern::IK, local, kPrologue));
  return unexpected(HandshakeError{"unknown mode byte " + std::to_string(mode), std::nullopt});
}

Bytes Responder::greeting() const {
  if (state_.pattern() == Pattern::XX) return {kAnswerGoOn};
  return {};  // IK answers only after message 1
}

Responder::Step Responder::on_frame(std::span<const uint8_t> frame, const AcceptsIk& accepts_ik) {
  Step step;
  // A successful read that leaves the handshake open is answered within the same call, so between
  // calls a live handshake waits for the initiator.
  if (state_.is_finished() || state_.is_my_turn()) {
    step.done = fail(HandshakeError{"noise: handshake already finished", std::nullopt});
    return step;
  }
  if (state_.pattern() == Pattern::IK) {
    // Anything short of a fully processed message 1 from an accepted key is a
    // refusal, including a message sealed for an outdated key of ours.
    const bool processed = state_.read_message(frame).has_value();
    // The order matters: the callback sees a key only after the whole message has been
    // authenticated. An empty accepts_ik refuses everyone.
    const bool accepted = processed && state_.remote_static() && accepts_ik && accepts_ik(*state_.remote_static());
    if (!accepted) {
      step.write = {kAnswerIkRefused};
      step.ignore_write_failure = true;
      step.done = unexpected(Failure{IkRefused{}});
      return step;
    }
    auto msg = state_.write_message({});
    if (!msg) {
      step.done = fail(noise_error(msg.error()));
      return step;
    }
    auto result = finish(state_, true);
    auto out = framed(kAnswerGoOn, *msg);
    if (!out) {
      step.done = fail(std::move(out.error()));
      return step;
    }
    // The reply goes out only if finish succeeded; otherwise the step carries just the failure.
    if (result) step.write = std::move(*out);
    step.done = to_outcome(std::move(result));
    return step;
  }
  // XX: message 1, answered by message 2; then message 3 ends it.
  auto payload = state_.read_message(frame);
  if (!payload) {
    step.done = fail(noise_error(payload.error()));
    return step;
  }
  // True after message 3, which needs no reply. After message 1 the code falls through to write
  // message 2.
  if (state_.is_finished()) {
    step.done = to_outcome(finish(state_, false));
    return step;
  }
  auto msg = state_.write_message({});
  if (!msg) {
    step.done = fail(noise_error(msg.error()));
    return step;
  }
  auto out = framed(std::nullopt, *msg);
  if (!out) {
    step.done = fail(std::move(out.error()));
    return step;
  }
  step.write = std::move(*out);
  return step;
}

// ---- result ----

Expected<HandshakeResult, HandshakeError> finish(const HandshakeState& state, bool ik) {
  if (!state.remote_static()) return unexpected(HandshakeError{"no remote static key", std::nullopt});
  // The key is a fixed 32-byte array here, so "bad remote static key length" cannot arise.
  auto transport = state.into_stateless_transport();
  if (!transport) return unexpected(noise_error(transport.error()));
  std::optional<std::string> sas;
  if (!ik) sas = sas_from_hash(state.handshake_hash());
  return HandshakeResult{std::move(sas), std::move(*transport), *state.remote_static(), ik};
}

std::string sas_from_hash(std::span<const uint8_t> handshake_hash) {
  const Hash32 d = blake2s({handshake_hash, kSasLabel});
  // Reads the first four digest bytes as a big-endian number and keeps the last six decimal
  // digits. Bytes 00 12 d6 87 are 1234567, which leaves 234567 and prints as "234 567".
  const uint32_t n = (uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | uint32_t{d[3]}) % 1000000;
  // Exactly fits three digits, a space, three digits and the terminator.
  char text[8];
  std::snprintf(text, sizeof text, "%03u %03u", static_cast<unsigned>(n / 1000), static_cast<unsigned>(n % 1000));
  return text;
}

}  // namespace orbilune_core::handshake
