// What the window code keeps between calls, registered with the application.
#pragma once

#include <orbilune/platform/app.hpp>
#include <orbilune/platform/window.hpp>
#include <orbilune/windows/placement.hpp>
#include <orbilune_base/log.hpp>

#include <atomic>
#include <optional>
#include <string>

typedef struct _GSettings GSettings;
typedef struct _GtkWindow GtkWindow;

namespace orbilune::windows::detail {

struct WindowsState {
  std::string flavour = "mac";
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

WindowsState& state(platform::Application& app);
// Main thread: raised and focused as the user's own request, so that the
// window manager grants the focus also after a focus change of its own.
void present(GtkWindow* w);
orbilune_log::Logger& log();

}  // namespace orbilune::windows::detail
