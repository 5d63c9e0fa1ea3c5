// The interfaces through which the application state reaches the desktop
// shell, the peer node, the process environment and the clocks. The shell,
// the node host and the tests implement them; nothing here needs a display.
//
// None of these is ever called with a lock of `Shared` held.
#pragma once

#include <orbilune/platform/video_channel.hpp>
#include <orbilune_core/types.hpp>
#include <orbilune_proto/input.hpp>

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune {

// The desktop shell's operations that the application calls, one port per
// kind of work. Every one may be called from any thread; the window ones
// post to the main thread and return.

// The windows. Labels: "setup", "settings", "popover", "mirror".
class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // True when a window with that label exists and is visible.
  virtual bool window_is_visible(std::string_view label) = 0;
  virtual void post_show_popover() = 0;
  // Records `popover_hidden_at` in `Shared` and hides a visible popover.
  virtual void hide_popover() = 0;
  virtual void post_open_mirror_window(bool focus) = 0;
  virtual void post_close_mirror_window() = 0;
  // Hide or close the window with exactly that label; nothing when missing.
  virtual void hide_window(std::string_view label) = 0;
  virtual void close_window(std::string_view label) = 0;
  virtual void set_mirror_on_top(bool on) = 0;
  // Reads `appearance` from `settings_snapshot` and themes every window.
  virtual void apply_theme() = 0;
  // Hide the popover, then open or bring forward "setup" / "settings". The
  // step and the tab are values from a page: the shell writes the tab into a
  // script only as a JSON string literal and into the query percent-encoded.
  virtual void open_setup_window(std::optional<uint32_t> step) = 0;
  virtual void open_settings_window(std::optional<std::string> tab) = 0;
  virtual void resize_popover(double height) = 0;
};

// Events to the pages. The payload is JSON text. False: the emit failed
// (callers drop that without a report).
class PagePort {
 public:
  virtual ~PagePort() = default;
  virtual bool emit_all(std::string_view event, const std::string& json_payload) = 0;
  virtual bool emit_to(std::string_view label, std::string_view event, const std::string& json_payload) = 0;
};

// The tray icon: the menu word picks its picture, `dark` the panel's look.
class TrayPort {
 public:
  virtual ~TrayPort() = default;
  virtual void update_tray(std::string_view menu, bool dark) = 0;
};

// The desktop's notifications. Both return at once: the desktop is never
// waited for.
class NotificationPort {
 public:
  virtual ~NotificationPort() = default;
  // A failure is the shell's to log: debug, target orbilune::app,
  // "notification failed: {}".
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // Withdraws the notification last shown with this title, when one is up.
  virtual void withdraw_notification(std::string_view title) = 0;
};

// The computer's facts and the desktop's services.
class SystemPort {
 public:
  virtual ~SystemPort() = default;
  // Dotted IPv4 of this computer on the LAN, "127.0.0.1" when unknown.
  virtual std::string local_ipv4() = 0;
  // The user's desktop folder as the desktop names it (it may not exist yet);
  // none when no home folder is known.
  virtual std::optional<std::filesystem::path> desktop_dir() = 0;
  // Puts the picture in these PNG bytes on the clipboard and waits until it is
  // there; failures are not reported.
  virtual void copy_png_to_clipboard(std::span<const std::uint8_t> png) = 0;
  virtual void set_launch_at_login(bool on) = 0;
};

// The running program's own life.
class ProgramPort {
 public:
  virtual ~ProgramPort() = default;
  // Ends the program through the shell's exit path.
  virtual void exit(int code) = 0;
  // When the node failed to start and none runs: starts it again, with the
  // event thread, and writes the outcome into the status (idle, or the
  // error once more). False when a node runs or none is wanted (demo mode).
  virtual bool restart_node() = 0;
};

// Demo mode's made-up sessions.
class DemoPort {
 public:
  virtual ~DemoPort() = default;
  virtual void set_demo_scene(std::string_view scene) = 0;
  virtual void spawn_demo_live_after_accept() = 0;
  virtual void spawn_demo_live_after_connect() = 0;
};

// The peer node's operations that the application uses (`NodeHost` over
// `orbilune_core::Node`; see node_host.hpp). All are safe from any thread
// and all but `wait_slot_free` return at once; outcomes arrive as events.
class NodePort {
 public:
  virtual ~NodePort() = default;

  // Constants of the running node.
  virtual std::string peer_id() const = 0;
  virtual uint16_t port() const = 0;

  virtual void set_caps(std::vector<std::string> caps) = 0;
  virtual void send_input(orbilune_proto::InputBatch batch) = 0;
  virtual void send_raw(uint8_t channel, std::vector<uint8_t> bytes) = 0;
  // True when the holder of the session slot took the command.
  virtual bool send_cmd(orbilune_core::session::SessCmd cmd) = 0;
  // Newest first.
  virtual std::vector<orbilune_core::types::TrustedPeer> trusted_peers() = 0;
  virtual void set_discoverable(bool on) = 0;
  virtual void dial(std::string host, uint16_t port) = 0;
  virtual void dial_peer(std::string peer_id) = 0;
  virtual void stop(std::string reason) = 0;
  // Blocks for at most `limit` until no session, dial or reconnection holds
  // the node; true when none does (a stopped session has sent its Stop).
  virtual bool wait_slot_free(std::chrono::milliseconds limit) = 0;
  virtual void forget(std::string peer_id) = 0;
  virtual std::optional<asio::ip::address> peer_ip() = 0;
  virtual std::vector<std::string> peer_caps() = 0;
};

// Environment variables. A value that is not valid UTF-8 reads as unset.
class EnvReader {
 public:
  virtual ~EnvReader() = default;
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The process environment.
class ProcessEnv final : public EnvReader {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock, milliseconds since the Unix epoch, 0 before it.
  virtual uint64_t now_ms() = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
};

class SystemClock final : public Clock {
 public:
  uint64_t now_ms() override;
  std::chrono::steady_clock::time_point monotonic_now() override;
};

}  // namespace orbilune
