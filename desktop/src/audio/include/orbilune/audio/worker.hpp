// The audio worker's state and loop. It runs on its own thread and alone
// touches this state; the output callback shares only the playout buffer
// (under its mutex) and the failed-stream flag.
#pragma once

#include <orbilune/app/workers.hpp>
#include <orbilune/audio/convert.hpp>
#include <orbilune/audio/decoder.hpp>
#include <orbilune/audio/output.hpp>
#include <orbilune/audio/playout.hpp>
#include <orbilune/audio/wav.hpp>
#include <orbilune_core/channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune::audio {

using Clock = std::chrono::steady_clock;

struct WorkerOptions {
  std::unique_ptr<OutputHost> host;        // null: PulseAudio
  std::function<Clock::time_point()> now;  // null: the steady clock
};

class AudioWorker {
 public:
  // Set-up: the state at rest, the optional dump of ORBILUNE_DEV_AUDIO_DUMP.
  explicit AudioWorker(WorkerOptions opts = {});
  ~AudioWorker();
  AudioWorker(const AudioWorker&) = delete;
  AudioWorker& operator=(const AudioWorker&) = delete;

  // `backlog`: more commands are waiting behind this one, so a packet does not
  // try to open a stream (each try may wait on the sound server).
  void handle(AudioCmd cmd, bool backlog = false);
  // After every wake-up: the idle end (over 3 s without a packet) and the
  // once-a-second statistics step.
  void after_wake();
  // "stopped" or "idle".
  void end_playback(std::string_view word);

  const std::shared_ptr<PlayoutBuffer>& playout() const { return playout_; }
  bool has_decoder() const { return decoder_ != nullptr; }
  bool playing() const { return last_packet_at_.has_value(); }
  OutputStream* stream() const { return stream_.get(); }
  const std::string& device_label() const { return device_label_; }
  uint64_t packets_played() const { return packets_played_; }

 private:
  void on_packet(AudioCmd::Packet& p, bool backlog);
  void decode_and_play(AudioCmd::Packet& p, bool backlog);
  void ensure_stream(bool backlog);
  // Names the device `s` is on in `device_label_` and logs it.
  void label(OutputStream& s, const std::string& fallback);
  void statistics_step();

  std::unique_ptr<OutputHost> host_;
  std::function<Clock::time_point()> now_;

  std::string codec_ = "opus";
  uint32_t sample_rate_ = 48000;
  uint32_t channels_ = 2;
  std::unique_ptr<AudioDecoder> decoder_;
  std::vector<float> pcm_;
  PlayoutConverter converter_;
  std::string device_label_;
  std::unique_ptr<OutputStream> stream_;
  std::shared_ptr<std::atomic<bool>> stream_failed_;
  // Set by the host when the stream was moved to another device.
  std::shared_ptr<std::atomic<bool>> stream_moved_;
  // Underflows of the server's own buffer since the last statistics line.
  std::shared_ptr<std::atomic<uint32_t>> server_underflows_;
  DeviceConfig stream_config_;
  std::shared_ptr<PlayoutBuffer> playout_;
  // After a failed try to open a stream, the next one waits until then.
  std::optional<Clock::time_point> retry_stream_at_;
  // The warning of the last failed try, until a stream opens.
  std::string last_failure_;
  std::optional<WavDump> dump_;
  Clock::time_point started_at_;
  Clock::time_point stats_at_;
  std::optional<Clock::time_point> last_packet_at_;
  uint64_t packets_played_ = 0;
  uint32_t period_packets_ = 0;
  uint32_t period_errors_ = 0;
  int64_t transit_min_us_ = std::numeric_limits<int64_t>::max();
  int64_t transit_max_us_ = std::numeric_limits<int64_t>::min();
  double decoded_sum_sq_ = 0;
  uint64_t decoded_samples_ = 0;
};

inline constexpr auto kWakeInterval = std::chrono::milliseconds(250);
// A sound server that does not answer costs each try its bounded waits: one
// try a second at most, so the commands behind keep moving.
inline constexpr auto kStreamRetryInterval = std::chrono::seconds(1);

// Until the channel closes.
void run_audio_worker(AudioWorker& w, orbilune_core::Receiver<AudioCmd>& rx);
void audio_thread_main(orbilune_core::Receiver<AudioCmd> rx);

}  // namespace orbilune::audio
