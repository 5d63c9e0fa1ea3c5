// Recording fakes of the application's ports for tests and the app host.
// Every fake appends one line per call to a shared, ordered `Transcript`, so a
// test can check the order of calls across the shell, the node and the workers;
// the shell's fakes write to any `CallLog`, which the app host prints.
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

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune::testing {

using Json = nlohmann::ordered_json;

// Where the shell's fakes write their calls: each call comes in its
// transcript line and in the JSON form that the app host prints
// ({"shell":"<op>", ...arguments}); the JSON is built only when asked for.
class CallLog {
 public:
  virtual ~CallLog() = default;
  virtual void call(std::string line, const std::function<Json()>& json) = 0;
};

// Thread-safe ordered record of calls.
class Transcript final : public CallLog {
 public:
  void add(std::string line);
  void call(std::string line, const std::function<Json()>&) override { add(std::move(line)); }
  std::vector<std::string> lines() const;
  // Lines that start with `prefix` ("shell.", "node.send_raw", ...).
  std::vector<std::string> lines_with(std::string_view prefix) const;
  size_t count(std::string_view prefix) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The windows. A window is visible when `set_visible` said so; once attached
// to the state, the fake also keeps which windows are open as the real
// windows would: opening shows, hiding the popover records
// `popover_hidden_at`, and closing the mirror window drops the page's video
// channel and saves the settings.
class FakeWindows final : public WindowPort {
 public:
  explicit FakeWindows(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void set_visible(std::string label, bool visible);
  // Before any call, once.
  void attach(Shared* shared) { shared_ = shared; }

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

 private:
  void shown(std::string_view label);
  void hide_popover_quietly();
  void destroy(std::string_view label);

  std::shared_ptr<CallLog> log_;
  Shared* shared_ = nullptr;
  mutable std::mutex mu_;
  std::map<std::string, bool, std::less<>> visible_;
};

// Events to the pages: {"emit":<event>,"payload":...} and
// {"emit_to":<label>,"event":...,"payload":...} in JSON.
class FakePages final : public PagePort {
 public:
  struct Emit {
    std::string label;  // empty: every window
    std::string event;
    std::string payload;
  };
  // `keep`: every emit stays for `emits()` (not in a long run).
  explicit FakePages(std::shared_ptr<CallLog> log, bool keep = true) : log_(std::move(log)), keep_(keep) {}
  void set_emit_ok(bool ok);
  // Called after each emit, on the emitting thread (set before use).
  void set_after_emit(std::function<void(std::string_view event)> f);
  std::vector<Emit> emits() const;
  // Payloads of one event, oldest first.
  std::vector<std::string> payloads(std::string_view event) const;
  std::optional<std::string> last_payload(std::string_view event) const;

  bool emit_all(std::string_view event, const std::string& json_payload) override;
  bool emit_to(std::string_view label, std::string_view event, const std::string& json_payload) override;

 private:
  bool record(Emit e);

  std::shared_ptr<CallLog> log_;
  const bool keep_;
  mutable std::mutex mu_;
  bool emit_ok_ = true;
  std::vector<Emit> emits_;
  std::function<void(std::string_view)> after_emit_;
};

class FakeTray final : public TrayPort {
 public:
  explicit FakeTray(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void update_tray(std::string_view menu, bool dark) override;

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeNotifications final : public NotificationPort {
 public:
  explicit FakeNotifications(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void notify(std::string_view title, std::string_view body) override;
  // Kept apart from the log: the titles withdrawn, in order.
  void withdraw_notification(std::string_view title) override;
  std::vector<std::string> withdrawn() const;

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;
  std::vector<std::string> withdrawn_;
};

class FakeSystem final : public SystemPort {
 public:
  explicit FakeSystem(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void set_desktop(std::optional<std::filesystem::path> desktop);
  // None: this computer's own address, asked each time.
  void set_ipv4(std::optional<std::string> ip);
  // What the last copy put on the clipboard.
  std::string clipboard() const;

  std::string local_ipv4() override;
  std::optional<std::filesystem::path> desktop_dir() override;
  void copy_png_to_clipboard(std::span<const std::uint8_t> png) override;
  void set_launch_at_login(bool on) override;

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> desktop_;
  std::optional<std::string> ipv4_ = "192.168.1.20";
  std::string clipboard_;
};

// The exit is only logged (then handed to `on_exit`); no node is restarted.
class FakeProgram final : public ProgramPort {
 public:
  explicit FakeProgram(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void exit(int code) override;
  bool restart_node() override { return false; }
  // Set before use: what the exit does after it is logged.
  std::function<void(int)> on_exit;

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeDemo final : public DemoPort {
 public:
  explicit FakeDemo(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void set_demo_scene(std::string_view scene) override;
  void spawn_demo_live_after_accept() override;
  void spawn_demo_live_after_connect() override;

 private:
  std::shared_ptr<CallLog> log_;
};

// The shell side's fakes together, on one log, as the tests and the app
// host put them into `SharedInit`.
struct ShellFakes {
  explicit ShellFakes(const std::shared_ptr<CallLog>& log, bool keep_emits = true);
  void install(SharedInit& init) const;

  std::shared_ptr<FakeWindows> windows;
  std::shared_ptr<FakePages> pages;
  std::shared_ptr<FakeTray> tray;
  std::shared_ptr<FakeNotifications> notifications;
  std::shared_ptr<FakeSystem> system;
  std::shared_ptr<FakeProgram> program;
  std::shared_ptr<FakeDemo> demo;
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
  ShellFakes shell;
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
