// Internals shared by the application and its windows. Main thread unless
// a member says otherwise.
#pragma once

#include <orbilune/platform/app.hpp>
#include <orbilune/platform/command_pool.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orbilune::platform {

// The page API script, the text of page_api.js.
extern const char* const kPageApiScript;

namespace detail {

// One per window the program has, so that each page can wait on its own.
inline constexpr std::size_t kCommandThreads = 4;

struct WindowCore {
  std::string label;
  WindowOptions options;
  std::weak_ptr<WindowCore> self;
  void* bound = nullptr;  // the signals' data, freed with the GtkWindow
  std::atomic<bool> alive{true};  // any thread
  // Main thread only.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  PhysicalPosition last_position;
  PhysicalSize last_size;
  int last_scale = 0;
  bool configured = false;
  // The last button press on the page, for a move that the page asks for
  // after it: the button, its time and place, and whether it is still down.
  struct Press {
    guint button = 0;
    guint32 time = 0;
    double x_root = 0, y_root = 0;
    bool down = false;
  } press;
  // The inner size last asked for, in the page's CSS pixels: sized again
  // when the page's zoom changes.
  std::optional<LogicalSize> asked_size;
  // Channels this web view made, by the page's id.
  std::map<uint64_t, std::shared_ptr<PipeChannel>> channels;
};

struct AppCore {
  explicit AppCore(Application& a, AppConfig c) : app(a), config(std::move(c)) {}

  Application& app;
  AppConfig config;
  Dispatcher dispatcher;
  StateRegistry state;

  GtkApplication* gtk = nullptr;
  WebKitWebContext* web_context = nullptr;
  bool setup_ran = false;
  bool exiting = false;
  int exit_code = 0;
  std::optional<gboolean> system_prefer_dark;  // as found, for a theme of none
  bool theme_watched = false;
  bool last_dark = false;
  GSettings* desktop_interface = nullptr;  // watched from the first window on

  // Any thread, under mu; never held while calling out.
  std::mutex mu;
  std::vector<std::shared_ptr<WindowCore>> windows;

  std::shared_ptr<WindowCore> find(std::string_view label);
  std::shared_ptr<WindowCore> find_view(WebKitWebView* view);
  std::vector<std::shared_ptr<WindowCore>> all();

  // Main thread.
  orbilune_base::Expected<Window, std::string> build(WindowOptions options);
  void forget(WindowCore& w);
  void deliver(WindowCore& w, WindowEvent& ev);
  void begin_exit(std::optional<int> code);
  void ensure_web_context();
  void watch_theme();
  void watch_text_scale();
  bool text_scale_watched = false;
  void on_page_message(WindowCore& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void serve(WebKitURISchemeRequest* request);
  bool on_user_message(WindowCore& w, WebKitUserMessage* message);
  std::shared_ptr<PipeChannel> channel_for(WindowCore& w, uint64_t id);

  // Last, so that it ends first: its threads still reach the members above.
  CommandPool commands{kCommandThreads};
};

// Starts the web view's media framework on a thread of its own, once, at start.
void warm_media_framework();

// How many logical pixels one CSS pixel of the view's page takes.
double page_zoom(WebKitWebView* view);

// The work area costs a round trip to the X server, which flushes what is
// queued: asked for only where it is used.
std::optional<Monitor> describe_monitor(GdkMonitor* m, bool with_work_area = false);

}  // namespace detail
}  // namespace orbilune::platform
