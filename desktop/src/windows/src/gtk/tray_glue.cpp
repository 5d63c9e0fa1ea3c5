// The tray icon's clicks toggle the popover.
#include <orbilune/windows/shell.hpp>

#include <orbilune/tray/status_icon.hpp>

namespace orbilune::windows {

Outcome<orbilune_base::Unit> create_tray(Application& app, Shared& shared) {
  return tray::create_tray(app, shared, [&app, &shared] { toggle_popover(app, shared); });
}

void update_tray(Application& app, Shared&, std::string_view status, bool dark) { tray::update_tray(app, status, dark); }

}  // namespace orbilune::windows
