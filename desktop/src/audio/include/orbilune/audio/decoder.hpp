// The two decoders behind one slot: libavcodec for AAC and Opus (the normal
// one) and FAAD2 for AAC-LC (the portable one, chosen by
// ORBILUNE_AUDIO_DECODER).
#pragma once

#include <orbilune_base/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune::audio {

// The value of ORBILUNE_AUDIO_DECODER that selects the portable AAC-LC
// decoder (FAAD2), and its name in log lines; and the normal decoder's name.
inline constexpr std::string_view kPortableDecoder = "faad2";
inline constexpr std::string_view kSystemDecoder = "libavcodec";

// What a decoder really produced: an Opus decoder always gives 48 kHz, SBR and
// parametric stereo change rate and channels.
struct DecodedFormat {
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  bool operator==(const DecodedFormat&) const = default;
};

// Rates outside this range are decode errors, never allocations.
inline constexpr uint32_t kMinDecodedRate = 1'000;
inline constexpr uint32_t kMaxDecodedRate = 384'000;
inline constexpr uint32_t kMaxDecodedChannels = 64;
// The most one packet decodes to (120 ms at 48 kHz); what a packet holds
// beyond it is dropped, so a packet of many concatenated frames costs no
// more than a long one.
inline constexpr std::size_t kMaxPacketFrames = 5'760;

class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
  // Appends interleaved floats to `pcm`, at most kMaxPacketFrames frames. An
  // empty packet appends nothing and succeeds (the format is then all zeros).
  virtual orbilune_base::Expected<DecodedFormat, std::string> decode(std::span<const uint8_t> packet,
                                                                     std::vector<float>& pcm) = 0;
  // "libavcodec" or "faad2", for the log.
  virtual std::string_view via() const = 0;
};

using DecoderResult = orbilune_base::Expected<std::unique_ptr<AudioDecoder>, std::string>;

// libavcodec: "aac" or "opus"; channels 0 as 1, above 8 as 8.
DecoderResult open_audio_decoder(std::string_view codec, uint32_t sample_rate, uint32_t channels);
// FAAD2: "aac" only, 1 or 2 channels, the thirteen AAC rates.
DecoderResult new_aac_decoder(std::string_view codec, uint32_t sample_rate, uint32_t channels);
// Reads ORBILUNE_AUDIO_DECODER (every time) and makes the chosen decoder.
DecoderResult make_audio_decoder(std::string_view codec, uint32_t sample_rate, uint32_t channels);

// The two-byte AAC-LC AudioSpecificConfig; nothing for a rate without an index.
std::optional<std::array<uint8_t, 2>> aac_specific_config(uint32_t sample_rate, uint32_t channels);

}  // namespace orbilune::audio
