// Both decoders on tones that ffmpeg encodes at run time: the frequency of
// the decoded sound, the format the decoder reports, and the error texts.
#include <orbilune/audio/convert.hpp>
#include <orbilune/audio/decoder.hpp>

#include "audio_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orbilune::audio {
namespace {

using audio_test::fs::path;

// The directory is static and made once, so the encoded files of the whole suite share it; each
// case names its file after itself, which keeps the files apart.
class DecoderTones : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new path(audio_test::make_temp_dir("orbilune-tones")); }
  static void TearDownTestSuite() {
    // With an error code passed in, a failed removal is reported there and dropped, so leftover
    // files do not throw out of the teardown.
    std::error_code ec;
    audio_test::fs::remove_all(*dir_, ec);
    delete dir_;
  }
  static path* dir_;
};
path* DecoderTones::dir_ = nullptr;

// What one decoder made of a whole stream: the samples joined in packet order, channels
// interleaved, and the format of the last packet that gave sound. If none did, the format keeps
// its default.
struct Decoded {
  std::vector<float> pcm;
  DecodedFormat format;
  int errors = 0;
};

// Runs the packets in order through one decoder, since a codec carries state from packet to
// packet. A refused packet is counted and skipped, so the rest is still decoded and the caller
// sees the full error count.
Decoded decode_all(AudioDecoder& d, const std::vector<std::vector<uint8_t>>& packets) {
  Decoded out;
  for (const auto& p : packets) {
    std::vector<float> pcm;
    auto got = d.decode(p, pcm);
    if (!got) {
      ++out.errors;
      continue;
    }
    // A packet may succeed without giving samples; its format is not taken over.
    if (pcm.empty()) continue;
    out.format = *got;
    out.pcm.insert(out.pcm.end(), pcm.begin(), pcm.end());
  }
  return out;
}

TEST_F(DecoderTones, DecodeAtTheirOwnRateAndChannels) {
  struct Case {
    const char* name;
    std::string codec;
    uint32_t rate;      // what the phone announces
    uint32_t channels;
    double freq;
    std::vector<std::string> enc;
    std::string container;
    bool portable;      // FAAD2 instead of libavcodec
    // Compared with what the decoder reports, which may differ from the announced rate and
    // channels above.
    DecodedFormat want;
  };
  const std::vector<Case> cases = {
      {"aac-lc-44k1-stereo", "aac", 44100, 2, 1000, {"-c:a", "aac", "-b:a", "128k"}, "adts", false, {44100, 2}},
      {"aac-lc-48k-mono", "aac", 48000, 1, 440, {"-c:a", "aac", "-b:a", "64k"}, "adts", false, {48000, 1}},
      {"faad-aac-lc-44k1-stereo", "aac", 44100, 2, 1000, {"-c:a", "aac", "-b:a", "128k"}, "adts", true, {44100, 2}},
      // FAAD2 gives mono as two equal channels (room for parametric stereo).
      {"faad-aac-lc-16k-mono", "aac", 16000, 1, 700, {"-c:a", "aac", "-b:a", "32k"}, "adts", true, {16000, 2}},
      {"opus-48k-stereo", "opus", 48000, 2, 1000, {"-c:a", "libopus", "-b:a", "96k"}, "ogg", false, {48000, 2}},
      // Opus always decodes at 48 kHz, whatever rate the phone names.
      {"opus-16k-mono", "opus", 16000, 1, 500, {"-c:a", "libopus", "-b:a", "32k"}, "ogg", false, {48000, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = audio_test::encode_tone(*dir_, std::string(c.name) + "." + c.container, c.freq, c.rate,
                                              c.channels, c.enc, c.container);
    // An ASSERT ends the whole test, so the cases after a failed one do not run; a failed EXPECT
    // lets them go on.
    ASSERT_FALSE(file.empty()) << "ffmpeg could not encode";
    const auto bytes = audio_test::read_file(file);
    const auto packets = c.container == "adts" ? audio_test::adts_packets(bytes) : audio_test::ogg_packets(bytes);
    ASSERT_GT(packets.size(), 10u);
    auto dec = c.portable ? new_aac_decoder(c.codec, c.rate, c.channels) : open_audio_decoder(c.codec, c.rate, c.channels);
    ASSERT_TRUE(dec) << dec.error();
    // Without this check a case could pass on the sound of the wrong library.
    EXPECT_EQ((*dec)->via(), c.portable ? "faad2" : "libavcodec");
    const Decoded d = decode_all(**dec, packets);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.format, c.want);
    const std::size_t ch = c.want.channels;
    ASSERT_GT(d.pcm.size(), 8192 * ch);
    // One and a half bins of an 8,192-point window: at 48 kHz a bin is 5.86 Hz, so the tolerance
    // is about 8.8 Hz; at 16 kHz it is about 2.9 Hz.
    const double bin = double(c.want.sample_rate) / 8192 * 1.5;
    for (std::size_t k = 0; k < ch; ++k) {
      // A stereo source has its second channel at one and a half times the first: 1000 and 1500
      // Hz. A mono source decoded to two channels must show the same tone in both.
      const double want = c.channels == 1 ? c.freq : c.freq * (1 + double(k) / 2);
      // The first 2,048 frames are left out, as a codec's start is not yet a steady tone. In
      // interleaved samples, k picks the channel and ch is the step to its next sample.
      EXPECT_NEAR(audio_test::peak_frequency(d.pcm, 2048 * ch + k, ch, 8192, c.want.sample_rate), want, bin);
    }
    // A 0.5 sine: -9 dBFS, through a lossy codec.
    const double level = 20 * std::log10(audio_test::rms(d.pcm, 2048 * ch, 1, 4096 * ch));
    EXPECT_NEAR(level, -9.0, 1.5);

    // Converted for playout, the tone keeps its pitch at 48 kHz.
    const auto stereo = convert_to_playout(d.pcm, d.format.channels, d.format.sample_rate);
    EXPECT_NEAR(audio_test::peak_frequency(stereo, 4096, 2, 8192, 48000), c.freq, 48000.0 / 8192 * 1.5);
    // Sample 4097 is the right channel of frame 2,048, whose left sample is 4096.
    EXPECT_NEAR(audio_test::peak_frequency(stereo, 4097, 2, 8192, 48000), c.channels == 1 ? c.freq : c.freq * 1.5,
                48000.0 / 8192 * 1.5);
  }
}

// A rate without an entry, such as 44000 or 0, must give no config rather than that of a near
// rate.
TEST(AacSpecificConfig, Table) {
  struct Case {
    uint32_t rate, channels;
    std::optional<std::array<uint8_t, 2>> want;
  };
  const Case cases[] = {
      {48000, 2, std::array<uint8_t, 2>{0x11, 0x90}}, {44100, 2, std::array<uint8_t, 2>{0x12, 0x10}},
      {48000, 1, std::array<uint8_t, 2>{0x11, 0x88}}, {96000, 2, std::array<uint8_t, 2>{0x10, 0x10}},
      {7350, 1, std::array<uint8_t, 2>{0x16, 0x08}},  {16000, 1, std::array<uint8_t, 2>{0x14, 0x08}},
      {44000, 2, std::nullopt},                       {0, 2, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(aac_specific_config(c.rate, c.channels), c.want) << c.rate << "x" << c.channels;
}

// The two makers differ in what they refuse: open_audio_decoder takes AAC with 0 or 12 channels,
// while new_aac_decoder turns down 0, 6 and 16. Both match codec names by case, so "AAC" fails
// where "aac" works.
TEST(DecoderErrors, MakingFailsWithTheseTexts) {
  struct Case {
    bool portable;
    std::string codec;
    uint32_t rate, channels;
    std::string want;  // empty: succeeds
  };
  const Case cases[] = {
      {false, "AAC", 48000, 2, "unsupported codec AAC"},
      {false, "mp3", 48000, 2, "unsupported codec mp3"},
      {false, "aac", 48000, 0, ""},   // decodes as mono
      {false, "aac", 48000, 12, ""},  // decodes 8
      {false, "opus", 16000, 2, ""},
      {true, "opus", 48000, 2, "unsupported codec opus (this build decodes AAC only)"},
      {true, "AAC", 48000, 2, "unsupported codec AAC (this build decodes AAC only)"},
      {true, "aac", 44000, 2, "unsupported AAC sample rate 44000"},
      {true, "aac", 44000, 9, "unsupported AAC sample rate 44000"},  // the rate is checked first
      {true, "aac", 48000, 6, "unsupported AAC channel count 6"},
      {true, "aac", 48000, 16, "unsupported AAC channel count 16"},  // beyond what an AudioSpecificConfig holds
      {true, "aac", 48000, 0, "unsupported AAC channel count 0"},
      {true, "aac", 7350, 1, "AAC decoder: AudioSpecificConfig refused"},  // FAAD2 has no 7,350 Hz tables
      {true, "aac", 8000, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + " " + std::to_string(c.rate) + "x" + std::to_string(c.channels));
    auto d = c.portable ? new_aac_decoder(c.codec, c.rate, c.channels) : open_audio_decoder(c.codec, c.rate, c.channels);
    if (c.want.empty()) {
      // Checked before the decoder is used below, as an expected that holds an error has no value
      // to dereference.
      ASSERT_TRUE(d) << d.error();
      std::vector<float> pcm;
      auto empty = (*d)->decode({}, pcm);  // an empty packet: nothing, no error
      EXPECT_TRUE(empty);
      EXPECT_TRUE(pcm.empty());
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), c.want);
    }
  }
}

// Either outcome of decoding passes, since a decoder may swallow junk without complaint; if it
// does report an error, the text must name its source.
TEST(DecoderErrors, GarbageIsAnErrorTextNeverACrash) {
  const std::vector<uint8_t> junk = {0xde, 0xad, 0xbe, 0xef, 0x00, 0xff, 0x12, 0x34, 0x56};
  for (bool portable : {false, true}) {
    auto d = portable ? new_aac_decoder("aac", 44100, 2) : open_audio_decoder("aac", 44100, 2);
    ASSERT_TRUE(d);
    std::vector<float> pcm;
    auto r = (*d)->decode(junk, pcm);
    if (!r) {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(r.error().rfind(portable ? "AAC decode: " : "avcodec_", 0), 0u) << r.error();
    }
  }
}

// The variable is changed between calls within one process, so a value cached at the first call
// would fail here.
TEST(DecoderChoice, FollowsTheSwitchAtEachDecoderMade) {
  // The last argument overwrites a value inherited from the environment.
  setenv("ORBILUNE_AUDIO_DECODER", "faad2", 1);
  auto a = make_audio_decoder("aac", 48000, 2);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->via(), "faad2");
  // With the switch on faad2, Opus is refused; there is no fallback to libavcodec.
  auto o = make_audio_decoder("opus", 48000, 2);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), "unsupported codec opus (this build decodes AAC only)");
  // The value is matched by case: "Faad2" is not the switch, and gives libavcodec rather than an
  // error.
  setenv("ORBILUNE_AUDIO_DECODER", "Faad2", 1);
  auto b = make_audio_decoder("aac", 48000, 2);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->via(), "libavcodec");
  // The environment belongs to the whole process, so the value would otherwise reach tests that
  // run later.
  unsetenv("ORBILUNE_AUDIO_DECODER");
}

}  // namespace
}  // namespace orbilune::audio
