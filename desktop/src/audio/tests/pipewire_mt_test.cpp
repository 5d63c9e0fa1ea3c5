// Real output through a private PipeWire with WirePlumber and pipewire-pulse,
// what most current desktops run: a 44.1 kHz AAC tone played without a seam
// at its packets, a stream the user moves to another sink, a change of the
// default sink, and the server's own underflows.
#include <orbilune/audio/worker.hpp>

#include <orbilune_base/log.hpp>

#include "audio_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

namespace orbilune::audio {
namespace {

using namespace std::chrono_literals;
using audio_test::PipeWireServer;

const PipeWireServer::Sink kSpeakers{"speakers", 48000, 2, "Speakers"};
const PipeWireServer::Sink kOther{"other", 48000, 2, "Other"};

struct Track {
  std::string codec;
  uint32_t rate;
  std::vector<std::vector<uint8_t>> packets;
  std::chrono::microseconds period;  // one packet's sound
};

class PipeWireOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new audio_test::fs::path(audio_test::make_temp_dir("orbilune-pipewire-tones"));
    // Left 1 kHz, right 1.5 kHz, at half scale.
    const auto aac = audio_test::encode_tone(*dir_, "tone.aac", 1000, 44100, 2, {"-c:a", "aac", "-b:a", "160k"},
                                             "adts", 12.0, 0.5);
    aac_ = new Track{"aac", 44100, audio_test::adts_packets(audio_test::read_file(aac)),
                     std::chrono::microseconds(1024 * 1000000 / 44100)};
    const auto opus = audio_test::encode_tone(*dir_, "tone.ogg", 1000, 48000, 2, {"-c:a", "libopus", "-b:a", "128k"},
                                              "ogg", 12.0, 0.5);
    opus_ = new Track{"opus", 48000, audio_test::ogg_packets(audio_test::read_file(opus)), 20ms};
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    audio_test::fs::remove_all(*dir_, ec);
    delete dir_;
    delete aac_;
    delete opus_;
  }

  void start(const Track& t) {
    ASSERT_GT(t.packets.size(), 100u);
    track_ = &t;
    server_ = std::make_unique<PipeWireServer>(std::vector<PipeWireServer::Sink>{kSpeakers, kOther});
    ASSERT_EQ(server_->pactl({"info"}), 0) << "private PipeWire did not start";
    ASSERT_EQ(server_->pactl({"set-default-sink", "speakers"}), 0);
    worker_ = std::make_unique<AudioWorker>();
    worker_->handle(AudioCmd::Config{t.codec, t.rate, 2});
    next_ = Clock::now();
  }
  void TearDown() override {
    worker_.reset();
    server_.reset();
  }

  // One packet when it is due, as the phone sends them.
  void feed_one() {
    const auto& p = track_->packets;
    worker_->handle(AudioCmd::Packet{uint64_t(sent_) * uint64_t(track_->period.count()), p[sent_ % p.size()]});
    ++sent_;
    worker_->after_wake();
    next_ += track_->period;
    std::this_thread::sleep_until(next_);
  }
  bool feed_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (done()) return true;
      feed_one();
    }
    return done();
  }
  bool feed_until(std::string_view needle, std::size_t from = 0) {
    return feed_until([&] { return line_with(needle, from).has_value(); });
  }
  std::optional<std::string> line_with(std::string_view needle, std::size_t from = 0) {
    const auto lines = cap_.texts("orbilune::audio");
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return lines[i];
    }
    return std::nullopt;
  }
  std::size_t line_count() { return cap_.texts("orbilune::audio").size(); }
  // The underruns of the statistics lines from line `from` on.
  uint64_t underruns_since(std::size_t from) {
    const auto lines = cap_.texts("orbilune::audio");
    uint64_t n = 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
      const auto at = lines[i].find("| underruns ");
      if (at != std::string::npos) n += std::stoull(lines[i].substr(at + 12));
    }
    return n;
  }
  std::vector<float> record_while_feeding(const PipeWireServer::Sink& s, double seconds) {
    auto rec = std::async(std::launch::async, [&] { return server_->record(s, seconds); });
    while (rec.wait_for(0s) != std::future_status::ready) feed_one();
    return rec.get();
  }

  static audio_test::fs::path* dir_;
  static Track* aac_;
  static Track* opus_;
  const Track* track_ = nullptr;
  orbilune_log::CaptureSink cap_;
  std::unique_ptr<PipeWireServer> server_;
  std::unique_ptr<AudioWorker> worker_;
  std::size_t sent_ = 0;
  Clock::time_point next_;
};
audio_test::fs::path* PipeWireOutput::dir_ = nullptr;
Track* PipeWireOutput::aac_ = nullptr;
Track* PipeWireOutput::opus_ = nullptr;

// 1,024 frames at 44.1 kHz are 1,114.56 frames at 48 kHz: resampled packet
// by packet, the waveform jumps at every seam.
TEST_F(PipeWireOutput, A44kHzToneHasNoSeamAtItsPackets) {
  start(*aac_);
  ASSERT_TRUE(feed_until("audio: playing on Speakers 48000 Hz x2"));
  const std::size_t from = line_count();
  ASSERT_TRUE(feed_until([&] {
    auto l = line_with(" dBFS | buffer ", from);
    return l && l->find("(priming)") == std::string::npos;
  })) << "no sound left the buffer";
  const auto rec = record_while_feeding(kSpeakers, 3.0);
  const std::size_t frames = rec.size() / 2;
  ASSERT_GT(frames, 96000u);
  // The tone is there (the loudest of five windows: a stall of the shared
  // machine may leave a gap in one).
  double left = 0, right = 0;
  for (std::size_t w = 1; w <= 5; ++w) {
    const std::size_t at = (frames - 8192) * w / 6 * 2;
    left = std::max(left, audio_test::tone_amplitude(rec, at, 2, 8192, 48000, 1000));
    right = std::max(right, audio_test::tone_amplitude(rec, at + 1, 2, 8192, 48000, 1500));
  }
  ASSERT_GT(left, 0.3) << "no tone on the sink";
  ASSERT_GT(right, 0.3);
  // Seams repeat every packet (1,114.56 frames); the recorder's first 100 ms
  // are left out.
  const double period = 1024 * 48000.0 / 44100.0;
  const auto clicks_left = audio_test::click_positions(rec, 9600, 2, frames - 4800, 48000, 1000, 0.5);
  const auto clicks_right = audio_test::click_positions(rec, 9601, 2, frames - 4800, 48000, 1500, 0.5);
  const double seconds = double(frames - 4800) / 48000;
  // Resampled packet by packet: some 30 a second on the left, 20 on the right.
  EXPECT_LT(double(audio_test::count_periodic_clicks(clicks_left, period)) / seconds, 2.0)
      << clicks_left.size() << " clicks in all";
  EXPECT_LT(double(audio_test::count_periodic_clicks(clicks_right, period)) / seconds, 2.0)
      << clicks_right.size() << " clicks in all";
}

// The longest run of frames where both channels are near silence: a tone
// never has one longer than a few frames.
std::size_t longest_silence(const std::vector<float>& rec, std::size_t from_frame) {
  std::size_t run = 0, best = 0;
  for (std::size_t f = from_frame; 2 * f + 1 < rec.size(); ++f) {
    const bool quiet = std::abs(rec[2 * f]) < 1e-3f && std::abs(rec[2 * f + 1]) < 1e-3f;
    run = quiet ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// A user's move (a sound settings panel) is followed without a reopen: the
// same sink input plays on, the log and the statistics name the new sink,
// and later server events that are no change of the default sink (a new
// default source, a new sink) leave it where it is, without a gap.
TEST_F(PipeWireOutput, AMovedStreamPlaysOnWhereItWasPut) {
  start(*opus_);
  ASSERT_TRUE(feed_until("audio: playing on Speakers 48000 Hz x2"));
  std::vector<std::pair<std::string, std::string>> inputs;
  ASSERT_TRUE(feed_until([&] { return (inputs = server_->sink_inputs()).size() == 1; }));
  EXPECT_EQ(inputs[0].second, "speakers");
  const std::string id = inputs[0].first;
  const std::size_t from = line_count();
  // A session manager still starting up may let a move pass unseen: asked
  // again while the server says the stream is where it was.
  auto asked = Clock::now() - 1h;
  ASSERT_TRUE(feed_until([&] {
    if (line_with("audio: playing on Other 48000 Hz x2", from)) return true;
    if (Clock::now() - asked > 2s) {
      const auto now_on = server_->sink_inputs();
      if (now_on.size() == 1 && now_on[0].second == "speakers") {
        EXPECT_EQ(server_->pactl({"move-sink-input", now_on[0].first, "other"}), 0);
      }
      asked = Clock::now();
    }
    return false;
  }));
  ASSERT_TRUE(feed_until([&] {
    auto l = line_with(" dBFS | buffer ", line_count() > 0 ? line_count() - 1 : 0);
    return l && l->find("(priming)") == std::string::npos;
  }));
  // While the other sink's monitor records, the server changes under the
  // stream from another thread, as the user's desktop would.
  std::atomic<bool> changed{false};
  auto changes = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(600ms);
    int bad = server_->pactl({"set-default-source", "other.monitor"}) != 0;
    std::this_thread::sleep_for(400ms);
    bad += server_->pactl({"load-module", "module-null-sink", "sink_name=third"}) != 0;
    std::this_thread::sleep_for(400ms);
    bad += server_->pactl({"set-default-source", "speakers.monitor"}) != 0;
    changed = true;
    return bad;
  });
  const std::size_t recorded_from = line_count();
  const auto rec = record_while_feeding(kOther, 3.0);

  EXPECT_EQ(changes.get(), 0);
  ASSERT_TRUE(changed);
  ASSERT_TRUE(feed_until(" | errors ", line_count()));
  const bool underflow = underruns_since(recorded_from) > 0;
  inputs = server_->sink_inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].first, id) << "the stream was opened again";
  EXPECT_EQ(inputs[0].second, "other");
  EXPECT_FALSE(line_with("audio: output stream error: ", from)) << *line_with("audio: output stream error: ", from);
  EXPECT_FALSE(line_with("audio: output stream failed; reopening", from));
  const auto lines = cap_.texts("orbilune::audio");
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind("audio: playing on ", 0) == 0) {
      EXPECT_EQ(lines[i], "audio: playing on Other 48000 Hz x2");
    }
  }
  const std::string stats = *line_with(" | errors ", line_count() - 1);
  EXPECT_EQ(stats.substr(stats.rfind(" | ")), " | Other 48000 Hz x2") << stats;
  // The recorder's first 100 ms left out; a reopen is some 70 ms of silence.
  // A loaded machine's server may leave a gap of its own, which it reports.
  ASSERT_GT(rec.size(), 2u * 96000);
  if (!underflow) {
    EXPECT_LT(longest_silence(rec, 4800), 1920u) << "a gap in the sound on the sink it was moved to";
  }
  // A new default sink leaves the stream the user put elsewhere open: it was
  // not on the old default.
  const std::size_t before_default = line_count();
  ASSERT_EQ(server_->pactl({"set-default-sink", "third"}), 0);
  ASSERT_TRUE(feed_until(" | errors ", before_default));
  ASSERT_TRUE(feed_until(" | errors ", line_count()));
  inputs = server_->sink_inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].first, id) << "the moved stream was opened again for the new default sink";
  EXPECT_FALSE(line_with("audio: output stream error: ", before_default));
  EXPECT_FALSE(line_with("audio: output stream failed; reopening", before_default));
}

// A stream on the default sink, which the user did not move, goes along
// when the default sink changes.
TEST_F(PipeWireOutput, AStreamOnTheDefaultSinkFollowsItsChange) {
  start(*opus_);
  ASSERT_TRUE(feed_until("audio: playing on Speakers 48000 Hz x2"));
  std::vector<std::pair<std::string, std::string>> inputs;
  ASSERT_TRUE(feed_until([&] { return (inputs = server_->sink_inputs()).size() == 1; }));
  const std::size_t from = line_count();
  ASSERT_EQ(server_->pactl({"set-default-sink", "other"}), 0);
  ASSERT_TRUE(feed_until("audio: playing on Other 48000 Hz x2", from));
  ASSERT_TRUE(feed_until([&] {
    inputs = server_->sink_inputs();
    return inputs.size() == 1 && inputs[0].second == "other";
  }));
  const std::size_t later = line_count();
  ASSERT_TRUE(feed_until(" | errors ", later));
  const std::string stats = *line_with(" | errors ", later);
  EXPECT_EQ(stats.substr(stats.rfind(" | ")), " | Other 48000 Hz x2") << stats;
}

// The server's own buffer runs dry while the output callback is held up
// (here by holding the playout buffer's lock, which the callback takes):
// the statistics count each underflow the server reports as an underrun,
// though the playout buffer itself need not run empty, and the server's
// buffer grows.
TEST_F(PipeWireOutput, AServerUnderflowIsCountedAsAnUnderrun) {
  orbilune_log::init("info,orbilune::audio=debug", orbilune_log::Style::never);
  start(*opus_);
  ASSERT_TRUE(feed_until("audio: playing on Speakers 48000 Hz x2"));
  ASSERT_TRUE(feed_until([&] {
    auto l = line_with(" dBFS | buffer ", line_count() > 0 ? line_count() - 1 : 0);
    return l && l->find("(priming)") == std::string::npos && l->find("| underruns 0 |") != std::string::npos;
  }));
  // 400 ms queued ahead, so that the playout buffer outlasts the stall and
  // the sound the server skips after it to catch up.
  for (int i = 0; i < 20; ++i) {
    worker_->handle(AudioCmd::Packet{uint64_t(sent_) * 20000, track_->packets[sent_ % track_->packets.size()]});
    ++sent_;
  }
  const std::size_t from = line_count();
  {
    std::lock_guard lk(worker_->playout()->mu);
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(worker_->playout()->playing);
  }
  // From here on at the pace of the sound, 400 ms ahead.
  next_ = Clock::now();
  ASSERT_TRUE(feed_until(" | errors ", from));
  feed_until(" | errors ", line_count());
  // The underflows logged before the last statistics line but one: each is
  // in a statistics line by the last one.
  const auto lines = cap_.texts("orbilune::audio");
  std::vector<std::size_t> stats_at;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find("| underruns ") != std::string::npos) stats_at.push_back(i);
  }
  ASSERT_GE(stats_at.size(), 2u);
  std::size_t underflows = 0;
  for (std::size_t i = from; i < stats_at[stats_at.size() - 2]; ++i) {
    underflows += lines[i].rfind("audio: output underflow", 0) == 0;
  }
  orbilune_log::init(orbilune_log::kDefaultFilter, orbilune_log::Style::never);
  ASSERT_GE(underflows, 1u) << "the server reported no underflow";
  EXPECT_GE(underruns_since(from), underflows) << "the server's underflows are not in the statistics";
  // Raised by this underflow, or by one the loaded machine had before.
  EXPECT_TRUE(line_with("audio: output underflow; server buffer raised to "));
}

}  // namespace
}  // namespace orbilune::audio
