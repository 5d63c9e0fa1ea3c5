// The application: the GTK event loop, the windows, the app scheme, the page
// API and the hooks through which the shell takes part.
//
//   platform::AppConfig cfg;  cfg.setup = ...;  cfg.on_command = ...;
//   platform::Application app(std::move(cfg));   // main thread
//   return app.run(argc, argv);                  // main thread, until exit
#pragma once

#include <orbilune/platform/channel.hpp>
#include <orbilune/platform/dispatcher.hpp>
#include <orbilune/platform/state.hpp>
#include <orbilune/platform/window.hpp>

#include <orbilune/platform/video_channel.hpp>
#include <orbilune_base/expected.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkApplication GtkApplication;

namespace orbilune::platform {

// The pages' own scheme; every page lives under kAppOrigin.
inline constexpr std::string_view kAppScheme = "orbilune-ui";
inline constexpr std::string_view kAppOrigin = "orbilune-ui://localhost/";

// One answer of the app scheme.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<uint8_t> body;  // for an error: its text
};
// Given the request's path ("/setup.html", query left off). Main thread.
using AssetHandler = std::function<AssetResponse(std::string_view path)>;

// Whether a window label may use a framework operation ("window|set_size"):
// nothing when it may, else the refusal as the page gets it ("Command {} not
// allowed by ACL", "Command {} not found"). Any thread.
using AccessCheck =
    std::function<orbilune_base::Expected<void, std::string>(std::string_view label, std::string_view operation)>;

// What a page's call hands to the application's command handler.
struct PageCall {
  std::string label;  // the calling window
  std::string name;
  nlohmann::json args;                       // null when the page gave bytes
  std::optional<std::vector<uint8_t>> bytes;  // an ArrayBuffer or typed array as the arguments
  // Turns a channel argument ({"__channel": id}) of this page into its
  // channel; only channels made by the calling web view resolve. The error
  // is a short reason. Any thread (waits for the main thread).
  std::function<orbilune_base::Expected<std::shared_ptr<VideoChannel>, std::string>(const nlohmann::json&)>
      resolve_channel;
};

// The answer to a page: JSON text on success, the plain error text otherwise.
struct PageReply {
  bool error = false;
  std::string text;
};
// Answers exactly once, from any thread; answers reach their pages in the
// order given. Dropped unanswered, the page's promise rejects. A page gone by
// then gets nothing.
using Responder = std::function<void(PageReply)>;

struct RunEvent {
  enum class Kind {
    exit_requested,  // code: none when the last window closed
    exit,            // the loop is about to end
  };
  Kind kind;
  std::optional<int> code;
  bool prevent_exit = false;  // exit_requested only: keep running
};

class Application;

struct AppConfig {
  std::string app_id;  // the GApplication identifier
  std::string name;    // "Orbilune"
  std::string version; // "0.1.0"
  // The icon of every window that sets none of its own: 8-bit RGBA, row by
  // row from the top, not premultiplied. Empty: the toolkit's default.
  struct Icon {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
  } default_icon;
  // Off: several copies may run. Without a session bus a warning is logged
  // and the copy runs on its own.
  bool single_instance = true;
  AssetHandler assets;
  AccessCheck access;

  // Hooks, called on the main thread but for on_command.
  // Once, when the loop starts, before any window. An error is logged as
  // "Failed to setup app: {}" and ends the program with status 1.
  std::function<orbilune_base::Expected<void, std::string>(Application&)> setup;
  // The application's own commands, from any window, on a command thread:
  // one window's calls one at a time in their order, other windows' side by
  // side. False: unknown name (the page gets "Command {} not found").
  std::function<bool(Application&, PageCall, const Responder&)> on_command;
  // Every event of every window, after the window's own handler.
  std::function<void(Application&, const Window&, WindowEvent&)> on_window_event;
  std::function<void(Application&, RunEvent&)> on_run_event;
  // In the running copy when another copy starts (which then exits 0).
  std::function<void(Application&, std::vector<std::string> args, std::string cwd)> on_second_instance;
  // The line the other copy prints on its standard output once this copy took
  // its launch (none when empty).
  std::string second_instance_line;
};

namespace detail {
struct AppCore;
}

class Application {
 public:
  // Main thread (the calling thread becomes it). Sets up logging of GLib,
  // GTK and WebKit into the targets "gtk" and "webkit" and ignores SIGPIPE.
  explicit Application(AppConfig config);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Main thread, blocking until the program exits; returns the exit status.
  int run(int argc, char** argv);

  const std::string& name() const;
  const std::string& version() const;
  Dispatcher& dispatcher();
  StateRegistry& state();

  // Any thread (waits for the main thread). Fails when the label is taken,
  // the URL is not a page of the app scheme, or the loop has ended.
  orbilune_base::Expected<Window, std::string> build_window(WindowOptions options);
  // Any thread.
  std::optional<Window> get_window(std::string_view label);
  std::vector<Window> windows();  // in the order they were built

  // Any thread, never blocks: posts `payload` (JSON text) as the event to
  // every window or to one label, in posting order. False when the payload
  // is not JSON, the label is missing, or the loop has ended.
  bool emit_all(std::string_view event, std::string_view json_payload);
  bool emit_to(std::string_view label, std::string_view event, std::string_view json_payload);

  // Any thread, never blocks: exit_requested with the code, then unless
  // prevented the exit event and the end of the loop.
  void exit(int code);

  // After run: page commands under way are waited for and no new one runs.
  // Any thread but a command's.
  void stop_commands();

  // Queries, any thread.
  orbilune_base::Expected<std::optional<Monitor>, std::string> primary_monitor();
  orbilune_base::Expected<std::optional<Monitor>, std::string> monitor_from_point(double x, double y);  // physical

  // Main thread only; null before run.
  GtkApplication* gtk_app() const;

  detail::AppCore& core() { return *core_; }

 private:
  std::unique_ptr<detail::AppCore> core_;
};

}  // namespace orbilune::platform
