// The application object outside the desktop shell: ports that print every
// call as one JSON line, and a line-driven loop that calls the commands as the
// pages do.
#pragma once

#include <orbilune/app/ports.hpp>
#include <orbilune/app/shared.hpp>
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

// A shell that keeps which windows are open the way the real one would and
// prints each call: {"shell":"<op>", ...arguments}. Emits print as
// {"emit":<event>,"payload":...} and {"emit_to":<label>,"event":...,"payload":...}.
class PrintingShell final : public WindowPort,
                            public PagePort,
                            public TrayPort,
                            public NotificationPort,
                            public SystemPort,
                            public ProgramPort,
                            public DemoPort {
 public:
  PrintingShell(std::shared_ptr<Sink> out, std::optional<std::filesystem::path> home);
  // The shell's mirror-window and popover handlers reach `Shared`.
  void attach(Shared* shared);

  bool window_is_visible(std::string_view label) override;
  void post_show_popover() override;
  void hide_popover() override;
  void post_open_mirror_window(bool focus) override;
  void post_close_mirror_window() override;
  void hide_window(std::string_view label) override;
  void close_window(std::string_view label) override;
  void set_mirror_on_top(bool on) override;
  void apply_theme() override;
  void open_setup_window(std::optional<uint32_t> step) override;
  void open_settings_window(std::optional<std::string> tab) override;
  void resize_popover(double height) override;
  bool emit_all(std::string_view event, const std::string& json_payload) override;
  bool emit_to(std::string_view label, std::string_view event, const std::string& json_payload) override;
  void update_tray(std::string_view menu, bool dark) override;
  void notify(std::string_view title, std::string_view body) override;
  void set_launch_at_login(bool on) override;
  void exit(int code) override;
  std::optional<std::filesystem::path> desktop_dir() override;
  void copy_png_to_clipboard(std::span<const std::uint8_t> png) override;
  std::string local_ipv4() override;
  void set_demo_scene(std::string_view scene) override;
  void spawn_demo_live_after_accept() override;
  void spawn_demo_live_after_connect() override;
  void withdraw_notification(std::string_view) override {}
  bool restart_node() override { return false; }

  // Serves every shell port of `init`.
  static void install(const std::shared_ptr<PrintingShell>& shell, SharedInit& init);

  // What exit() does after printing; the program ends the process.
  std::function<void(int)> on_exit;

 private:
  void op(std::string_view name, Json args = Json::object());
  void set_visible(std::string_view label, bool visible);
  void hide_popover_quietly();
  void destroy(std::string_view label);

  std::shared_ptr<Sink> out_;
  std::optional<std::filesystem::path> home_;
  Shared* shared_ = nullptr;
  std::mutex mu_;
  std::map<std::string, bool, std::less<>> windows_;  // label -> visible
};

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
