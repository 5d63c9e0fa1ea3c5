// End to end: the phone simulator streams an Opus tone over a real session
// into the application host, whose audio worker plays it on a private
// PulseAudio, and on a private PipeWire with its PulseAudio service; the
// sink's monitor must carry the tone, left and right intact.
#include "audio_support.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include <complex>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child with its stdin and stdout on pipes; stdout read as lines.
class Child {
 public:
  // `quiet`: stdout goes to /dev/null, so a chatty child never blocks on it.
  explicit Child(std::vector<std::string> argv, bool quiet = false) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    else posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool started() const { return pid_ > 0; }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Reads lines until one contains `needle`; that line, or nothing.
  std::optional<std::string> until(std::string_view needle, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (l.find(needle) != std::string::npos) return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[65536];
      const ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

using audio_test::tone_amplitude;

std::string field(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  auto v = line.substr(at + key.size() + 3);
  if (!v.empty() && v[0] == '"') return v.substr(1, v.find('"', 1) - 1);
  return v.substr(0, v.find_first_of(",}"));
}

// The phone's tone through the application host into `server`'s default
// sink. `from_start`: the recording begins as the first packet arrives, and
// the tone must be there within its first second.
void phone_tone_reaches_the_default_sink(audio_test::SoundServer& server, const audio_test::SoundServer::Sink& sink,
                                         bool from_start) {
  const auto dir = audio_test::make_temp_dir("orbilune-audio-session");
  ASSERT_EQ(server.pactl({"info"}), 0) << server.kind() << " did not start";
  // Left 1 kHz, right 1.5 kHz, eight seconds.
  const auto tone = audio_test::encode_tone(dir, "tone.ogg", 1000, 48000, 2, {"-c:a", "libopus", "-b:a", "96k"}, "ogg",
                                            8.0, 0.5);
  ASSERT_FALSE(tone.empty());

  Child host({ORBILUNE_APP_HOST_BIN, "--data-dir", (dir / "host").string(), "--name", "Desk", "--listen",
              "127.0.0.1:0", "--no-mdns", "--heartbeat-ms", "200", "--play-audio"});
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.until("\"listenPort\":"));
  host.send(R"({"cmd":"set_setting","args":{"key":"audio","value":true}})");
  ASSERT_TRUE(host.until("\"reply\""));
  host.send(R"({"cmd":"get_pair_info"})");
  const auto info = host.until("\"reply\"");
  ASSERT_TRUE(info);
  const std::string url = "orbilune://pair?h=127.0.0.1&p=" + field(*info, "port") + "&k=" + field(*info, "peerId");

  Child phone({ORBILUNE_PHONE_BIN, "--data-dir", (dir / "phone").string(), "--name", "Pixel 8", "--model", "Pixel 8",
               "--link", url, "--auto-confirm", "--heartbeat-ms", "200", "--audio", tone.string()},
              true);
  ASSERT_TRUE(phone.started());
  ASSERT_TRUE(host.until("\"menu\":\"request\""));
  host.send(R"({"cmd":"accept_pair","args":{"trust":true}})");
  // The phone streams once live: its AudioConfig, then the packets.
  ASSERT_TRUE(host.until("\"Packet\""));

  // An idle PulseAudio null sink may first sit on a stale block of up to two
  // seconds; PipeWire's starts at once.
  if (!from_start) std::this_thread::sleep_for(2500ms);
  const auto rec = server.record(sink, 2.5);
  const std::size_t frames = rec.size() / 2;
  ASSERT_GT(frames, 48000u);
  if (from_start) {
    std::size_t first = frames;
    for (std::size_t at = 0; at + 2048 <= frames; at += 512) {
      if (tone_amplitude(rec, 2 * at, 2, 2048, 48000, 1000) > 0.4) {
        first = at;
        break;
      }
    }
    EXPECT_LT(first, 48000u) << "the tone began " << double(first) / 48.0 << " ms into the recording";
  }
  double best = 0;
  std::size_t from = 0;
  for (std::size_t w = 1; w <= 5; ++w) {
    const std::size_t at = (frames - 8192) * w / 6 * 2;
    const double a = tone_amplitude(rec, at, 2, 8192, 48000, 1000);
    if (a > best) {
      best = a;
      from = at;
    }
  }
  EXPECT_NEAR(best, 0.5, 0.06);
  EXPECT_LT(tone_amplitude(rec, from, 2, 8192, 48000, 1500), 0.02);
  EXPECT_NEAR(tone_amplitude(rec, from + 1, 2, 8192, 48000, 1500), 0.5, 0.06);
  EXPECT_LT(tone_amplitude(rec, from + 1, 2, 8192, 48000, 1000), 0.02);

  std::error_code ec;
  fs::remove_all(dir, ec);
}

const audio_test::SoundServer::Sink kSpeakers{"speakers", 48000, 2, "Speakers"};

TEST(AudioSession, PhoneToneReachesTheDefaultSink) {
  audio_test::PulseServer server({kSpeakers});
  phone_tone_reaches_the_default_sink(server, kSpeakers, false);
}

TEST(AudioSession, OnPipeWireThePhoneToneStartsAtOnce) {
  audio_test::PipeWireServer server({kSpeakers});
  phone_tone_reaches_the_default_sink(server, kSpeakers, true);
}

}  // namespace
