// Commands to the audio and screen workers, and the handles through which the
// application sends them. The workers own the receiving ends; the application
// keeps the senders in `Shared`, each behind a mutex of its own.
#pragma once

#include <orbilune_base/expected.hpp>
#include <orbilune_core/channel.hpp>

#include <asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orbilune {

// A message to the audio worker.
struct AudioCmd {
  // The phone's audio configuration; sent whatever the `audio` setting is.
  struct Config {
    std::string codec;  // "aac" or "opus" can be decoded
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    bool operator==(const Config&) const = default;
  };
  // One encoded packet as the phone sent it; sent only while `audio` is on.
  struct Packet {
    uint64_t pts_us = 0;
    std::vector<uint8_t> data;
    bool operator==(const Packet&) const = default;
  };
  // End the current playback now.
  struct Stop {
    bool operator==(const Stop&) const = default;
  };

  using Variant = std::variant<Config, Packet, Stop>;
  Variant v;

  AudioCmd(Config c) : v(std::move(c)) {}
  AudioCmd(Packet p) : v(std::move(p)) {}
  AudioCmd(Stop s) : v(s) {}
  bool operator==(const AudioCmd&) const = default;
};

// A message to the screen worker. `Quit` carries the reply channel, so the
// command is move-only.
struct ScreenCmd {
  struct SessionLive {
    std::string phone_model;
    std::optional<asio::ip::address> addr;  // as Node::peer_ip knows it
  };
  struct SessionEnded {};
  struct SetOff {
    bool off = false;
  };
  struct Probe {};
  struct Quit {
    orbilune_core::OneshotSender<orbilune_base::Unit> reply;
  };

  using Variant = std::variant<SessionLive, SessionEnded, SetOff, Probe, Quit>;
  Variant v;

  ScreenCmd(SessionLive c) : v(std::move(c)) {}
  ScreenCmd(SessionEnded c) : v(c) {}
  ScreenCmd(SetOff c) : v(c) {}
  ScreenCmd(Probe c) : v(c) {}
  ScreenCmd(Quit c) : v(std::move(c)) {}
};

// The phone-panel state that the screen worker publishes into `AppStatus`.
struct ScreenView {
  bool available = false;
  bool off = false;
  bool busy = false;
  std::optional<std::string> serial;
  std::optional<std::string> method;  // "helper-sc", "helper-dm", "cmd"
  std::optional<std::string> error;
  bool operator==(const ScreenView&) const = default;
};

// Port: where `AudioCmd`s go. The real one is `AudioTx`; tests record.
class AudioCmdSender {
 public:
  virtual ~AudioCmdSender() = default;
  // Never blocks for long; a command to an ended worker is dropped.
  virtual void send(AudioCmd cmd) = 0;
};

// Port: where `ScreenCmd`s go. The real one is `ScreenWorker`; tests record.
class ScreenCmdSender {
 public:
  virtual ~ScreenCmdSender() = default;
  // A command to an ended worker is dropped without a report.
  virtual void send(ScreenCmd cmd) = 0;
  // Sets the stop flag, sends `Quit` with a reply channel and waits for the
  // reply at most `timeout`. Returns in every case.
  virtual void quit(std::chrono::milliseconds timeout) = 0;
};

// The audio worker's handle: the sending end of its channel under a mutex.
class AudioTx final : public AudioCmdSender {
 public:
  explicit AudioTx(orbilune_core::Sender<AudioCmd> tx) : tx_(std::move(tx)) {}
  void send(AudioCmd cmd) override;
  // Lets go of the channel: the worker ends; later commands are dropped.
  void close();

 private:
  std::mutex mu_;
  orbilune_core::Sender<AudioCmd> tx_;
};

// The screen worker's handle: its stop flag (shared with the worker thread)
// and the sending end of its channel under a mutex.
class ScreenWorker final : public ScreenCmdSender {
 public:
  ScreenWorker(orbilune_core::Sender<ScreenCmd> tx, std::shared_ptr<std::atomic<bool>> stop_flag)
      : stop_flag_(std::move(stop_flag)), tx_(std::move(tx)) {}
  void send(ScreenCmd cmd) override;
  void quit(std::chrono::milliseconds timeout) override;
  // Lets go of the channel: the worker ends at its next wait; later
  // commands are dropped.
  void close();
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::mutex mu_;
  orbilune_core::Sender<ScreenCmd> tx_;
};

void send_audio_cmd(AudioCmdSender& audio_tx, AudioCmd cmd);
void send_screen_cmd(ScreenCmdSender& screen_worker, ScreenCmd cmd);
void quit_screen_worker(ScreenCmdSender& screen_worker, std::chrono::milliseconds timeout);

}  // namespace orbilune
