/*
 * Decodes AAC and Opus packets to interleaved float PCM through one of two back ends, libavcodec
 * or FAAD2. make_audio_decoder picks the back end and sets it up, for AAC from a two-byte
 * configuration built from the announced rate and channels. A decode call takes one packet,
 * appends its samples to the caller's vector and returns their format, or a default format when
 * nothing came out. Both decoders check that format against the same limits and cap the frames
 * taken from one packet.
 */
#include <orbilune/audio/decoder.hpp>

#include <fmt/format.h>
#include <neaacdec.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orbilune::audio {

using orbilune_base::unexpected;

namespace {

// The position in this table is the rate index written into the AAC configuration, so the order
// must not change.
constexpr uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000, 7350};

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(err, buf, sizeof buf) < 0) return fmt::format("error {}", err);
  return buf;
}

orbilune_base::Expected<DecodedFormat, std::string> checked_format(uint32_t rate, uint32_t channels) {
  if (rate < kMinDecodedRate || rate > kMaxDecodedRate) {
    return unexpected(fmt::format("decoded sample rate {} out of range", rate));
  }
  if (channels == 0 || channels > kMaxDecodedChannels) {
    return unexpected(fmt::format("decoded channel count {} out of range", channels));
  }
  return DecodedFormat{rate, channels};
}

// Owns the three libav objects and frees them when destroyed. The packet and frame are reused
// between calls, so decode unreferences them once it is done with their data.
class AvDecoder final : public AudioDecoder {
 public:
  AvDecoder(AVCodecContext* ctx, AVPacket* pkt, AVFrame* frame) : ctx_(ctx), pkt_(pkt), frame_(frame) {}
  ~AvDecoder() override {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }

  orbilune_base::Expected<DecodedFormat, std::string> decode(std::span<const uint8_t> packet,
                                                             std::vector<float>& pcm) override {
    if (packet.empty()) return DecodedFormat{};
    // The bytes are copied into a libavcodec packet because the decoder wants zeroed padding after
    // the data, which a plain span can't promise.
    if (av_new_packet(pkt_, static_cast<int>(packet.size())) < 0) return unexpected(std::string("out of memory"));
    std::memcpy(pkt_->data, packet.data(), packet.size());
    int err = avcodec_send_packet(ctx_, pkt_);
    // The decoder keeps its own reference to what it still needs, so ours can go whether or not
    // the send succeeded.
    av_packet_unref(pkt_);
    if (err < 0) return unexpected(fmt::format("avcodec_send_packet: {}", av_error_text(err)));
    DecodedFormat fmt_out{};
    std::size_t frames = 0;
    for (;;) {
      err = avcodec_receive_frame(ctx_, frame_);
      // EAGAIN means the packet is used up and the next one is needed. If no frame came before it,
      // fmt_out is still the default format.
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
      if (err < 0) return unexpected(fmt::format("avcodec_receive_frame: {}", av_error_text(err)));
      // append_frame never goes past the room left, so frames can reach the cap but not pass it,
      // and equality is enough.
      if (frames == kMaxPacketFrames) {
        // libavcodec would go on decoding the rest of the packet as further
        // frames: drop it.
        av_frame_unref(frame_);
        avcodec_flush_buffers(ctx_);
        break;
      }
      // Clamping at 0 keeps a negative value from wrapping to a huge unsigned one.
      auto f = checked_format(static_cast<uint32_t>(std::max(frame_->sample_rate, 0)),
                              static_cast<uint32_t>(std::max(frame_->ch_layout.nb_channels, 0)));
      if (!f) {
        av_frame_unref(frame_);
        return unexpected(f.error());
      }
      // One packet gives one format; a change inside it would mix two.
      if (fmt_out.channels != 0 && !(fmt_out == *f)) {
        av_frame_unref(frame_);
        return unexpected(std::string("decoded format changed within a packet"));
      }
      fmt_out = *f;
      auto appended = append_frame(pcm, kMaxPacketFrames - frames);
      av_frame_unref(frame_);
      if (!appended) return unexpected(appended.error());
      frames += *appended;
    }
    return fmt_out;
  }

  std::string_view via() const override { return kSystemDecoder; }

 private:
  // At most `room` frames; the number appended.
  orbilune_base::Expected<std::size_t, std::string> append_frame(std::vector<float>& pcm, std::size_t room) {
    const int ch = frame_->ch_layout.nb_channels;
    const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(frame_->nb_samples, 0)), room));
    if (n <= 0) return std::size_t{0};
    const std::size_t base = pcm.size();
    pcm.resize(base + static_cast<std::size_t>(n) * static_cast<std::size_t>(ch));
    // Taken after the resize, which may move the storage.
    float* out = pcm.data() + base;
    const auto fmt = static_cast<AVSampleFormat>(frame_->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    for (int c = 0; c < ch; ++c) {
      for (int i = 0; i < n; ++i) {
        // Planar formats keep one plane per channel; packed ones keep everything interleaved in
        // plane 0. The right sample of stereo frame 3 is index 3 of plane 1, or index 3 * 2 + 1 =
        // 7 of plane 0.
        const int plane = planar ? c : 0;
        const int idx = planar ? i : i * ch + c;
        const uint8_t* d = frame_->extended_data[plane];
        float v = 0;
        switch (av_get_packed_sample_fmt(fmt)) {
          case AV_SAMPLE_FMT_FLT: v = reinterpret_cast<const float*>(d)[idx]; break;
          case AV_SAMPLE_FMT_DBL: v = static_cast<float>(reinterpret_cast<const double*>(d)[idx]); break;
          case AV_SAMPLE_FMT_S16: v = static_cast<float>(reinterpret_cast<const int16_t*>(d)[idx]) / 32768.0f; break;
          case AV_SAMPLE_FMT_S32:
            v = static_cast<float>(static_cast<double>(reinterpret_cast<const int32_t*>(d)[idx]) / 2147483648.0);
            break;
          default:
            // Undoes the growth, so a refused frame leaves no zeros in pcm.
            pcm.resize(base);
            return unexpected(fmt::format("unsupported sample format {}", static_cast<int>(fmt)));
        }
        out[static_cast<std::size_t>(i) * static_cast<std::size_t>(ch) + static_cast<std::size_t>(c)] = v;
      }
    }
    return static_cast<std::size_t>(n);
  }

  AVCodecContext* ctx_;
  AVPacket* pkt_;
  AVFrame* frame_;
};

// Takes over the handle and closes it when destroyed. The handle must already be set to float
// output, since decode reads the returned buffer as floats.
class FaadDecoder final : public AudioDecoder {
 public:
  explicit FaadDecoder(NeAACDecHandle h) : h_(h) {}
  ~FaadDecoder() override { NeAACDecClose(h_); }

  orbilune_base::Expected<DecodedFormat, std::string> decode(std::span<const uint8_t> packet,
                                                             std::vector<float>& pcm) override {
    if (packet.empty()) return DecodedFormat{};
    // FAAD2 reads the buffer as non-const; hand it a copy.
    copy_.assign(packet.begin(), packet.end());
    NeAACDecFrameInfo info{};
    void* out = NeAACDecDecode(h_, &info, copy_.data(), static_cast<unsigned long>(copy_.size()));
    if (info.error != 0) {
      return unexpected(fmt::format("AAC decode: {}", NeAACDecGetErrorMessage(info.error)));
    }
    if (!out || info.samples == 0) return DecodedFormat{};
    // info.samples counts all channels together. The format check comes first because it rules out
    // zero channels, by which the next test divides.
    auto f = checked_format(static_cast<uint32_t>(info.samplerate), info.channels);
    if (!f) return unexpected(fmt::format("AAC decode: {}", f.error()));
    if (info.samples % info.channels != 0) return unexpected(std::string("AAC decode: partial frame"));
    // FAAD2 already gives interleaved floats in [-1, 1]; the buffer it
    // returns is its own, so the samples are copied out.
    const std::size_t n = std::min<std::size_t>(info.samples, kMaxPacketFrames * info.channels);
    if (samples_.capacity() < n) samples_.reserve(n);
    samples_.assign(static_cast<const float*>(out), static_cast<const float*>(out) + n);
    pcm.insert(pcm.end(), samples_.begin(), samples_.end());
    return *f;
  }

  std::string_view via() const override { return kPortableDecoder; }

 private:
  NeAACDecHandle h_;
  std::vector<unsigned char> copy_;
  std::vector<float> samples_;
};

}  // namespace

namespace {

std::optional<uint8_t> aac_rate_index(uint32_t sample_rate) {
  for (uint8_t idx = 0; idx < 13; ++idx) {
    if (kAacRates[idx] == sample_rate) return idx;
  }
  return std::nullopt;
}

}  // namespace

// Packs, from the top bit down, five bits of object type (2, AAC-LC), four of rate index, four of
// channel configuration and three zero bits. 48000 Hz is index 3, so with two channels v is 0x1000
// | 0x180 | 0x10 = 0x1190, giving bytes 0x11 and 0x90. A rate outside the table, or a channel
// value that needs more than four bits, gives nullopt.
std::optional<std::array<uint8_t, 2>> aac_specific_config(uint32_t sample_rate, uint32_t channels) {
  const auto idx = aac_rate_index(sample_rate);
  if (!idx || channels > 15) return std::nullopt;
  const uint16_t v = static_cast<uint16_t>((2u << 11) | (uint16_t(*idx) << 7) | ((channels & 0xF) << 3));
  return std::array<uint8_t, 2>{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
}

DecoderResult open_audio_decoder(std::string_view codec, uint32_t sample_rate, uint32_t channels) {
  AVCodecID id;
  if (codec == "aac") id = AV_CODEC_ID_AAC;
  else if (codec == "opus") id = AV_CODEC_ID_OPUS;
  else return unexpected(fmt::format("unsupported codec {}", codec));
  // Zero channels is taken as mono, and counts above 8 as 8.
  const uint32_t ch = channels == 0 ? 1 : std::min<uint32_t>(channels, 8);

  // The phone's bytes are outside input: libavcodec's own complaints about
  // them would flood the terminal.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  const AVCodec* dec = avcodec_find_decoder(id);
  if (!dec) return unexpected(fmt::format("no {} decoder in libavcodec", codec));
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // For failures before AvDecoder takes ownership. The free calls accept pointers to null, so it
  // also works when just some of the allocations succeeded.
  auto fail = [&](std::string text) -> DecoderResult {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return unexpected(std::move(text));
  };
  if (!ctx || !pkt || !frame) return fail("out of memory");
  // The phone's rate; Opus decodes at 48 kHz whatever it is, AAC checks it.
  ctx->sample_rate = static_cast<int>(std::min<uint32_t>(sample_rate, kMaxDecodedRate));
  av_channel_layout_default(&ctx->ch_layout, static_cast<int>(ch));
  // Just a request: a decoder may deliver another format, which is why append_frame converts
  // several.
  ctx->request_sample_fmt = AV_SAMPLE_FMT_FLT;
  if (id == AV_CODEC_ID_AAC) {
    // Raw access units need their configuration; the phone announces only
    // rate and channels, which is what an AAC-LC AudioSpecificConfig holds.
    // AAC's channel configurations: 1-6 as such, 8 channels is number 7;
    // other counts get no configuration and fail at open.
    const uint32_t chan_config = ch == 8 ? 7 : ch;
    if (auto asc = ch == 7 ? std::nullopt : aac_specific_config(sample_rate, chan_config)) {
      // libavcodec frees extradata with the context, so it must come from its own allocator, with
      // zeroed padding behind the two bytes.
      ctx->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!ctx->extradata) return fail("out of memory");
      ctx->extradata[0] = (*asc)[0];
      ctx->extradata[1] = (*asc)[1];
      ctx->extradata_size = 2;
    }
  }
  const int err = avcodec_open2(ctx, dec, nullptr);
  if (err < 0) return fail(fmt::format("avcodec_open2: {}", av_error_text(err)));
  return std::unique_ptr<AudioDecoder>(new AvDecoder(ctx, pkt, frame));
}

DecoderResult new_aac_decoder(std::string_view codec, uint32_t sample_rate, uint32_t channels) {
  if (codec != "aac") return unexpected(fmt::format("unsupported codec {} (this build decodes AAC only)", codec));
  // This check and the next also ensure that aac_specific_config returns a value, which is read
  // below without a test.
  if (!aac_rate_index(sample_rate)) return unexpected(fmt::format("unsupported AAC sample rate {}", sample_rate));
  if (channels != 1 && channels != 2) return unexpected(fmt::format("unsupported AAC channel count {}", channels));
  const auto asc = aac_specific_config(sample_rate, channels);

  NeAACDecHandle h = NeAACDecOpen();
  if (!h) return unexpected(std::string("AAC decoder: out of memory"));
  NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h);
  cfg->outputFormat = FAAD_FMT_FLOAT;
  // Keeps a low-rate stream at its own rate, where FAAD2 could otherwise double it for implicit
  // SBR.
  cfg->dontUpSampleImplicitSBR = 1;
  cfg->downMatrix = 0;
  if (NeAACDecSetConfiguration(h, cfg) == 0) {
    NeAACDecClose(h);
    return unexpected(std::string("AAC decoder: configuration refused"));
  }
  unsigned char bytes[2] = {(*asc)[0], (*asc)[1]};
  unsigned long rate = 0;
  unsigned char ch = 0;
  // The rate and channels reported here are not used; decode takes them from the info of the
  // decoded frame.
  if (NeAACDecInit2(h, bytes, 2, &rate, &ch) < 0) {
    NeAACDecClose(h);
    return unexpected(std::string("AAC decoder: AudioSpecificConfig refused"));
  }
  return std::unique_ptr<AudioDecoder>(new FaadDecoder(h));
}

DecoderResult make_audio_decoder(std::string_view codec, uint32_t sample_rate, uint32_t channels) {
  // The same match as in audio_codecs, which then offers AAC alone. The two must agree, or a codec
  // could be offered that the chosen back end refuses.
  const char* v = std::getenv("ORBILUNE_AUDIO_DECODER");
  if (v && std::string_view(v) == kPortableDecoder) return new_aac_decoder(codec, sample_rate, channels);
  return open_audio_decoder(codec, sample_rate, channels);
}

}  // namespace orbilune::audio
