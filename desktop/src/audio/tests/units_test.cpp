// Display-free tables: the playout buffer's numbers, conversion, levels, the
// WAV header and the statistics line.
#include <orbilune/audio/convert.hpp>
#include <orbilune/audio/playout.hpp>
#include <orbilune/audio/wav.hpp>

#include "audio_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace orbilune::audio {
namespace {

// Pushes synthetic stereo blocks through the playout buffer and the converter and compares the
// results with exact frame counts and samples. In the playout tests a block is appended to a
// shared buffer, a cursor pulls it out in device-sized callbacks, and the test then reads the
// buffer's counters. The conversion tests call the converter directly, first on single blocks and
// then on streams cut into packets, where state carries over between calls. No thread or audio
// device is involved, so elapsed time is the number of frames pulled, at 48,000 buffer frames per
// second.
std::vector<float> frames_of(std::size_t n, float l = 0.5f, float r = -0.25f) {
  std::vector<float> v;
  v.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    v.push_back(l);
    v.push_back(r);
  }
  return v;
}

// The producer and the device callback side by side on one thread: feed() appends to the same
// buffer that pull() drains through the cursor. That is why the tests can read and set buffer
// fields directly without taking the lock.
struct Rig {
  explicit Rig(uint32_t rate = 48000, uint32_t channels = 2)
      : buf(std::make_shared<PlayoutBuffer>()), cursor(buf, rate, channels) {}
  std::vector<float> pull(std::size_t device_frames) {
    // Prefilled with 99, a value no test feeds, so a sample that fill_output left unwritten would
    // fail the checks for silence or tone.
    std::vector<float> out(device_frames * cursor.device_channels, 99.0f);
    fill_output(cursor, out.data(), out.size());
    return out;
  }
  void feed(std::size_t frames) { append(*buf, frames_of(frames)); }
  uint64_t queued() {
    // queued_frames_locked() expects the caller to hold the mutex. The guard ends with this call,
    // so pull() and feed() can follow freely.
    std::lock_guard lk(buf->mu);
    return buf->queued_frames_locked();
  }
  std::shared_ptr<PlayoutBuffer> buf;
  // Must stay declared after buf: members are initialised in declaration order, and the cursor is
  // built from buf.
  PlayoutCursor cursor;
};

// The starting target is 2,880 frames, 60 ms at 48 kHz. One frame short of it, a callback gives
// silence and leaves the queue alone; the frame that completes it starts playback in the very next
// callback.
TEST(Playout, PrimesToTheTargetThenPlays) {
  Rig rig;
  rig.feed(2879);
  auto out = rig.pull(480);
  EXPECT_FALSE(rig.buf->playing);
  EXPECT_EQ(rig.queued(), 2879u);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(rig.buf->out_samples, 960u);  // silence still counts as played

  rig.feed(1);
  out = rig.pull(480);
  EXPECT_TRUE(rig.buf->playing);
  EXPECT_EQ(rig.queued(), 2880u - 480u);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], -0.25f);
  EXPECT_EQ(rig.buf->dropped_frames, 0u);
}

// The excess is measured against the 2,880 target: 4,800 is exactly 1,920 over and stays, while
// 4,801 is 1,921 over and loses the full 1,921, not just the one frame past the tolerance.
TEST(Playout, ExcessAtStartIsDroppedDownToTheTarget) {
  struct Case {
    std::size_t queued;
    uint64_t dropped;
  };
  // At most 1,920 over the target is tolerated; beyond, all excess goes.
  for (const Case c : {Case{7000, 4120}, Case{4800, 0}, Case{4801, 1921}}) {
    Rig rig;
    rig.feed(c.queued);
    // One device frame is enough, because the trim happens in the callback that starts playback.
    rig.pull(1);
    EXPECT_EQ(rig.buf->dropped_frames, c.dropped) << c.queued;
    EXPECT_TRUE(rig.buf->playing);
  }
}

TEST(Playout, UnderrunsGrowTheTargetToItsMaximumAndCleanPlayDecaysIt) {
  Rig rig;
  // Each underrun adds 960 frames (20 ms) to the target, from 2,880 up to 9,600. The seventh step
  // reaches that maximum and the eighth shows it holding.
  const uint64_t want[] = {3840, 4800, 5760, 6720, 7680, 8640, 9600, 9600};
  for (uint64_t w : want) {
    // The queue is empty here after the previous underrun, so feeding exactly the target primes
    // the buffer without any excess to drop. The pull then asks for 100 frames more than there
    // are.
    rig.feed(rig.buf->target_frames);
    auto out = rig.pull(rig.buf->target_frames + 100);  // runs dry inside this callback
    EXPECT_FALSE(rig.buf->playing);
    EXPECT_EQ(rig.buf->target_frames, w);
    EXPECT_EQ(out.back(), 0.0f);  // the rest of the callback is silence
  }
  EXPECT_EQ(rig.buf->underruns, 8u);

  // Ten seconds without an underrun (480,000 frames, the priming callback's
  // included) take the target down by 480 frames, once.
  rig.feed(rig.buf->target_frames);
  rig.pull(480);
  ASSERT_TRUE(rig.buf->playing);
  // With the priming callback this makes 999 callbacks of 480 frames, or 479,520, one callback
  // short of the ten seconds. Feeding before pulling keeps the level steady, so no underrun
  // restarts the count.
  for (int i = 0; i < 998; ++i) {
    rig.feed(480);
    rig.pull(480);
  }
  EXPECT_EQ(rig.buf->target_frames, 9600u);  // 479,520 frames taken
  rig.feed(480);
  rig.pull(480);
  EXPECT_EQ(rig.buf->target_frames, 9120u);
  // The count starts over after a decay, so the next 480 frames come off after another ten clean
  // seconds.
  EXPECT_EQ(rig.buf->frames_since_underrun, 0u);
  EXPECT_EQ(rig.buf->underruns, 8u);
}

// A window is 100 callbacks of 480 frames, one second. What counts is the lowest level seen in it,
// so a short burst that drains again causes no trim.
TEST(Playout, DriftCheckTrimsWhatStaysAboveTheTarget) {
  struct Case {
    std::size_t extra;  // queued above the target once playing
    bool trims;
  };
  for (const Case c : {Case{4000, true}, Case{1900, false}}) {
    SCOPED_TRACE(c.extra);
    Rig rig;
    rig.feed(2880);
    rig.pull(480);  // starts playing, 2,400 left
    // With 4,000 extra the queue holds 6,880 before each pull and 6,400 after it, so 3,520 frames
    // are dropped to get back to 2,880. With 1,900 extra the low level is 4,300, just 1,420 over
    // the target, and nothing is dropped.
    rig.feed(480 + c.extra);
    // The priming callback opened the first window, with its low level of
    // 2,400 frames, and 99 more callbacks close it untouched; the second
    // window (100 callbacks) sees only the raised level.
    uint64_t lowest = UINT64_MAX;
    for (int i = 0; i < 199; ++i) {
      const uint64_t before = rig.queued();
      rig.pull(480);
      // The 99th callback of the loop closes the first window. Its low level of 2,400 lies under
      // the target, so the raised queue must still be whole.
      if (i == 98) {
        EXPECT_EQ(rig.buf->dropped_frames, 0u);
      }
      // The level right after the callback's 480 frames are taken but before any trim, which is
      // why it is worked out from the level beforehand.
      if (i >= 99) lowest = std::min(lowest, before - 480);
      // No feed after the last callback, so the checks below see the queue just as the window's
      // end left it.
      if (i < 198) rig.feed(480);
    }
    EXPECT_EQ(rig.buf->window_frames, 0u);  // a new window began
    if (c.trims) {
      EXPECT_EQ(lowest, 6400u);
      EXPECT_EQ(rig.buf->dropped_frames, lowest - 2880);
      EXPECT_EQ(rig.queued(), 2880u);
    } else {
      EXPECT_EQ(rig.buf->dropped_frames, 0u);
      EXPECT_EQ(rig.queued(), 2880u + c.extra - 480);
    }
  }
}

// The limit is in samples, so it holds 24,000 stereo frames, half a second. The first two feeds
// make 55,000 samples; the oldest 7,000, or 3,500 frames, go.
TEST(Playout, RingKeepsTheNewest48000Samples) {
  Rig rig;
  rig.feed(22500);  // 45,000 samples
  rig.feed(5000);   // 10,000 more
  EXPECT_EQ(rig.queued(), 24000u);
  EXPECT_EQ(rig.buf->dropped_frames, 3500u);
  rig.feed(30000);  // a block larger than the ring itself
  EXPECT_EQ(rig.queued(), 24000u);
  // The third feed pushes out the 24,000 queued frames and also the first 6,000 of its own block,
  // and both count as dropped.
  EXPECT_EQ(rig.buf->dropped_frames, 3500u + 30000u);
}

TEST(Playout, DeviceRatesAndLayouts) {
  {
    // 44.1 kHz: one second of device output takes 48,000 buffer frames.
    Rig rig(44100, 2);
    rig.feed(2880);
    uint64_t taken = 0;
    for (int i = 0; i < 100; ++i) {
      const uint64_t before = rig.queued();
      // 441 frames at 44.1 kHz last 10 ms and so use up 480 buffer frames, which the feed below
      // puts back.
      rig.pull(441);
      taken += before - rig.queued();
      rig.feed(480);
    }
    EXPECT_NEAR(double(taken), 48000.0, 1.0);
    EXPECT_EQ(rig.buf->underruns, 0u);
  }
  struct Layout {
    uint32_t channels;
    std::vector<float> frame;
  };
  // Mono gets the average, (0.5 - 0.25) / 2 = 0.125. Channels beyond the first two stay silent
  // rather than repeating left and right.
  for (const auto& c : {Layout{1, {0.125f}}, Layout{2, {0.5f, -0.25f}}, Layout{4, {0.5f, -0.25f, 0.0f, 0.0f}},
                        Layout{6, {0.5f, -0.25f, 0, 0, 0, 0}}}) {
    Rig rig(48000, c.channels);
    rig.feed(2880);
    auto out = rig.pull(10);
    for (std::size_t f = 0; f < 10; ++f) {
      for (std::size_t k = 0; k < c.channels; ++k) EXPECT_EQ(out[f * c.channels + k], c.frame[k]) << c.channels;
    }
    // The level counters describe the stereo signal before it is laid out for the device: ten
    // frames count as 20 samples with the same energy, whether the device has one channel or six.
    EXPECT_EQ(rig.buf->out_samples, 20u);
    EXPECT_NEAR(rig.buf->out_sum_sq, 10 * (0.25 + 0.0625), 1e-9);
  }
}

// Only the queued sound and the playing state are cleared. A target raised by earlier underruns
// survives, and so do the counters.
TEST(Playout, ResetKeepsTargetAndCounters) {
  Rig rig;
  rig.feed(100);
  rig.buf->target_frames = 5760;
  rig.buf->dropped_frames = 7;
  reset(*rig.buf);
  EXPECT_EQ(rig.queued(), 0u);
  EXPECT_FALSE(rig.buf->playing);
  EXPECT_EQ(rig.buf->target_frames, 5760u);
  EXPECT_EQ(rig.buf->dropped_frames, 7u);
}

// Output frame k sits at input position k × rate / 48000 and needs the input frame after that
// position. For 1,024 frames at 44.1 kHz the position must stay below 1,023, which gives 1,114
// frames. At 48 kHz nothing is interpolated, so the last frame comes out too.
TEST(Conversion, ChannelsAndRates) {
  struct Case {
    const char* name;
    uint32_t channels, rate;
    std::size_t in_frames;
    std::size_t want_frames;
  };
  const Case cases[] = {
      {"mono 48k", 1, 48000, 960, 960},      {"stereo 48k", 2, 48000, 960, 960},
      {"six 48k", 6, 48000, 960, 960},       {"aac 44.1k", 2, 44100, 1024, 1114},
      {"one frame 96k", 2, 96000, 1, 0},     {"96k", 2, 96000, 1024, 512},
      {"rate 0 as 48k", 2, 0, 100, 100},     {"channels 0 as mono", 0, 48000, 10, 10},
      // The last input frame waits for the next block: its interpolation
      // needs the frame after it.
      {"16k mono", 1, 16000, 320, 957},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t ch = c.channels ? c.channels : 1;
    std::vector<float> in(c.in_frames * ch);
    for (std::size_t f = 0; f < c.in_frames; ++f) {
      // Each channel holds its own constant, which interpolation leaves unchanged, so the output
      // value tells which input channel it came from.
      for (std::size_t k = 0; k < ch; ++k) in[f * ch + k] = float(k + 1) * 0.1f;
    }
    const auto out = convert_to_playout(in, c.channels, c.rate);
    ASSERT_EQ(out.size(), 2 * c.want_frames);
    for (std::size_t f = 0; f < c.want_frames; ++f) {
      EXPECT_FLOAT_EQ(out[2 * f], 0.1f);
      EXPECT_FLOAT_EQ(out[2 * f + 1], ch == 1 ? 0.1f : 0.2f);  // mono to both sides; beyond two dropped
    }
  }
}

TEST(Conversion, InterpolatesBetweenInputFrames) {
  // A 24 kHz ramp doubles: every second output frame lies halfway. The
  // frames after the block's last one need the next block, which then
  // carries on from it.
  PlayoutConverter c;
  // The step is half an input frame. Three input frames yield positions 0, 0.5, 1 and 1.5;
  // position 2 waits for the next block, whose single frame then releases 2 and 2.5. The right
  // side is the negated left, so mixed-up channels would show.
  std::vector<float> in = {0.0f, 0.0f, 1.0f, -1.0f, 2.0f, -2.0f};
  EXPECT_EQ(c.convert(in, 2, 24000), (std::vector<float>{0, 0, 0.5f, -0.5f, 1, -1, 1.5f, -1.5f}));
  in = {3.0f, -3.0f};
  EXPECT_EQ(c.convert(in, 2, 24000), (std::vector<float>{2, -2, 2.5f, -2.5f}));
}

// Interleaved stereo: left a sine of `freq`, right one of 1.5 × `freq`.
std::vector<float> stereo_sine(std::size_t frames, double rate, double freq, double amp = 0.5) {
  std::vector<float> v(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    v[2 * i] = float(amp * std::sin(2 * M_PI * freq * double(i) / rate));
    v[2 * i + 1] = float(amp * std::sin(2 * M_PI * 1.5 * freq * double(i) / rate));
  }
  return v;
}

// Converts `in` (stereo at `rate`) in blocks of the given sizes, cycled.
std::vector<float> convert_in_blocks(PlayoutConverter& c, const std::vector<float>& in, uint32_t rate,
                                     const std::vector<std::size_t>& sizes) {
  std::vector<float> out;
  // The block index k moves on even when a size is 0, so empty blocks are passed to the converter
  // too. At least one size must be above 0 or the loop would not end.
  for (std::size_t at = 0, k = 0; at < in.size() / 2; ++k) {
    const std::size_t n = std::min(sizes[k % sizes.size()], in.size() / 2 - at);
    const auto got = c.convert(std::span<const float>(in).subspan(2 * at, 2 * n), 2, rate);
    out.insert(out.end(), got.begin(), got.end());
    at += n;
  }
  return out;
}

// The same three seconds go through in one call and in packets, and the samples must be identical,
// not merely close. The 96 kHz case uses blocks shorter than the two input frames that one output
// frame spans, so some calls can return nothing.
TEST(Conversion, AStreamInPacketsResamplesAsOneWithoutSeams) {
  struct Case {
    const char* name;
    uint32_t rate;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"aac 44.1k", 44100, {1024}},          {"aac 44.1k, uneven", 44100, {1, 7, 1024, 2048, 333}},
      {"22.05k", 22050, {1024}},             {"16k", 16000, {320}},
      {"96k, shorter than its step", 96000, {1, 1, 3}}, {"32k", 32000, {1024, 960}},
      {"empty blocks between", 44100, {1024, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = stereo_sine(c.rate * 3, c.rate, 1000);
    const auto whole = convert_to_playout(in, 2, c.rate);
    PlayoutConverter conv;
    const auto split = convert_in_blocks(conv, in, c.rate, c.sizes);
    ASSERT_EQ(split.size(), whole.size());
    EXPECT_TRUE(split == whole) << "a seam between packets";
    // And the tone itself is smooth: no jump anywhere.
    EXPECT_EQ(audio_test::count_clicks(split, 0, 2, split.size() / 2, 48000, 1000, 0.5), 0u);
    // The right channel of stereo_sine runs at 1.5 times the left's 1,000 Hz.
    EXPECT_EQ(audio_test::count_clicks(split, 1, 2, split.size() / 2, 48000, 1500, 0.5), 0u);
  }
}

TEST(Conversion, OutputKeepsInStepWithTheInputOverManyPackets) {
  struct Case {
    uint32_t rate;
    std::size_t packet;
    std::size_t packets;
  };
  // Two minutes of 44.1 kHz AAC packets, and shorter runs of other rates.
  for (const Case c : {Case{44100, 1024, 5'168}, Case{22050, 1024, 500}, Case{16000, 320, 1'000},
                       Case{96000, 1024, 500}, Case{8000, 160, 1'000}, Case{11025, 1, 20'000}}) {
    SCOPED_TRACE(c.rate);
    PlayoutConverter conv;
    const std::vector<float> block(2 * c.packet, 0.25f);
    // Kept in 64 bits because the running total times 48,000 soon passes the 32-bit range.
    uint64_t in = 0, out = 0;
    // Behind by less than one input frame's worth, never ahead.
    const uint64_t slack = (48000 + c.rate - 1) / c.rate;
    for (std::size_t k = 0; k < c.packets; ++k) {
      out += conv.convert(block, 2, c.rate).size() / 2;
      in += c.packet;
      const uint64_t due = in * 48000 / c.rate;
      // Checked before the subtraction below, which would wrap around if the output were ahead.
      ASSERT_LE(out, due) << k;
      ASSERT_LE(due - out, slack) << k;
    }
    if (c.rate == 44100) {
      EXPECT_LE(in * 48000 / c.rate - out, 1u);
    }
  }
}

// The converter's carried frame and position belong to one rate and channel count. A change of
// either discards them just as reset() does, and going back to the old rate does not revive them.
TEST(Conversion, ANewStreamStartsAfresh) {
  const auto a = stereo_sine(1024, 44100, 1000);
  const auto fresh = convert_to_playout(a, 2, 44100);
  struct Case {
    const char* name;
    std::function<void(PlayoutConverter&)> before;
    bool carries;  // the block continues what came before
  };
  const auto other = stereo_sine(1000, 44100, 440);
  const auto mono = std::vector<float>(1000, 0.25f);
  const Case cases[] = {
      {"nothing before", [](PlayoutConverter&) {}, false},
      {"reset", [&](PlayoutConverter& c) { c.convert(other, 2, 44100); c.reset(); }, false},
      {"another rate between", [&](PlayoutConverter& c) { c.convert(other, 2, 44100); c.convert(other, 2, 48000); },
       false},
      {"another rate before", [&](PlayoutConverter& c) { c.convert(other, 2, 32000); }, false},
      {"another channel count before", [&](PlayoutConverter& c) { c.convert(mono, 1, 44100); }, false},
      {"the same stream before", [&](PlayoutConverter& c) { c.convert(other, 2, 44100); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayoutConverter conv;
    c.before(conv);
    const auto got = conv.convert(a, 2, 44100);
    if (c.carries) {
      // It starts from the carried frame of the earlier block.
      EXPECT_NE(got, fresh);
      // The fresh block begins at 0. After 1,000 earlier frames the next output position is 1088 ×
      // 0.91875 = 999.6, between the last old frame and the first new one, so the result is a
      // blend of both.
      EXPECT_NE(got[0], a[0]);
    } else {
      EXPECT_EQ(got, fresh);
    }
  }
}

// The text comes from the mean square: a full-scale sine has 0.5, which is -3.0 dB, and a
// half-scale square has 0.25, which is -6.0 dB. With no samples there is no level at all, so a
// dash is shown instead of "silent".
TEST(Levels, Texts) {
  struct Case {
    const char* name;
    std::vector<float> v;
    std::string want;
  };
  std::vector<float> sine, square, quiet;
  for (int i = 0; i < 48000; ++i) {
    sine.push_back(float(std::sin(2 * M_PI * 1000 * i / 48000.0)));
    square.push_back(i % 48 < 24 ? 1.0f : -1.0f);
    quiet.push_back(i % 2 ? 1e-6f : -1e-6f);  // -120 dBFS
  }
  std::vector<float> half(square.size());
  for (std::size_t i = 0; i < half.size(); ++i) half[i] = square[i] * 0.5f;
  const Case cases[] = {
      {"full-scale sine", sine, "-3.0 dBFS"}, {"full-scale square", square, "0.0 dBFS"},
      {"half square", half, "-6.0 dBFS"},     {"digital silence", std::vector<float>(100, 0.0f), "silent"},
      {"below -119", quiet, "silent"},        {"nothing", {}, "\u2014"},
  };
  for (const auto& c : cases) EXPECT_EQ(level_text(sum_of_squares(c.v), c.v.size()), c.want) << c.name;
  // A negative sum has no logarithm, and it must read as silence rather than as a broken number.
  EXPECT_EQ(level_text(-1.0, 4), "silent");
}

TEST(WavHeader, BytesForASizeAndAtTheLimit) {
  const std::array<uint8_t, 44> want = {
      'R', 'I', 'F', 'F', 0x2c, 0x01, 0x00, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16,  0,   0,   0,   1,    0,    2,    0,    0x80, 0xbb, 0, 0, 0x00, 0xee, 0x02, 0x00,
      4,   0,   16,  0,   'd',  'a',  't',  'a',  0x08, 0x01, 0x00, 0x00};
  // The RIFF size is the data size plus 36, here 264 + 36 = 300, stored low byte first as 0x2c
  // 0x01.
  EXPECT_EQ(wav_header(264), want);
  const auto empty = wav_header(0);
  EXPECT_EQ(empty[4], 36);
  EXPECT_EQ(empty[40], 0);
  // Within 36 bytes of the 32-bit limit the RIFF size stays at the limit.
  const auto full = wav_header(0xFFFFFFF0u);
  EXPECT_EQ((std::array<uint8_t, 4>{full[4], full[5], full[6], full[7]}), (std::array<uint8_t, 4>{0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ((std::array<uint8_t, 4>{full[40], full[41], full[42], full[43]}), (std::array<uint8_t, 4>{0xf0, 0xff, 0xff, 0xff}));
}

TEST(WavHeader, SamplesAreClampedScaledAndTruncated) {
  const std::vector<float> in = {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.5f, 1e-5f, NAN};
  std::vector<uint8_t> out(in.size() * 2);
  pcm16_le(in, out);
  const int16_t want[] = {0, 32767, -32767, 32767, -32767, 16383, -16383, 0, 0};
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The two bytes are joined as an int, low byte first; the cast to int16_t brings back the
    // sign.
    EXPECT_EQ(int16_t(out[2 * i] | (out[2 * i + 1] << 8)), want[i]) << i;
  }
}

// Buffer figures are counted in frames and shown in milliseconds at 48 frames each: 2,880 gives
// 60, and 3,500 gives 72.9, printed as 73.
TEST(StatsLine, Format) {
  StatsLine s;
  s.packets_per_s = 43.066;
  s.codec = "aac";
  // Exactly halfway between two whole numbers; the expected text has 12, not 13.
  s.jitter_ms = 12.5;
  s.decoded_level = "-9.0 dBFS";
  s.out_level = "silent";
  s.queued_ms = frames_ms(2880);
  s.target_ms = frames_ms(2880);
  s.priming = true;
  s.underruns = 2;
  s.dropped_ms = frames_ms(3500);
  s.errors = 1;
  s.device = "Speakers 48000 Hz x2";
  EXPECT_EQ(format_stats_line(s),
            "audio: 43 pkt/s aac | jitter 12 ms | decoded -9.0 dBFS | out silent | buffer 60/60 ms (priming) | "
            "underruns 2 | dropped 73 ms | errors 1 | Speakers 48000 Hz x2");
}

}  // namespace
}  // namespace orbilune::audio
