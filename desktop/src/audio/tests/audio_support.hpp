// Test support: ffmpeg-made tones split into raw packets, a small FFT,
// private sound servers (PulseAudio, and PipeWire with WirePlumber and
// pipewire-pulse) and a recorder of a sink's monitor.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <algorithm>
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
#include <map>
#include <sstream>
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

// Amplitude of the `freq` component (Hann window) of one channel.
inline double tone_amplitude(const std::vector<float>& x, std::size_t from, std::size_t stride, std::size_t n,
                             double rate, double freq) {
  std::complex<double> acc = 0;
  double wsum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = from + i * stride;
    if (at >= x.size()) break;
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1));
    acc += w * double(x[at]) * std::polar(1.0, -2 * M_PI * freq * double(i) / rate);
    wsum += w;
  }
  return wsum > 0 ? 2 * std::abs(acc) / wsum : 0;
}

// Clicks in `frames` frames of one channel of a sine of `freq` and
// `amplitude`: the frames where the second difference exceeds `factor` times
// the largest that the clean sine itself has, A × (2π f ÷ rate)²; a jump in
// the waveform (a seam, a gap) shows there, while the tone stays far below.
// Spikes closer than 8 frames are one click, at its first frame.
inline std::vector<std::size_t> click_positions(const std::vector<float>& x, std::size_t from, std::size_t stride,
                                                std::size_t frames, double rate, double freq, double amplitude,
                                                double factor = 3.0) {
  const double w = 2 * M_PI * freq / rate;
  const double limit = factor * amplitude * w * w;
  std::vector<std::size_t> clicks;
  std::size_t last = 0;
  for (std::size_t i = 1; i + 1 < frames; ++i) {
    const std::size_t at = from + i * stride;
    if (at + stride >= x.size()) break;
    const double d2 = double(x[at + stride]) - 2.0 * x[at] + double(x[at - stride]);
    if (std::abs(d2) <= limit) continue;
    if (clicks.empty() || i - last >= 8) clicks.push_back(i);
    last = i;
  }
  return clicks;
}

inline std::size_t count_clicks(const std::vector<float>& x, std::size_t from, std::size_t stride, std::size_t frames,
                                double rate, double freq, double amplitude, double factor = 3.0) {
  return click_positions(x, from, stride, frames, rate, freq, amplitude, factor).size();
}

// Of those clicks, the ones on a grid of `period` frames (another click one
// to eight periods away, within 3 frames): seams between packets repeat at
// the packets' length, while the gaps and slips of a loaded machine's sound
// server fall anywhere.
inline std::size_t count_periodic_clicks(const std::vector<std::size_t>& clicks, double period) {
  std::size_t n = 0;
  for (std::size_t a : clicks) {
    bool on_grid = false;
    for (int m = 1; m <= 8 && !on_grid; ++m) {
      for (const double t : {double(a) + m * period, double(a) - m * period}) {
        const auto it = std::lower_bound(clicks.begin(), clicks.end(), std::size_t(std::max(0.0, t - 3.0)));
        if (it != clicks.end() && std::abs(double(*it) - t) <= 3.0) on_grid = true;
      }
    }
    n += on_grid;
  }
  return n;
}

inline double rms(const std::vector<float>& x, std::size_t from, std::size_t stride, std::size_t count) {
  double s = 0;
  std::size_t n = 0;
  for (std::size_t i = from; i < x.size() && n < count; i += stride, ++n) s += double(x[i]) * x[i];
  return n ? std::sqrt(s / double(n)) : 0.0;
}

// Runs argv (no shell) and returns its standard output; empty on failure.
inline std::string run_output(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (err == 0) {
    char b[4096];
    for (ssize_t n; (n = ::read(fds[0], b, sizeof b)) > 0;) out.append(b, static_cast<std::size_t>(n));
    int st = 0;
    waitpid(pid, &st, 0);
  }
  ::close(fds[0]);
  return out;
}

// Spawns argv (no shell) with exactly `env`, output appended to `log`.
inline pid_t spawn_daemon(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const fs::path& log) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return err == 0 ? pid : -1;
}

// A private sound server with null sinks, on its own socket and runtime
// folder; the test's process (and the pactl and parec it runs) reach it
// through PULSE_SERVER.
class SoundServer {
 public:
  struct Sink {
    std::string name;
    uint32_t rate;
    uint32_t channels;
    std::string description;
  };

  virtual ~SoundServer() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  virtual bool start() = 0;
  virtual void kill() = 0;
  // SIGSTOP makes a server that keeps its connections but answers nothing.
  virtual void signal(int sig) = 0;
  virtual const char* kind() const = 0;

  int pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  std::string pactl_output(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_output(argv);
  }

  // The sink inputs (playback streams) and the name of the sink each is on.
  std::vector<std::pair<std::string, std::string>> sink_inputs() {
    std::map<std::string, std::string> sink_names;
    std::istringstream sinks(pactl_output({"list", "short", "sinks"}));
    for (std::string line; std::getline(sinks, line);) {
      std::istringstream f(line);
      std::string index, name;
      if (f >> index >> name) sink_names[index] = name;
    }
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream inputs(pactl_output({"list", "short", "sink-inputs"}));
    for (std::string line; std::getline(inputs, line);) {
      std::istringstream f(line);
      std::string id, sink;
      if (f >> id >> sink) out.emplace_back(id, sink_names.count(sink) ? sink_names[sink] : sink);
    }
    return out;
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
  const std::vector<Sink>& sinks() const { return sinks_; }

 protected:
  SoundServer(std::vector<Sink> sinks, const std::string& stem) : sinks_(std::move(sinks)) {
    dir_ = make_temp_dir(stem);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "rt");
    chmod((dir_ / "rt").c_str(), 0700);
  }
  // Until pactl gets an answer, bounded.
  bool wait_ready() {
    for (int i = 0; i < 200; ++i) {
      if (pactl({"info"}) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static void kill_pid(pid_t& pid, int sig = SIGKILL) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
  }

  std::vector<Sink> sinks_;
  fs::path dir_;
};

// A private PulseAudio server with null sinks.
class PulseServer : public SoundServer {
 public:
  explicit PulseServer(std::vector<Sink> sinks) : SoundServer(std::move(sinks), "orbilune-pulse") {
    socket_ = (dir_ / "rt" / "native").string();
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir_ / "rt").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir_ / "state").c_str(), 1);
    setenv("PULSE_COOKIE", (dir_ / "cookie").c_str(), 1);
    start();
  }
  ~PulseServer() override { kill(); }

  const char* kind() const override { return "PulseAudio"; }

  bool start() override {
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
    pid_ = spawn_daemon(argv, {"HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + (dir_ / "rt").string(),
                               "PATH=/usr/bin:/bin"},
                        dir_ / "pulse.log");
    return pid_ > 0 && wait_ready();
  }

  void kill() override {
    kill_pid(pid_);
    ::unlink(socket_.c_str());
  }

  void signal(int sig) override {
    if (pid_ > 0) ::kill(pid_, sig);
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// A private PipeWire with WirePlumber and its PulseAudio service
// (pipewire-pulse), as most current desktops run it: null sinks made by
// support.null-audio-sink in a pipewire.conf.d file, the session manager's
// state (default sink, each application's remembered sink) in the folder.
// No D-Bus: the buses point at a path that does not exist, and WirePlumber's
// parts that need one (device monitors, the flatpak portal) are off.
class PipeWireServer : public SoundServer {
 public:
  explicit PipeWireServer(std::vector<Sink> sinks) : SoundServer(std::move(sinks), "orbilune-pipewire") {
    const fs::path conf = dir_ / "config";
    fs::create_directories(conf / "pipewire" / "pipewire.conf.d");
    fs::create_directories(conf / "wireplumber" / "main.lua.d");
    fs::create_directories(conf / "wireplumber" / "bluetooth.lua.d");
    {
      std::ofstream f(conf / "pipewire" / "pipewire.conf.d" / "orbilune-test-sinks.conf");
      f << "context.objects = [\n";
      for (const auto& s : sinks_) {
        std::string pos = s.channels == 1 ? "MONO" : s.channels == 2 ? "FL,FR" : s.channels == 4 ? "FL,FR,RL,RR" : "";
        f << "  { factory = adapter\n    args = {\n"
          << "      factory.name = support.null-audio-sink\n"
          << "      node.name = \"" << s.name << "\"\n"
          << "      node.description = \"" << s.description << "\"\n"
          << "      media.class = \"Audio/Sink\"\n"
          << "      audio.rate = " << s.rate << "\n"
          << "      audio.channels = " << s.channels << "\n"
          << (pos.empty() ? "" : "      audio.position = \"" + pos + "\"\n")
          << "      object.linger = true\n"
          << "      monitor.channel-volumes = true\n"
          << "    }\n  }\n";
      }
      f << "]\n";
    }
    {
      std::ofstream f(conf / "wireplumber" / "main.lua.d" / "80-orbilune-test.lua");
      f << "alsa_monitor.enabled = false\n"
           "v4l2_monitor.enabled = false\n"
           "libcamera_monitor.enabled = false\n"
           "default_access.properties[\"enable-flatpak-portal\"] = false\n";
    }
    {
      std::ofstream f(conf / "wireplumber" / "bluetooth.lua.d" / "80-orbilune-test.lua");
      f << "bluez_monitor.enabled = false\n";
    }
    socket_ = (dir_ / "rt" / "pulse" / "native").string();
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir_ / "rt" / "pulse").c_str(), 1);
    setenv("PULSE_COOKIE", (dir_ / "cookie").c_str(), 1);
    start();
  }
  ~PipeWireServer() override { kill(); }

  const char* kind() const override { return "PipeWire"; }

  bool start() override {
    const std::string no_bus = "unix:path=" + (dir_ / "no-bus").string();
    const std::vector<std::string> env = {
        "HOME=" + (dir_ / "home").string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "rt").string(),
        "PIPEWIRE_RUNTIME_DIR=" + (dir_ / "rt").string(),
        "PULSE_RUNTIME_PATH=" + (dir_ / "rt" / "pulse").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        "XDG_STATE_HOME=" + (dir_ / "state").string(),
        "XDG_DATA_HOME=" + (dir_ / "data").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + no_bus,
        "DBUS_SYSTEM_BUS_ADDRESS=" + no_bus,
        "PATH=/usr/bin:/bin",
    };
    const fs::path log = dir_ / "pipewire.log";
    pipewire_ = spawn_daemon({"pipewire"}, env, log);
    if (pipewire_ <= 0) return false;
    // The session manager and the PulseAudio service connect to its socket.
    const fs::path core = dir_ / "rt" / "pipewire-0";
    for (int i = 0; i < 200 && !fs::exists(core); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    wireplumber_ = spawn_daemon({"wireplumber"}, env, log);
    pulse_ = spawn_daemon({"pipewire-pulse"}, env, log);
    if (wireplumber_ <= 0 || pulse_ <= 0 || !wait_ready()) return false;
    // Ready for streams once the session manager has chosen a default sink.
    for (int i = 0; i < 200; ++i) {
      const std::string sink = pactl_output({"get-default-sink"});
      if (!sink.empty() && sink.find("@DEFAULT_SINK@") == std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void kill() override {
    kill_pid(pulse_);
    kill_pid(wireplumber_);
    kill_pid(pipewire_);
    ::unlink(socket_.c_str());
  }

  // The PulseAudio service is what the program talks to.
  void signal(int sig) override {
    if (pulse_ > 0) ::kill(pulse_, sig);
  }

 private:
  std::string socket_;
  pid_t pipewire_ = -1, wireplumber_ = -1, pulse_ = -1;
};

}  // namespace audio_test
