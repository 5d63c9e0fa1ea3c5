// Web-view windows by label: what they are built with, the operations on
// them and the events they report.
//
// Threads: every operation may be called from any thread. Requests (show,
// hide, set_size, ...) run at once on the main thread and are posted from any
// other thread without waiting; they return false only when the window is
// gone or the loop has ended. Queries run at once on the main thread and from
// any other thread post and wait for the answer.
#pragma once

#include <orbilune_base/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace orbilune::platform {

struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
};
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct Monitor {
  std::string name;            // the connector's name; may be empty
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1;
  // What panels and docks leave free of it; filled by monitor_from_point
  // only, empty elsewhere.
  PhysicalPosition work_position;
  PhysicalSize work_size;
};

enum class Theme { light, dark };

enum class WindowEventKind {
  moved,                 // position: the outer position, physical
  resized,               // size: the inner size, physical
  close_requested,       // set prevent_close to keep the window
  destroyed,
  focused,               // focused: gained (true) or lost (false)
  scale_factor_changed,  // scale_factor
  theme_changed,         // theme
};

struct WindowEvent {
  explicit WindowEvent(WindowEventKind k) : kind(k) {}
  WindowEventKind kind;
  PhysicalPosition position;
  PhysicalSize size;
  bool focused = false;
  double scale_factor = 1;
  Theme theme = Theme::light;
  bool prevent_close = false;
};

class Window;
// Main thread: called for every event of the window.
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;

struct WindowOptions {
  std::string label;
  // A page of the app scheme: "popover.html", "setup.html?step=3".
  std::string url;
  std::string title;
  // Runs at document start, after the page API and before any page script.
  std::string init_script;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalPosition> position;  // outer frame, logical
  bool center = false;                       // when no position is given
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;  // window and page background
  bool shadow = true;        // left to the window manager on X11
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool visible = true;
  bool focus = true;              // take focus when first shown
  bool accept_first_mouse = false;  // X11 always delivers that click
  // Main thread: bounds every inner size asked for (at creation and by
  // set_size, also from the page), zoomed as the page is, before GTK sees it;
  // none: as asked.
  std::function<LogicalSize(GtkWindow*, LogicalSize)> bound_size;
  WindowEventHandler on_event;
};

namespace detail {
struct WindowCore;
}
class Application;

// A handle on a window; cheap to copy, valid after the window is gone (every
// operation then fails).
class Window {
 public:
  Window(Application& app, std::shared_ptr<detail::WindowCore> core);

  const std::string& label() const;
  // Any thread: false once destroyed.
  bool exists() const;

  // Requests.
  bool show() const;
  bool hide() const;
  bool minimize() const;
  bool unminimize() const;
  bool set_focus() const;
  // As the user's close: close_requested first, then destroyed unless kept.
  bool close() const;
  // No close_requested; destroyed follows.
  bool destroy() const;
  bool set_size(LogicalSize size) const;  // inner size; also shrinks
  bool set_position(LogicalPosition pos) const;
  bool set_always_on_top(bool on) const;
  bool set_visible_on_all_workspaces(bool on) const;
  // None follows the system's theme.
  bool set_theme(std::optional<Theme> theme) const;
  // Runs a script in the page; its result is dropped.
  bool eval(std::string script) const;
  // Moves the window with the pointer while the button of the last press on
  // the page is held; nothing once that press is let go.
  bool start_dragging() const;

  // Queries.
  orbilune_base::Expected<bool, std::string> is_visible() const;
  orbilune_base::Expected<bool, std::string> is_focused() const;
  orbilune_base::Expected<double, std::string> scale_factor() const;
  orbilune_base::Expected<PhysicalSize, std::string> inner_size() const;
  orbilune_base::Expected<PhysicalSize, std::string> outer_size() const;
  orbilune_base::Expected<PhysicalPosition, std::string> outer_position() const;
  orbilune_base::Expected<std::optional<Monitor>, std::string> current_monitor() const;
  // Logical pixels per CSS pixel of the page: sizes asked for (inner_size,
  // set_size) are in CSS pixels and take this many times as much screen.
  orbilune_base::Expected<double, std::string> page_zoom() const;

  // Main thread only; null once destroyed.
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;

  bool operator==(const Window& o) const { return core_ == o.core_; }

 private:
  friend class Application;
  bool request(std::function<void(detail::WindowCore&)> fn) const;
  template <class T>
  orbilune_base::Expected<T, std::string> ask(std::function<orbilune_base::Expected<T, std::string>(detail::WindowCore&)> fn) const;

  Application* app_;
  std::shared_ptr<detail::WindowCore> core_;
};

// Main thread only. Calls `then` with the X server's time, which comes with
// the change of a property of the window's own (nothing waits for it), and
// makes it the time of the program's later requests; at once with 0 where
// the window is not realized or not on X11. Before the user's first input,
// a window manager takes a request with the time 0 for a buggy client's.
// A window hidden before the time comes is left hidden: `then` is not called
// (it would present a window the user has closed since).
void with_server_time(GtkWindow* w, std::function<void(std::uint32_t)> then);

}  // namespace orbilune::platform
