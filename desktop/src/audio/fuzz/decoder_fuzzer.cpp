// The decoders over the phone's packet bytes, as the worker drives them: a
// failed decode drops the decoder and the next packet gets a fresh one; what
// decodes is converted for playout, carried from packet to packet.
//
// Input: one byte choosing decoder, codec, rate and channels, then packets,
// each a 16-bit big-endian length and its bytes.
#include <orbilune/audio/convert.hpp>
#include <orbilune/audio/decoder.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using namespace orbilune::audio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t kRates[8] = {48000, 44100, 16000, 8000, 96000, 22050, 0, 12345};
  const uint8_t sel = data[0];
  const bool portable = sel & 0x80;
  const char* codec = (sel & 0x40) ? "opus" : "aac";
  const uint32_t rate = kRates[(sel >> 3) & 7];
  const uint32_t channels = sel & 7;
  auto make = [&] { return portable ? new_aac_decoder(codec, rate, channels) : open_audio_decoder(codec, rate, channels); };

  std::unique_ptr<AudioDecoder> dec;
  PlayoutConverter conv;
  std::vector<float> pcm;
  size_t at = 1;
  while (at + 2 <= size) {
    const size_t len = std::min<size_t>((size_t(data[at]) << 8) | data[at + 1], size - at - 2);
    const uint8_t* pkt = data + at + 2;
    at += 2 + len;
    if (!dec) {
      auto made = make();
      if (!made) return 0;
      dec = std::move(*made);
      conv.reset();
    }
    pcm.clear();
    auto got = dec->decode({pkt, len}, pcm);
    if (!got) {
      dec.reset();
      continue;
    }
    if (pcm.empty()) continue;
    if (got->sample_rate < kMinDecodedRate || got->sample_rate > kMaxDecodedRate || got->channels == 0) __builtin_trap();
    if (pcm.size() % got->channels != 0) __builtin_trap();
    if (pcm.size() > kMaxPacketFrames * got->channels) __builtin_trap();
    const auto out = conv.convert(pcm, got->channels, got->sample_rate);
    if (out.size() % 2 != 0) __builtin_trap();
    // At most the block and the one carried frame's worth.
    const uint64_t in_frames = pcm.size() / got->channels;
    if (out.size() / 2 > (in_frames + 1) * 48000 / got->sample_rate + 1) __builtin_trap();
  }
  return 0;
}
