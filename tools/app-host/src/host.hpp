// The application object outside the desktop shell: ports that print every
// call as one JSON line, and a line-driven loop that calls the commands as the
// pages do.
#pragma once

#include <orbilune/app/ports.hpp>
#include <orbilune/app/shared.hpp>
#include <orbilune/app/testing/fakes.hpp>
#include <orbilune/app/workers.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orbilune::host {

using Json = nlohmann::ordered_json;

// Where the host's lines go: stdout in the program, a list in tests.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void line(const Json& j) = 0;
};
std::shared_ptr<Sink> stdout_sink();

// The shell's fakes, each call printed: {"shell":"<op>", ...arguments};
// emits print as {"emit":<event>,"payload":...} and
// {"emit_to":<label>,"event":...,"payload":...}. The desktop folder is
// `home`'s "Desktop", the address this computer's own. Attach the windows to
// the state so that they keep which windows are open as the real ones would;
// `program->on_exit` is what the exit does after printing.
testing::ShellFakes printing_shell(std::shared_ptr<Sink> out, std::optional<std::filesystem::path> home);

// Prints each node command ({"node":"<op>", ...}) and passes it on.
class PrintingNode final : public NodePort {
 public:
  PrintingNode(std::shared_ptr<Sink> out, std::shared_ptr<NodePort> inner) : out_(std::move(out)), inner_(std::move(inner)) {}

  std::string peer_id() const override { return inner_->peer_id(); }
  uint16_t port() const override { return inner_->port(); }
  void set_caps(std::vector<std::string> caps) override;
  void send_input(orbilune_proto::InputBatch batch) override;
  void send_raw(uint8_t channel, std::vector<uint8_t> bytes) override;
  bool send_cmd(orbilune_core::session::SessCmd cmd) override;
  std::vector<orbilune_core::types::TrustedPeer> trusted_peers() override { return inner_->trusted_peers(); }
  void set_discoverable(bool on) override;
  void dial(std::string host, uint16_t port) override;
  void dial_peer(std::string peer_id) override;
  void stop(std::string reason) override;
  bool wait_slot_free(std::chrono::milliseconds limit) override;
  void forget(std::string peer_id) override;
  std::optional<asio::ip::address> peer_ip() override { return inner_->peer_ip(); }
  std::vector<std::string> peer_caps() override { return inner_->peer_caps(); }

 private:
  std::shared_ptr<Sink> out_;
  std::shared_ptr<NodePort> inner_;
};

// {"audio":"Stop"}, {"audio":{"Config":{...}}}, {"audio":{"Packet":{"pts_us":..,"len":..}}}
class PrintingAudio final : public AudioCmdSender {
 public:
  // `also`, when given, gets every command after it is printed (the real
  // audio worker, for sound on the machine's output).
  explicit PrintingAudio(std::shared_ptr<Sink> out, std::shared_ptr<AudioCmdSender> also = nullptr)
      : out_(std::move(out)), also_(std::move(also)) {}
  void send(AudioCmd cmd) override;

 private:
  std::shared_ptr<Sink> out_;
  std::shared_ptr<AudioCmdSender> also_;
};

// {"screen":"SessionEnded"}, {"screen":{"SessionLive":{"model":..,"addr":..}}},
// {"screen":{"SetOff":{"off":..}}}, {"screen":{"quit":{"timeout_ms":..}}}
class PrintingScreen final : public ScreenCmdSender {
 public:
  explicit PrintingScreen(std::shared_ptr<Sink> out) : out_(std::move(out)) {}
  void send(ScreenCmd cmd) override;
  void quit(std::chrono::milliseconds timeout) override;

 private:
  std::shared_ptr<Sink> out_;
};

// The mirror page's channel: {"video":{"channel":<id>,"pts_us":..,"key":..,"len":..}}.
class PrintingVideoChannel final : public VideoChannel {
 public:
  PrintingVideoChannel(std::shared_ptr<Sink> out, Json id) : out_(std::move(out)), id_(std::move(id)) {}
  bool send(std::vector<uint8_t> message) override;

 private:
  std::shared_ptr<Sink> out_;
  Json id_;
};

// One input line {"cmd":"<name>","args":{...}} → one answer line,
// {"reply":<json>} or {"error":"<text>"}.
Json run_line(Shared& shared, std::string_view line, const std::shared_ptr<Sink>& out);

}  // namespace orbilune::host
