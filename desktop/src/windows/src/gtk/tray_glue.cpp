// The tray icon for the shell; the popover follows its clicks itself.
#include <orbilune/windows/shell.hpp>

#include <orbilune/tray/status_icon.hpp>

namespace orbilune::windows {

Outcome<orbilune_base::Unit> create_tray(Application& app, Shared& shared) { return tray::create_tray(app, shared); }

void update_tray(Application& app, Shared&, std::string_view status, bool dark) { tray::update_tray(app, status, dark); }

}  // namespace orbilune::windows
