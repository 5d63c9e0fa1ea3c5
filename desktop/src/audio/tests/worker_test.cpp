// The worker's commands, playback ends, decoder choice, statistics, output
// failures and the WAV dump, on a fake clock and a fake output host.
#include <orbilune/audio/audio.hpp>
#include <orbilune/audio/worker.hpp>

#include <orbilune_base/log.hpp>

#include "audio_support.hpp"
#include "fake_output.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orbilune {
namespace {

TEST(AudioCodecs, ListFollowsTheDecoderSwitch) {
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {nullptr, {"opus", "aac"}},
      {"faad2", {"aac"}},
      {"FAAD2", {"opus", "aac"}},  // exact and case-sensitive
      {"", {"opus", "aac"}},
      {"libavcodec", {"opus", "aac"}},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("ORBILUNE_AUDIO_DECODER", c.value, 1);
    else unsetenv("ORBILUNE_AUDIO_DECODER");
    EXPECT_EQ(audio_codecs(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("ORBILUNE_AUDIO_DECODER");
}

TEST(AudioWorker, SpawnedWorkerTakesCommandsAndEndsWhenItsOwnerShutsItDown) {
  auto w = spawn_audio_worker();
  ASSERT_TRUE(w.tx);
  EXPECT_TRUE(w.thread.joinable());
  auto keep = w.tx;  // a sender still held elsewhere does not keep it running
  send_audio_cmd(*w.tx, AudioCmd::Config{"opus", 48000, 2});
  send_audio_cmd(*w.tx, AudioCmd::Stop{});
  w.shut_down();
  EXPECT_FALSE(w.thread.joinable());
  send_audio_cmd(*keep, AudioCmd::Stop{});  // dropped
}

}  // namespace
}  // namespace orbilune

namespace orbilune::audio {
namespace {

using namespace std::chrono_literals;

// A worker on a fake clock and a fake output host, with real decoders fed
// with ffmpeg-made packets.
class WorkerRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new audio_test::fs::path(audio_test::make_temp_dir("orbilune-worker"));
    const auto f = audio_test::encode_tone(*dir_, "tone.aac", 1000, 44100, 2, {"-c:a", "aac", "-b:a", "128k"},
                                           "adts", 2.0, 0.5);
    aac_ = new std::vector<std::vector<uint8_t>>(audio_test::adts_packets(audio_test::read_file(f)));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    audio_test::fs::remove_all(*dir_, ec);
    delete dir_;
    delete aac_;
  }

  void SetUp() override {
    unsetenv("ORBILUNE_DEV_AUDIO_DUMP");
    unsetenv("ORBILUNE_AUDIO_DECODER");
  }

  std::unique_ptr<AudioWorker> make() {
    WorkerOptions o;
    o.host = std::make_unique<audio_test::FakeOutputHost>(out_);
    o.now = [this] { return now_; };
    return std::make_unique<AudioWorker>(std::move(o));
  }
  void aac_config(AudioWorker& w) { w.handle(AudioCmd::Config{"aac", 44100, 2}); }
  // Packet i of the tone, stamped at its own time, arriving `late` after it.
  void packet(AudioWorker& w, std::size_t i, std::chrono::microseconds late = 0us) {
    w.handle(AudioCmd::Packet{uint64_t(i) * 1024 * 1000000 / 44100 + uint64_t(late.count()), (*aac_)[i % aac_->size()]});
  }
  std::vector<std::string> lines() { return cap_.texts("orbilune::audio"); }
  std::size_t count(std::string_view needle) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  static audio_test::fs::path* dir_;
  static std::vector<std::vector<uint8_t>>* aac_;
  std::shared_ptr<audio_test::FakeOutputState> out_ = std::make_shared<audio_test::FakeOutputState>();
  Clock::time_point now_ = Clock::time_point{} + 1000s;
  orbilune_log::CaptureSink cap_;
};
audio_test::fs::path* WorkerRig::dir_ = nullptr;
std::vector<std::vector<uint8_t>>* WorkerRig::aac_ = nullptr;

TEST_F(WorkerRig, ConfigKeepsOrDropsTheDecoder) {
  auto w = make();
  aac_config(*w);
  packet(*w, 0);
  ASSERT_TRUE(w->has_decoder());
  aac_config(*w);  // the same again
  EXPECT_TRUE(w->has_decoder());
  w->handle(AudioCmd::Config{"aac", 44100, 1});  // only the channels differ
  EXPECT_FALSE(w->has_decoder());
  EXPECT_TRUE(w->playing());  // a Config neither starts nor ends playback
  EXPECT_EQ(count("audio: stream config aac 44100 Hz x2"), 2u);
  EXPECT_EQ(count("audio: stream config aac 44100 Hz x1"), 1u);
  EXPECT_EQ(count("audio: decoding aac via libavcodec"), 1u);
}

TEST_F(WorkerRig, StopAndIdleEndPlayback) {
  auto w = make();
  w->handle(AudioCmd::Stop{});  // nothing playing: nothing logged
  EXPECT_EQ(count("playback"), 0u);

  aac_config(*w);
  for (std::size_t i = 0; i < 5; ++i) packet(*w, i);
  EXPECT_EQ(out_->opened, 1);
  EXPECT_EQ(count("audio: playing on Speakers 48000 Hz x2"), 1u);
  w->handle(AudioCmd::Stop{});
  EXPECT_EQ(count("audio: playback stopped after 5 packets"), 1u);
  EXPECT_EQ(out_->closed, 1);
  EXPECT_FALSE(w->has_decoder());

  // The configuration survives: the next packet plays again, with aac.
  packet(*w, 5);
  EXPECT_EQ(out_->opened, 2);
  EXPECT_EQ(count("audio: decoding aac via libavcodec"), 2u);
  now_ += 3s;
  w->after_wake();  // exactly three seconds is not enough
  EXPECT_TRUE(w->playing());
  now_ += 1ms;
  w->after_wake();
  EXPECT_FALSE(w->playing());
  EXPECT_EQ(count("audio: playback idle after 1 packets"), 1u);
}

TEST_F(WorkerRig, StatisticsLineOverAFakeClock) {
  auto w = make();
  aac_config(*w);
  // One second of 1,024-frame packets at 44.1 kHz, arriving 0..9 ms late.
  const auto t0 = now_;
  std::size_t i = 0;
  for (; i < 43; ++i) {
    now_ = t0 + std::chrono::microseconds(i * 1024 * 1000000 / 44100);
    packet(*w, i + 1, std::chrono::microseconds(-int64_t((i % 10) * 1000)));
    if (i == 10) out_->pull(2400);  // the device starts and takes 50 ms
    w->after_wake();
  }
  EXPECT_EQ(count("pkt/s"), 0u);
  now_ = t0 + 1s;
  w->after_wake();
  const auto all = lines();
  ASSERT_FALSE(all.empty());
  const std::string& line = all.back();
  EXPECT_EQ(line.rfind("audio: 43 pkt/s aac | jitter 9 ms | decoded ", 0), 0u) << line;
  EXPECT_NE(line.find(" dBFS | out "), std::string::npos) << line;
  EXPECT_NE(line.find(" | underruns 0 | "), std::string::npos) << line;
  EXPECT_NE(line.find(" | errors 0 | Speakers 48000 Hz x2"), std::string::npos) << line;

  // A paused phone with the stream open: 0 pkt/s, no jitter, decoded "—",
  // and "silent" once the buffer has run dry.
  out_->pull(48000);
  now_ += 1s;
  w->after_wake();
  const std::string paused = lines().back();
  EXPECT_EQ(paused.rfind("audio: 0 pkt/s aac | jitter 0 ms | decoded \u2014 | out ", 0), 0u) << paused;
  out_->pull(4800);
  now_ += 1s;
  w->after_wake();
  EXPECT_EQ(lines().back(),
            "audio: 0 pkt/s aac | jitter 0 ms | decoded \u2014 | out silent | buffer 0/80 ms (priming) | underruns 0 "
            "| dropped 0 ms | errors 0 | Speakers 48000 Hz x2");

  // With no packets and no stream, a period logs nothing.
  w->handle(AudioCmd::Stop{});
  const auto before = lines().size();
  now_ += 2s;
  w->after_wake();
  EXPECT_EQ(lines().size(), before);
}

TEST_F(WorkerRig, NoOutputKeepsDecodingIntoTheBuffer) {
  struct Case {
    const char* name;
    std::function<void(audio_test::FakeOutputState&)> set;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no device", [](auto& s) { s.device.reset(); }, "audio: no output device"},
      {"no config", [](auto& s) { s.config = orbilune_base::unexpected(std::string("gone")); },
       "audio: no output config: gone"},
      {"no stream", [](auto& s) { s.build_error = "busy"; }, "audio: could not open output stream: busy"},
      {"no play", [](auto& s) { s.play_error = "corked"; }, "audio: play failed: corked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap_.clear();
    out_ = std::make_shared<audio_test::FakeOutputState>();
    c.set(*out_);
    auto w = make();
    aac_config(*w);
    for (std::size_t i = 0; i < 30; ++i) {  // ~700 ms of sound, as it comes
      packet(*w, i);
      now_ += 23ms;
    }
    EXPECT_EQ(count(c.line), 1u);  // one try a second, not one per packet
    EXPECT_EQ(w->stream(), nullptr);
    now_ += 1s;
    w->after_wake();
    const std::string line = lines().back();
    // The ring keeps the newest 500 ms and counts what did not fit.
    EXPECT_NE(line.find("| buffer 500/60 ms (priming) |"), std::string::npos) << line;
    EXPECT_EQ(line.find("dropped 0 ms"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 11), "| no output") << line;
    // A second on, the next packet tries again, unless more commands wait
    // behind it; the same failure is not warned about again.
    const int tries = out_->device_queries;
    w->handle(AudioCmd::Packet{0, (*aac_)[30]}, /*backlog=*/true);
    EXPECT_EQ(out_->device_queries, tries);
    packet(*w, 31);
    EXPECT_EQ(out_->device_queries, tries + 1);
    EXPECT_EQ(count(c.line), 1u);
  }
}

TEST_F(WorkerRig, APacketOfManyFramesDecodesToOnePacketsWorth) {
  // Several seconds of 8 kbps AAC-LC access units in one packet: only the
  // first 5,760 frames are kept, and the next packet decodes as usual.
  const auto f = audio_test::encode_tone(*dir_, "low.aac", 440, 48000, 1, {"-c:a", "aac", "-b:a", "8k"}, "adts",
                                         10.0, 0.5);
  const auto units = audio_test::adts_packets(audio_test::read_file(f));
  ASSERT_GT(units.size(), 100u);
  std::vector<uint8_t> many;
  while (many.size() < 200'000) {
    for (const auto& u : units) many.insert(many.end(), u.begin(), u.end());
  }
  struct Case {
    const char* decoder;
    std::size_t frames;  // kept of the long packet
  };
  // FAAD2 decodes one access unit per call.
  for (const Case c : {Case{"libavcodec", kMaxPacketFrames}, Case{"faad2", 1024}}) {
    SCOPED_TRACE(c.decoder);
    setenv("ORBILUNE_AUDIO_DECODER", c.decoder, 1);
    cap_.clear();
    auto w = make();
    w->handle(AudioCmd::Config{"aac", 48000, 1});
    auto queued = [&] {
      std::lock_guard lk(w->playout()->mu);
      return w->playout()->queued_frames_locked();
    };
    w->handle(AudioCmd::Packet{0, units[0]});  // FAAD2 gives nothing for its first
    const std::size_t before = queued();
    w->handle(AudioCmd::Packet{21'333, many});
    EXPECT_EQ(queued() - before, c.frames);
    EXPECT_TRUE(w->has_decoder());
    w->handle(AudioCmd::Packet{141'333, units[7]});
    EXPECT_EQ(queued() - before, c.frames + 1024);
    EXPECT_EQ(count("audio: decode failed"), 0u);
  }
  unsetenv("ORBILUNE_AUDIO_DECODER");
}

TEST_F(WorkerRig, AnAllocationFailureIsThePacketsDecodeError) {
  auto w = make();
  aac_config(*w);
  out_->out_of_memory = true;
  packet(*w, 0);
  EXPECT_EQ(count("audio: decode failed (out of memory); resetting decoder"), 1u);
  EXPECT_FALSE(w->has_decoder());
  out_->out_of_memory = false;
  packet(*w, 1);
  EXPECT_EQ(out_->opened, 1);
  EXPECT_TRUE(w->has_decoder());
  now_ += 1s;
  w->after_wake();
  EXPECT_NE(lines().back().find("| errors 1 | Speakers 48000 Hz x2"), std::string::npos) << lines().back();
}

TEST_F(WorkerRig, AFailedStreamIsReopenedWithTheNextPacket) {
  auto w = make();
  aac_config(*w);
  packet(*w, 0);
  ASSERT_TRUE(out_->error);
  out_->error(StreamError{StreamError::Kind::xrun, "output underflow"});
  out_->error(StreamError{StreamError::Kind::realtime_refused, "no real-time priority"});
  packet(*w, 1);
  EXPECT_EQ(out_->opened, 1);  // an underrun or a refused priority never reopens

  out_->error(StreamError{StreamError::Kind::other, "device unplugged"});
  EXPECT_EQ(count("audio: output stream error: device unplugged"), 1u);
  out_->name = "Headphones";
  out_->config = DeviceConfig{1, 44100};
  packet(*w, 2);
  EXPECT_EQ(out_->opened, 2);
  EXPECT_EQ(out_->closed, 1);
  EXPECT_EQ(count("audio: output stream failed; reopening"), 1u);
  EXPECT_EQ(count("audio: playing on Headphones 44100 Hz x1"), 1u);
  // The buffer restarted empty: it holds only the newest packet, priming.
  std::lock_guard lk(w->playout()->mu);
  EXPECT_FALSE(w->playout()->playing);
  EXPECT_EQ(w->playout()->queued_frames_locked(), 1114u);
}

// Without a sound server the worker tries again once a second, for as long
// as it takes, but warns only when the failure starts or changes.
TEST_F(WorkerRig, AnOutputFailureIsWarnedAboutWhenItStartsAndWhenItChanges) {
  orbilune_log::init("info,orbilune::audio=debug", orbilune_log::Style::never);
  auto w = make();
  aac_config(*w);
  std::size_t i = 0;
  auto tries = [&](int n) {  // a second apart: each packet tries once
    for (int k = 0; k < n; ++k) {
      now_ += 1001ms;
      packet(*w, i++);
    }
  };
  auto warned = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : cap_.records()) n += r.level == orbilune_log::Level::warn && r.message == text;
    return n;
  };
  auto retried = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : cap_.records()) n += r.level == orbilune_log::Level::debug && r.message == text;
    return n;
  };
  out_->device.reset();
  tries(20);
  EXPECT_EQ(out_->device_queries, 20);
  EXPECT_EQ(warned("audio: no output device"), 1u);
  EXPECT_EQ(retried("audio: no output device"), 19u);
  // Another failure is worth a warning, and so is the first one again.
  out_->device = "sink0";
  out_->config = orbilune_base::unexpected(std::string("gone"));
  tries(3);
  EXPECT_EQ(warned("audio: no output config: gone"), 1u);
  out_->device.reset();
  tries(3);
  EXPECT_EQ(warned("audio: no output device"), 2u);
  EXPECT_EQ(out_->device_queries, 26);
  // Once a stream has played, a new failure warns again.
  out_->device = "sink0";
  out_->config = DeviceConfig{2, 48000};
  tries(1);
  ASSERT_NE(w->stream(), nullptr);
  out_->device.reset();
  out_->error(StreamError{StreamError::Kind::other, "the sound server closed the stream"});
  tries(2);
  EXPECT_EQ(warned("audio: output stream failed; reopening"), 1u);
  EXPECT_EQ(warned("audio: no output device"), 3u);
  orbilune_log::init(orbilune_log::kDefaultFilter, orbilune_log::Style::never);
}

// The server may put a new stream elsewhere than on the default device (a
// sink it remembers for this application): the label names where it is.
TEST_F(WorkerRig, TheDeviceLabelNamesWhereTheStreamIs) {
  out_->names = {{"sink0", "Speakers"}, {"usb", "Headset"}};
  out_->routed_to = "usb";
  auto w = make();
  aac_config(*w);
  packet(*w, 0);
  EXPECT_EQ(count("audio: playing on Headset 48000 Hz x2"), 1u);
  EXPECT_EQ(count("Speakers"), 0u);
  now_ += 1s;
  w->after_wake();
  EXPECT_EQ(lines().back().substr(lines().back().rfind(" | ")), " | Headset 48000 Hz x2") << lines().back();
}

// A move is followed: no reopen, the label names the new device; an
// underflow of the server's buffer is an underrun of the statistics line,
// and one after which the host grew its buffer says so.
TEST_F(WorkerRig, AMoveIsFollowedAndServerUnderflowsAreCounted) {
  out_->names = {{"sink0", "Speakers"}, {"usb", "Headset"}};
  auto w = make();
  aac_config(*w);
  packet(*w, 0);
  out_->moved_to = "usb";
  out_->error(StreamError{StreamError::Kind::moved, "usb"});
  out_->error(StreamError{StreamError::Kind::underflow, "output underflow", 40'000});
  out_->error(StreamError{StreamError::Kind::underflow, "output underflow"});
  out_->error(StreamError{StreamError::Kind::xrun, "output overflow"});
  packet(*w, 1);
  EXPECT_EQ(out_->opened, 1);
  EXPECT_EQ(count("audio: output stream error"), 0u);
  EXPECT_EQ(count("audio: playing on Headset 48000 Hz x2"), 1u);
  EXPECT_EQ(count("audio: output underflow; server buffer raised to 40 ms"), 1u);
  now_ += 1s;
  w->after_wake();
  const std::string line = lines().back();
  EXPECT_NE(line.find(" | underruns 2 | "), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.rfind(" | ")), " | Headset 48000 Hz x2") << line;
  now_ += 1s;
  w->after_wake();
  EXPECT_NE(lines().back().find(" | underruns 0 | "), std::string::npos) << lines().back();
}

// A 44.1 kHz stream, converted packet after packet as the worker does:
// exactly the frames due at 48 kHz over a minute, and no seam. The WAV
// dump holds exactly what reaches the playout buffer.
TEST_F(WorkerRig, A44kHzStreamKeepsInStepAndHasNoSeams) {
  const auto f = audio_test::encode_tone(*dir_, "long.aac", 1000, 44100, 2, {"-c:a", "aac", "-b:a", "160k"}, "adts",
                                         8.0, 0.5);
  const auto units = audio_test::adts_packets(audio_test::read_file(f));
  ASSERT_GT(units.size(), 300u);
  const auto dump = (*dir_ / "long.wav").string();
  setenv("ORBILUNE_DEV_AUDIO_DUMP", dump.c_str(), 1);
  auto w = make();
  aac_config(*w);
  // A minute of packets (the tone looped).
  const std::size_t packets = 2'584;
  for (std::size_t k = 0; k < packets; ++k) w->handle(AudioCmd::Packet{uint64_t(k) * 23'220, units[k % units.size()]});
  EXPECT_EQ(count("audio: decode failed"), 0u);
  // Every packet decodes to 1,024 frames.
  const uint64_t due = uint64_t(packets) * 1024 * 48000 / 44100;
  w->handle(AudioCmd::Stop{});
  const auto bytes = audio_test::read_file(dump);
  ASSERT_GT(bytes.size(), 44u);
  const uint64_t frames = (bytes.size() - 44) / 4;
  EXPECT_LE(frames, due);
  EXPECT_LE(due - frames, 1u) << frames << " frames of " << due;
  // The first pass of the tone, as floats, has no click (the loop's own
  // jump at its end aside).
  std::vector<float> pcm;
  const std::size_t first = std::min<std::size_t>(frames, (units.size() - 2) * 1024 * 48000 / 44100);
  for (std::size_t k = 0; k < 2 * first; ++k) {
    pcm.push_back(float(int16_t(bytes[44 + 2 * k] | (bytes[45 + 2 * k] << 8))) / 32767.0f);
  }
  // Past the encoder's own start.
  EXPECT_EQ(audio_test::count_clicks(pcm, 2 * 4800, 2, first - 4800, 48000, 1000, 0.5), 0u);
  EXPECT_EQ(audio_test::count_clicks(pcm, 2 * 4800 + 1, 2, first - 4800, 48000, 1500, 0.5), 0u);
  unsetenv("ORBILUNE_DEV_AUDIO_DUMP");
}

// A new decoder (a changed configuration, a failed packet, a new playback)
// is a new stream: the first packet converts as a stream's first.
TEST_F(WorkerRig, ANewDecoderStartsTheConversionAfresh) {
  auto w = make();
  aac_config(*w);
  auto queued = [&] {
    std::lock_guard lk(w->playout()->mu);
    return w->playout()->queued_frames_locked();
  };
  for (std::size_t i = 0; i < 3; ++i) packet(*w, i);
  ASSERT_EQ(queued(), 3343u);
  // Carried on, the fourth packet would give 1,115 frames; as a stream's
  // first it gives 1,114 (the buffer starts empty with the new playback).
  w->handle(AudioCmd::Stop{});
  packet(*w, 3);
  EXPECT_EQ(queued(), 1114u);
}

TEST_F(WorkerRig, DecoderFailuresAreCountedAndLoggedSparingly) {
  setenv("ORBILUNE_AUDIO_DECODER", "faad2", 1);
  auto w = make();
  w->handle(AudioCmd::Config{"opus", 48000, 2});
  for (std::size_t i = 0; i < 10; ++i) packet(*w, i);
  EXPECT_EQ(count("audio: no decoder for opus: unsupported codec opus (this build decodes AAC only)"), 1u);
  now_ += 1s;
  w->after_wake();
  EXPECT_NE(lines().back().find("| errors 10 | no output"), std::string::npos) << lines().back();
  packet(*w, 10);  // a new period warns again
  EXPECT_EQ(count("audio: no decoder for opus"), 2u);

  // Undecodable packets: the first three of a period are logged.
  w->handle(AudioCmd::Config{"aac", 44100, 2});
  now_ += 1s;
  w->after_wake();
  const std::vector<uint8_t> junk(200, 0xA5);
  for (int i = 0; i < 6; ++i) w->handle(AudioCmd::Packet{0, junk});
  EXPECT_EQ(count("audio: decode failed (AAC decode: "), 3u);
  EXPECT_FALSE(w->has_decoder());
  EXPECT_TRUE(w->playing());
  EXPECT_EQ(count("audio: decoding aac via faad2"), 6u);  // a fresh decoder each time
}

TEST_F(WorkerRig, WavDumpIsValidAfterEachStatisticsStep) {
  struct Case {
    std::string path;
    std::string log;  // empty: nothing logged
  };
  const auto good = (*dir_ / "dump.wav").string();
  const Case cases[] = {
      {"", ""},
      {(*dir_ / "no-such-dir" / "x.wav").string(),
       "audio dump " + (*dir_ / "no-such-dir" / "x.wav").string() + ": No such file or directory"},
      {good, "audio: dumping decoded PCM to " + good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    cap_.clear();
    setenv("ORBILUNE_DEV_AUDIO_DUMP", c.path.c_str(), 1);
    auto w = make();
    if (c.log.empty()) {
      EXPECT_TRUE(lines().empty());
    } else {
      ASSERT_FALSE(lines().empty());
      EXPECT_EQ(lines().front(), c.log);
    }
  }
  auto w = make();
  EXPECT_EQ(audio_test::read_file(good).size(), 44u);
  aac_config(*w);
  for (std::size_t i = 0; i < 10; ++i) packet(*w, i);
  now_ += 1s;
  w->after_wake();
  auto bytes = audio_test::read_file(good);
  // 10 × 1,024 frames at 44.1 kHz come to 11,145.8 at 48 kHz, of which the
  // last waits for the next packet.
  const uint32_t data = 11145 * 4;
  ASSERT_EQ(bytes.size(), 44u + data);
  const auto want = wav_header(data);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin()));
  // Written after the header's last update: counted at the next one.
  packet(*w, 10);
  w->handle(AudioCmd::Stop{});
  bytes = audio_test::read_file(good);
  const auto want2 = wav_header(12260 * 4);
  EXPECT_TRUE(std::equal(want2.begin(), want2.end(), bytes.begin()));
  unsetenv("ORBILUNE_DEV_AUDIO_DUMP");
}

}  // namespace
}  // namespace orbilune::audio
