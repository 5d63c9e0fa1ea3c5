// Test support: ffmpeg-made tones split into raw packets, a small FFT, a
// private PulseAudio server and a recorder of a sink's monitor.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace audio_test {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const std::string& stem) {
  std::string tmpl = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// Runs argv (no shell) and waits; the exit status, or -1.
inline int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return -1;
  int st = 0;
  if (waitpid(pid, &st, 0) < 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A sine tone per channel, `seconds` long, encoded by ffmpeg; `fmt` is "adts" or "ogg".
inline fs::path encode_tone(const fs::path& dir, const std::string& name, double freq, uint32_t rate,
                            uint32_t channels, const std::vector<std::string>& codec_args, const std::string& fmt,
                            double seconds = 1.0, double amplitude = 0.5) {
  const fs::path out = dir / name;
  // Channel k carries freq × (1 + k/2), so a swapped or lost channel shows.
  std::string exprs;
  for (uint32_t k = 0; k < channels; ++k) {
    if (k) exprs += "|";
    exprs += std::to_string(amplitude) + "*sin(2*PI*" + std::to_string(freq * (1 + k / 2.0)) + "*t)";
  }
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "aevalsrc=" + exprs + ":s=" + std::to_string(rate) + ":d=" +
                                       std::to_string(seconds)};
  argv.insert(argv.end(), codec_args.begin(), codec_args.end());
  argv.insert(argv.end(), {"-f", fmt, out.string()});
  if (run(argv) != 0) return {};
  return out;
}

// Raw AAC access units of an ADTS file.
inline std::vector<std::vector<uint8_t>> adts_packets(const std::vector<uint8_t>& b) {
  std::vector<std::vector<uint8_t>> out;
  std::size_t i = 0;
  while (i + 7 <= b.size()) {
    if (b[i] != 0xFF || (b[i + 1] & 0xF0) != 0xF0) break;
    const bool no_crc = b[i + 1] & 1;
    const std::size_t len = ((b[i + 3] & 3u) << 11) | (std::size_t(b[i + 4]) << 3) | (b[i + 5] >> 5);
    const std::size_t hdr = no_crc ? 7 : 9;
    if (len < hdr || i + len > b.size()) break;
    out.emplace_back(b.begin() + long(i + hdr), b.begin() + long(i + len));
    i += len;
  }
  return out;
}

// Opus packets of an Ogg file, without the two header packets.
inline std::vector<std::vector<uint8_t>> ogg_packets(const std::vector<uint8_t>& b) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> cur;
  std::size_t i = 0;
  while (i + 27 <= b.size() && std::equal(b.begin() + long(i), b.begin() + long(i) + 4, "OggS")) {
    const std::size_t nseg = b[i + 26];
    std::size_t data = i + 27 + nseg;
    for (std::size_t s = 0; s < nseg; ++s) {
      const std::size_t len = b[i + 27 + s];
      cur.insert(cur.end(), b.begin() + long(data), b.begin() + long(data + len));
      data += len;
      if (len < 255) {
        out.push_back(std::move(cur));
        cur.clear();
      }
    }
    i = data;
  }
  if (out.size() >= 2) out.erase(out.begin(), out.begin() + 2);  // OpusHead, OpusTags
  return out;
}

// The frequency of the strongest bin of a Hann-windowed FFT over `n` (a
// power of two) samples of `x` starting at `from`, `stride` apart.
inline double peak_frequency(const std::vector<float>& x, std::size_t from, std::size_t stride, std::size_t n,
                             double rate) {
  std::vector<std::complex<double>> a(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1));
    const std::size_t at = from + i * stride;
    a[i] = at < x.size() ? x[at] * w : 0.0;
  }
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> wl = std::polar(1.0, -2 * M_PI / double(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (std::size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
  std::size_t best = 1;
  for (std::size_t k = 1; k < n / 2; ++k) {
    if (std::abs(a[k]) > std::abs(a[best])) best = k;
  }
  return double(best) * rate / double(n);
}

inline double rms(const std::vector<float>& x, std::size_t from, std::size_t stride, std::size_t count) {
  double s = 0;
  std::size_t n = 0;
  for (std::size_t i = from; i < x.size() && n < count; i += stride, ++n) s += double(x[i]) * x[i];
  return n ? std::sqrt(s / double(n)) : 0.0;
}

// A private PulseAudio server with null sinks, on its own socket and runtime
// folder; the test's process is pointed at it through PULSE_SERVER.
class PulseServer {
 public:
  struct Sink {
    std::string name;
    uint32_t rate;
    uint32_t channels;
    std::string description;
  };

  explicit PulseServer(std::vector<Sink> sinks) : sinks_(std::move(sinks)) {
    dir_ = make_temp_dir("orbilune-pulse");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "rt");
    chmod((dir_ / "rt").c_str(), 0700);
    socket_ = (dir_ / "rt" / "native").string();
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir_ / "rt").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir_ / "state").c_str(), 1);
    setenv("PULSE_COOKIE", (dir_ / "cookie").c_str(), 1);
    start();
  }
  ~PulseServer() {
    kill();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool start() {
    std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--disable-shm=yes", "--use-pid-file=no", "--log-target=stderr",
                                     "--realtime=no", "--high-priority=no",
                                     "-L", "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1"};
    for (const auto& s : sinks_) {
      argv.push_back("-L");
      argv.push_back("module-null-sink sink_name=" + s.name + " rate=" + std::to_string(s.rate) +
                     " channels=" + std::to_string(s.channels) + " sink_properties=device.description=" +
                     s.description);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "pulse.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const std::string home = "HOME=" + (dir_ / "home").string();
    const std::string rt = "XDG_RUNTIME_DIR=" + (dir_ / "rt").string();
    std::vector<std::string> env_store = {home, rt, "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    const int err = posix_spawnp(&pid_, "pulseaudio", &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) {
      pid_ = -1;
      return false;
    }
    // Ready once pactl gets an answer (bounded).
    for (int i = 0; i < 100; ++i) {
      if (pactl({"info"}) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    ::unlink(socket_.c_str());
  }

  // SIGSTOP makes a server that keeps its connections but answers nothing.
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  int pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // Records `seconds` of a sink's monitor as float32 with its own channels.
  std::vector<float> record(const Sink& s, double seconds) {
    const fs::path out = dir_ / ("rec-" + s.name + ".raw");
    std::vector<std::string> argv = {"timeout", "-s", "INT", std::to_string(seconds), "parec",
                                     "--raw", "--format=float32le", "--rate=" + std::to_string(s.rate),
                                     "--channels=" + std::to_string(s.channels),
                                     "--device=" + s.name + ".monitor", "--latency-msec=20", out.string()};
    run(argv);
    auto bytes = read_file(out);
    std::vector<float> v(bytes.size() / 4);
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
  }

  const fs::path& dir() const { return dir_; }

 private:
  std::vector<Sink> sinks_;
  fs::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace audio_test
