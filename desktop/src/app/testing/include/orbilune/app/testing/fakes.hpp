// Recording fakes of the application's ports for tests and the app host.
// Every fake appends one line per call to a shared, ordered `Transcript`, so a
// test can check the order of calls across the shell, the node and the workers.
//
// Line forms (fields separated by single spaces):
//   shell.window_is_visible <label>          shell.post_show_popover
//   shell.hide_popover                       shell.post_open_mirror_window focus=<bool>
//   shell.post_close_mirror_window           shell.hide_window <label>
//   shell.close_window <label>               shell.set_mirror_on_top <bool>
//   shell.apply_theme                        shell.open_setup_window <step|none>
//   shell.open_settings_window <tab|none>    shell.resize_popover <height>
//   shell.emit <event>                       shell.emit_to <label> <event>
//   shell.update_tray <menu> dark=<bool>     shell.notify <title> | <body>
//   shell.set_launch_at_login <bool>         shell.exit <code>
//   shell.desktop_dir                           shell.copy_png_to_clipboard <n> bytes
//   shell.local_ipv4                         shell.set_demo_scene <scene>
//   shell.spawn_demo_live_after_accept       shell.spawn_demo_live_after_connect
//   node.set_caps <a,b>                      node.send_input <n> events
//   node.send_raw ch=<n> len=<n>             node.send_cmd Confirm accept=<b> trust=<b>
//   node.send_cmd Stop <reason>              node.send_cmd Forget
//   node.trusted_peers                       node.set_discoverable <bool>
//   node.dial <host> <port>                  node.dial_peer <id>
//   node.stop <reason>                       node.forget <id>
//   node.peer_ip                             node.peer_caps
//   audio.Config <codec> <rate> <channels>   audio.Packet pts=<n> len=<n>
//   audio.Stop
//   screen.SessionLive <model> <addr|none>   screen.SessionEnded
//   screen.SetOff <bool>                     screen.Probe
//   screen.Quit                              screen.quit <ms>ms
//   video.send len=<n>
// Payloads, commands and messages are also kept whole for closer checks.
#pragma once

#include <orbilune/app/ports.hpp>
#include <orbilune/app/shared.hpp>
#include <orbilune/app/workers.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune::testing {

// Thread-safe ordered record of calls.
class Transcript {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  // Lines that start with `prefix` ("shell.", "node.send_raw", ...).
  std::vector<std::string> lines_with(std::string_view prefix) const;
  size_t count(std::string_view prefix) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class FakeShell final : public WindowPort,
                       public PagePort,
                       public TrayPort,
                       public NotificationPort,
                       public SystemPort,
                       public ProgramPort,
                       public DemoPort {
 public:
  struct Emit {
    std::string label;  // empty: every window
    std::string event;
    std::string payload;
  };

  explicit FakeShell(std::shared_ptr<Transcript> t) : t_(std::move(t)) {}

  // Configuration (set before use or under concurrent use through the setters).
  void set_visible(std::string label, bool visible);
  void set_emit_ok(bool ok);
  void set_desktop(std::optional<std::filesystem::path> desktop);
  void set_ipv4(std::string ip);

  std::vector<Emit> emits() const;
  // Payloads of one event, oldest first.
  std::vector<std::string> payloads(std::string_view event) const;
  std::optional<std::string> last_payload(std::string_view event) const;
  // What the last copy put on the clipboard.
  std::string clipboard() const;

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
  // Kept apart from the transcript: the titles withdrawn, in order.
  void withdraw_notification(std::string_view title) override;
  std::vector<std::string> withdrawn() const;
  void set_launch_at_login(bool on) override;
  void exit(int code) override;
  std::optional<std::filesystem::path> desktop_dir() override;
  void copy_png_to_clipboard(std::span<const std::uint8_t> png) override;
  std::string local_ipv4() override;
  void set_demo_scene(std::string_view scene) override;
  void spawn_demo_live_after_accept() override;
  void spawn_demo_live_after_connect() override;
  bool restart_node() override { return false; }

  // Serves every shell port of `init`.
  static void install(const std::shared_ptr<FakeShell>& shell, SharedInit& init);

 private:
  std::shared_ptr<Transcript> t_;
  mutable std::mutex mu_;
  std::map<std::string, bool, std::less<>> visible_;
  bool emit_ok_ = true;
  std::optional<std::filesystem::path> desktop_;
  std::string ipv4_ = "192.168.1.20";
  std::vector<Emit> emits_;
  std::string clipboard_;
  std::vector<std::string> withdrawn_;
};

class FakeNode final : public NodePort {
 public:
  struct Raw {
    uint8_t channel;
    std::vector<uint8_t> bytes;
  };

  FakeNode(std::shared_ptr<Transcript> t, std::string peer_id = "abcdefgh2345", uint16_t port = 47000)
      : t_(std::move(t)), peer_id_(std::move(peer_id)), port_(port) {}

  void set_trusted(std::vector<orbilune_core::types::TrustedPeer> peers);
  void set_send_cmd_result(bool taken);
  void set_peer_ip(std::optional<asio::ip::address> ip);
  void set_peer_caps(std::vector<std::string> caps);

  std::vector<Raw> raws() const;
  std::vector<orbilune_core::session::SessCmd> cmds() const;
  std::vector<orbilune_proto::InputBatch> inputs() const;

  std::string peer_id() const override { return peer_id_; }
  uint16_t port() const override { return port_; }
  void set_caps(std::vector<std::string> caps) override;
  void send_input(orbilune_proto::InputBatch batch) override;
  void send_raw(uint8_t channel, std::vector<uint8_t> bytes) override;
  bool send_cmd(orbilune_core::session::SessCmd cmd) override;
  std::vector<orbilune_core::types::TrustedPeer> trusted_peers() override;
  void set_discoverable(bool on) override;
  void dial(std::string host, uint16_t port) override;
  void dial_peer(std::string peer_id) override;
  void stop(std::string reason) override;
  bool wait_slot_free(std::chrono::milliseconds limit) override;
  void forget(std::string peer_id) override;
  std::optional<asio::ip::address> peer_ip() override;
  std::vector<std::string> peer_caps() override;

 private:
  std::shared_ptr<Transcript> t_;
  const std::string peer_id_;
  const uint16_t port_;
  mutable std::mutex mu_;
  std::vector<orbilune_core::types::TrustedPeer> trusted_;
  bool send_cmd_result_ = true;
  std::optional<asio::ip::address> peer_ip_;
  std::vector<std::string> peer_caps_;
  std::vector<Raw> raws_;
  std::vector<orbilune_core::session::SessCmd> cmds_;
  std::vector<orbilune_proto::InputBatch> inputs_;
};

class FakeAudio final : public AudioCmdSender {
 public:
  explicit FakeAudio(std::shared_ptr<Transcript> t) : t_(std::move(t)) {}
  void send(AudioCmd cmd) override;
  std::vector<AudioCmd> cmds() const;

 private:
  std::shared_ptr<Transcript> t_;
  mutable std::mutex mu_;
  std::vector<AudioCmd> cmds_;
};

// Records every command; `Quit` is answered at once (like a worker that
// restores the panel and replies).
class FakeScreen final : public ScreenCmdSender {
 public:
  explicit FakeScreen(std::shared_ptr<Transcript> t) : t_(std::move(t)) {}
  void send(ScreenCmd cmd) override;
  void quit(std::chrono::milliseconds timeout) override;
  bool stop_flag() const;

 private:
  std::shared_ptr<Transcript> t_;
  mutable std::mutex mu_;
  bool stop_flag_ = false;
};

class FakeVideoChannel final : public VideoChannel {
 public:
  explicit FakeVideoChannel(std::shared_ptr<Transcript> t) : t_(std::move(t)) {}
  bool send(std::vector<uint8_t> message) override;
  void set_ok(bool ok);
  std::vector<std::vector<uint8_t>> messages() const;

 private:
  std::shared_ptr<Transcript> t_;
  mutable std::mutex mu_;
  bool ok_ = true;
  std::vector<std::vector<uint8_t>> messages_;
};

class FakeEnv final : public EnvReader {
 public:
  FakeEnv() = default;
  explicit FakeEnv(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}
  void set(std::string name, std::string value);
  void unset(std::string_view name);
  std::optional<std::string> get(std::string_view name) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> vars_;
};

// A clock that moves only when told.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(uint64_t now_ms = 1'700'000'000'000ULL) : now_ms_(now_ms) {}
  void advance(std::chrono::milliseconds d);
  void set_now_ms(uint64_t ms);
  uint64_t now_ms() override;
  std::chrono::steady_clock::time_point monotonic_now() override;

 private:
  mutable std::mutex mu_;
  uint64_t now_ms_;
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1)};
};

// A whole application wired to fakes.
struct RigOptions {
  bool with_node = true;
  uint16_t node_port = 47000;  // 0: a node host with no node in it (its start failed)
  std::filesystem::path data_dir;  // empty: a fresh temporary directory
  Settings settings;
  std::string os = "mac";
  std::string computer_name = "Test Mac";
  std::string lan_ip = "192.168.1.20";

  static RigOptions without_node() {
    RigOptions o;
    o.with_node = false;
    return o;
  }
};

struct Rig {
  explicit Rig(RigOptions opts = {});
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  std::shared_ptr<Transcript> transcript;
  std::shared_ptr<FakeShell> shell;
  std::shared_ptr<FakeNode> node;  // null when built without a node
  std::shared_ptr<FakeAudio> audio;
  std::shared_ptr<FakeScreen> screen;
  std::shared_ptr<FakeEnv> env;
  std::shared_ptr<FakeClock> clock;
  std::filesystem::path data_dir;
  std::unique_ptr<Shared> shared;

 private:
  bool own_dir_ = false;
};

}  // namespace orbilune::testing
