// The handshake responder fed from bytes, without sockets: byte 0 is the mode
// byte, byte 1 bit 0 says whether the trust check approves, the rest is the
// initiator's stream, cut into u16-framed messages as read_frame would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "handshake/responder.hpp"

namespace hs = orbilune_core::handshake;

namespace {

// Fixed keys make the seeds' valid handshakes reproducible.
hs::Key32 fill(uint8_t first) {
  // Bytes count up from first, so fill(0x41) gives 0x41, 0x42, 0x43 and so on.
  hs::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

// Aborting makes a broken rule a crash that the fuzzer reports, and unlike assert it stays active
// under NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Plays one connection per input, until the responder gives an outcome or the stream runs out.
// Refused and truncated inputs return 0 as well; only a broken rule aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Without both leading bytes, size - 2 below would wrap around.
  if (size < 2) return 0;
  static const hs::Keypair local = hs::Keypair::from_private(fill(0x01));
  const uint8_t mode = data[0];
  const bool approve = (data[1] & 1) != 0;
  std::span<const uint8_t> stream(data + 2, size - 2);

  auto responder = hs::Responder::start(mode, local);
  if (!responder) {
    check(mode != hs::kModeXx && mode != hs::kModeIk);
    check(responder.error().message == "unknown mode byte " + std::to_string(mode));
    return 0;
  }
  // Set before any frame is handled, so that an input replays identically.
  responder->set_ephemeral_for_testing(fill(0x41));
  const auto greeting = responder->greeting();
  check(mode == hs::kModeXx ? greeting == std::vector<uint8_t>{hs::kAnswerGoOn} : greeting.empty());

  int asked = 0;
  hs::AcceptsIk accepts = [&](const hs::Key32&) {
    ++asked;
    return approve;
  };
  for (int frames = 0;; ++frames) {
    if (stream.size() < 2) return 0;  // the stream ends: read_frame fails
    // Big-endian length: 01 02 means 258 bytes. Zero is allowed and passes on an empty frame.
    const std::size_t n = static_cast<std::size_t>(stream[0]) << 8 | stream[1];
    if (stream.size() - 2 < n) return 0;
    auto step = responder->on_frame(stream.subspan(2, n), accepts);
    stream = stream.subspan(2 + n);
    check(step.write.size() <= 1 + 2 + hs::kMaxFrameLen);
    if (!step.done) {
      // Only the first XX frame may leave the handshake open, so the loop ends by the second frame
      // at the latest.
      check(mode == hs::kModeXx && frames == 0 && step.write.size() == 2 + 96);  // message 2
      continue;
    }
    const hs::Outcome& out = *step.done;
    check(asked <= 1);
    if (mode == hs::kModeIk) {
      check(frames == 0);
      if (out) {
        // Success in IK needs the callback to have been asked and to have approved.
        check(approve && asked == 1 && out->ik && !out->sas && step.write.size() == 1 + 2 + 48 &&
              step.write[0] == hs::kAnswerGoOn);
      } else {
        // Whatever the cause, a failed IK gives the same one-byte answer.
        check(std::holds_alternative<hs::IkRefused>(out.error()));
        check(step.write == std::vector<uint8_t>{hs::kAnswerIkRefused} && step.ignore_write_failure);
      }
    } else {
      // XX never consults the callback; its success carries a seven-character sas instead.
      check(asked == 0);
      if (out) {
        check(frames == 1 && !out->ik && out->sas && out->sas->size() == 7 && step.write.empty());
      } else {
        const auto* e = std::get_if<hs::HandshakeError>(&out.error());
        check(e != nullptr && e->message.rfind("noise: ", 0) == 0);
      }
    }
    return 0;
  }
}
