// Real output through a private PulseAudio server with null sinks: the
// sound on each sink's monitor (pitch, level, channel layout), a change of
// the default sink, and a server that is killed and comes back.
#include <orbilune/audio/worker.hpp>

#include <orbilune_base/log.hpp>

#include "audio_support.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <future>
#include <thread>

namespace orbilune::audio {
namespace {

using namespace std::chrono_literals;
using audio_test::PulseServer;

using audio_test::tone_amplitude;

const PulseServer::Sink kStereo{"stereo", 48000, 2, "Stereo"};
const PulseServer::Sink kMono{"mono", 44100, 1, "Mono"};
const PulseServer::Sink kQuad{"quad", 48000, 4, "Quad"};

class PulseOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new audio_test::fs::path(audio_test::make_temp_dir("orbilune-pulse-tones"));
    // Left 1 kHz, right 1.5 kHz, both at half scale.
    const auto f = audio_test::encode_tone(*dir_, "tone.ogg", 1000, 48000, 2, {"-c:a", "libopus", "-b:a", "128k"},
                                           "ogg", 12.0, 0.5);
    opus_ = new std::vector<std::vector<uint8_t>>(audio_test::ogg_packets(audio_test::read_file(f)));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    audio_test::fs::remove_all(*dir_, ec);
    delete dir_;
    delete opus_;
  }

  void SetUp() override {
    ASSERT_GT(opus_->size(), 100u);
    server_ = std::make_unique<PulseServer>(std::vector<PulseServer::Sink>{kStereo, kMono, kQuad});
    ASSERT_EQ(server_->pactl({"info"}), 0) << "private PulseAudio did not start";
    ASSERT_EQ(server_->pactl({"set-default-sink", "stereo"}), 0);
    worker_ = std::make_unique<AudioWorker>();
    worker_->handle(AudioCmd::Config{"opus", 48000, 2});
    next_ = Clock::now();
  }
  void TearDown() override {
    worker_.reset();
    server_.reset();
  }

  // One packet every 20 ms, as the phone sends them.
  void feed(std::chrono::milliseconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) feed_one();
  }
  void feed_one() {
    worker_->handle(AudioCmd::Packet{uint64_t(sent_) * 20000, (*opus_)[sent_ % opus_->size()]});
    ++sent_;
    worker_->after_wake();
    next_ += 20ms;
    std::this_thread::sleep_until(next_);
  }
  // Feeds until a log line contains `needle`, at most `limit`.
  bool feed_until(std::string_view needle, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (cap_.contains(needle)) return true;
      feed_one();
    }
    return cap_.contains(needle);
  }
  // Feeds until a statistics line shows sound leaving the buffer. A null
  // sink that was idle may first sit on a block of up to two seconds that it
  // rendered before our stream asked for low latency.
  bool feed_until_sounding(std::chrono::milliseconds limit = 6s) {
    const std::size_t from = cap_.texts("orbilune::audio").size();
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      const auto lines = cap_.texts("orbilune::audio");
      for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(" dBFS | buffer ") != std::string::npos && lines[i].find("(priming)") == std::string::npos) {
          return true;
        }
      }
      feed_one();
    }
    return false;
  }
  // Records `seconds` of a sink's monitor while feeding.
  std::vector<float> record_while_feeding(const PulseServer::Sink& s, double seconds) {
    auto rec = std::async(std::launch::async, [&] { return server_->record(s, seconds); });
    while (rec.wait_for(0s) != std::future_status::ready) feed_one();
    return rec.get();
  }

  static void expect_tone_on(const std::vector<float>& rec, const PulseServer::Sink& s) {
    const std::size_t ch = s.channels;
    const std::size_t frames = rec.size() / ch;
    ASSERT_GT(frames, 16384u) << s.name;
    const double rate = s.rate;
    // The loudest of five windows: a scheduling hiccup of the shared machine
    // may leave a gap in one, while a wrong layout or pitch shows in all.
    std::size_t from = 0;
    double best = -1;
    for (std::size_t w = 1; w <= 5; ++w) {
      const std::size_t at = (frames - 8192) * w / 6 * ch;
      const double a = tone_amplitude(rec, at, ch, 8192, rate, 1000);
      if (a > best) {
        best = a;
        from = at;
      }
    }
    if (ch == 1) {
      // Mono: (L + R) / 2.
      EXPECT_NEAR(tone_amplitude(rec, from, 1, 8192, rate, 1000), 0.25, 0.04);
      EXPECT_NEAR(tone_amplitude(rec, from, 1, 8192, rate, 1500), 0.25, 0.04);
      return;
    }
    EXPECT_NEAR(tone_amplitude(rec, from, ch, 8192, rate, 1000), 0.5, 0.06) << s.name;
    EXPECT_LT(tone_amplitude(rec, from, ch, 8192, rate, 1500), 0.02) << s.name;
    EXPECT_NEAR(tone_amplitude(rec, from + 1, ch, 8192, rate, 1500), 0.5, 0.06) << s.name;
    EXPECT_LT(tone_amplitude(rec, from + 1, ch, 8192, rate, 1000), 0.02) << s.name;
    EXPECT_NEAR(20 * std::log10(audio_test::rms(rec, from, ch, 8192)), -9.0, 1.0) << s.name;
    for (std::size_t k = 2; k < ch; ++k) EXPECT_LT(audio_test::rms(rec, from + k, ch, 8192), 1e-4) << s.name << k;
  }

  static audio_test::fs::path* dir_;
  static std::vector<std::vector<uint8_t>>* opus_;
  orbilune_log::CaptureSink cap_;
  std::unique_ptr<PulseServer> server_;
  std::unique_ptr<AudioWorker> worker_;
  std::size_t sent_ = 0;
  Clock::time_point next_;
};
audio_test::fs::path* PulseOutput::dir_ = nullptr;
std::vector<std::vector<uint8_t>>* PulseOutput::opus_ = nullptr;

TEST_F(PulseOutput, PlaysOnTheDefaultSinkInItsRateAndLayout) {
  for (const auto& s : {kStereo, kMono, kQuad}) {
    SCOPED_TRACE(s.name);
    // Stopped first: a stream moved onto an idle sink may make the server
    // switch that sink's rate to the stream's.
    worker_->handle(AudioCmd::Stop{});
    ASSERT_EQ(server_->pactl({"set-default-sink", s.name}), 0);
    const std::string label =
        "audio: playing on " + s.description + " " + std::to_string(s.rate) + " Hz x" + std::to_string(s.channels);
    ASSERT_TRUE(feed_until(label)) << "no \"" << label << "\"";
    ASSERT_TRUE(feed_until_sounding());
    expect_tone_on(record_while_feeding(s, 1.2), s);
  }
}

TEST_F(PulseOutput, FollowsAChangeOfTheDefaultSink) {
  ASSERT_TRUE(feed_until("audio: playing on Stereo 48000 Hz x2"));
  feed(200ms);
  ASSERT_EQ(server_->pactl({"set-default-sink", "quad"}), 0);
  ASSERT_TRUE(feed_until("audio: playing on Quad 48000 Hz x4"));
  EXPECT_TRUE(cap_.contains("audio: output stream error: "));
  EXPECT_TRUE(cap_.contains("audio: output stream failed; reopening"));
  ASSERT_TRUE(feed_until_sounding());
  expect_tone_on(record_while_feeding(kQuad, 1.2), kQuad);
}

TEST_F(PulseOutput, SoundComesBackAfterTheServerIsKilled) {
  ASSERT_TRUE(feed_until("audio: playing on Stereo 48000 Hz x2"));
  feed(200ms);
  server_->kill();
  ASSERT_TRUE(feed_until("audio: output stream error: "));
  ASSERT_TRUE(feed_until("audio: output stream failed; reopening"));
  ASSERT_TRUE(feed_until("audio: no output device"));
  cap_.clear();
  ASSERT_TRUE(server_->start());
  ASSERT_EQ(server_->pactl({"set-default-sink", "stereo"}), 0);
  ASSERT_TRUE(feed_until("audio: playing on Stereo 48000 Hz x2"));
  ASSERT_TRUE(feed_until_sounding());
  expect_tone_on(record_while_feeding(kStereo, 1.2), kStereo);
}

// No sound server for a long while: the worker tries again once a second
// (here a second of its clock per packet) and warns once.
TEST_F(PulseOutput, NoServerIsWarnedAboutOnceWhileTriedEverySecond) {
  server_->kill();
  worker_.reset();
  orbilune_log::init("info,orbilune::audio=debug", orbilune_log::Style::never);
  auto now = Clock::now();
  WorkerOptions o;
  o.now = [&] { return now; };
  AudioWorker w(std::move(o));
  w.handle(AudioCmd::Config{"opus", 48000, 2});
  auto count = [&](orbilune_log::Level level) {
    std::size_t n = 0;
    for (const auto& r : cap_.records()) n += r.level == level && r.message == "audio: no output device";
    return n;
  };
  for (std::size_t i = 0; i < 20; ++i) {
    now += 1001ms;
    w.handle(AudioCmd::Packet{uint64_t(i) * 20000, (*opus_)[i]});
  }
  orbilune_log::init(orbilune_log::kDefaultFilter, orbilune_log::Style::never);
  EXPECT_EQ(count(orbilune_log::Level::warn), 1u);
  EXPECT_EQ(count(orbilune_log::Level::debug), 19u);  // the retries
  EXPECT_EQ(w.stream(), nullptr);
}

// A server that stops answering: each try to open a stream waits its bounded
// time, but not once per packet, so the packets behind keep moving and a Stop
// comes through.
TEST_F(PulseOutput, AHungServerHoldsUpNeitherPacketsNorAStop) {
  ASSERT_TRUE(feed_until("audio: playing on Stereo 48000 Hz x2"));
  worker_->handle(AudioCmd::Stop{});  // the next packet needs a new stream
  server_->signal(SIGSTOP);
  auto [tx, rx] = orbilune_core::unbounded_channel<AudioCmd>();
  std::thread th([&, rx = std::move(rx)]() mutable { run_audio_worker(*worker_, rx); });
  // Three seconds of packets as the phone sends them, then a Stop.
  for (int i = 0; i < 150; ++i) {
    tx.send(AudioCmd::Packet{uint64_t(i) * 20000, (*opus_)[std::size_t(i) % opus_->size()]});
    next_ += 20ms;
    std::this_thread::sleep_until(next_);
  }
  tx.send(AudioCmd::Stop{});
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (const auto& l : cap_.texts("orbilune::audio")) n += l.rfind(needle, 0) == 0;
    return n;
  };
  // Bounded by a try or two, not by 150 of them.
  const auto limit = Clock::now() + 15s;
  while (count("audio: playback stopped after") < 2 && Clock::now() < limit) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count("audio: playback stopped after"), 2u);
  EXPECT_LE(count("audio: no output device"), 3u);
  { auto closing = std::move(tx); }
  th.join();
  server_->signal(SIGCONT);
}

}  // namespace
}  // namespace orbilune::audio
