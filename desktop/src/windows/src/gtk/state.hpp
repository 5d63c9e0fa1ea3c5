// What the window code keeps between calls, registered with the application by
// install(), and the plumbing every window shares.
#pragma once

#include <orbilune/platform/app.hpp>
#include <orbilune/platform/window.hpp>
#include <orbilune/windows/placement.hpp>
#include <orbilune_base/log.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

typedef struct _GSettings GSettings;
typedef struct _GtkWindow GtkWindow;

namespace orbilune::windows::detail {

struct WindowsState {
  explicit WindowsState(std::string look) : flavour(std::move(look)) {}

  const std::string flavour;  // the look, "mac" or "windows"
  // The popover's height as last asked for, logical points: the window takes
  // a new size only later, and the placement must not wait for it. Any thread.
  std::atomic<double> popover_height{kPopoverStartHeight};
  // Main thread only from here on.
  GSettings* interface_settings = nullptr;
  bool menu_built = false;  // the menu's actions and shortcuts
  bool dock_regular = false;
  // Where the mirror window last was, logical points: a hidden window shown
  // again is put back there.
  std::optional<platform::LogicalPosition> mirror_last;
  unsigned dock_recheck_pending = 0;
};

// The record install() registered; used before install() it is a broken
// invariant, which ends the program with a log line.
WindowsState& state(platform::Application& app);
// Main thread: raised and focused as the user's own request, so that the
// window manager grants the focus also after a focus change of its own.
void present(GtkWindow* w);
orbilune_log::Logger& log();
// The work area of the monitor the window is on, in logical points as GDK
// gives them; before the window is shown, of the monitor at its position.
std::optional<LogicalMonitor> work_area_of(GtkWindow* win);
// Main thread: every inner size asked for, kept inside the work area.
platform::LogicalSize bound_to_work_area_of(GtkWindow* win, platform::LogicalSize size);
// The same, and the window moved as far as it must to stay inside that work
// area at its new size (the mirror window, which the page sizes as it likes).
platform::LogicalSize bound_and_kept_inside(GtkWindow* win, platform::LogicalSize size);

}  // namespace orbilune::windows::detail
