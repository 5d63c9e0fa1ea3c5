// Minimal stand-ins for the windows and the tray until their owners'
// implementations are wired in through window_seam.cpp.
#pragma once

#include "window_seam.hpp"

#include <orbilune/app/workers.hpp>

#include <memory>

namespace orbilune::standin {

using platform::Application;

SetupResult<void> create_tray(Application& app, Shared& shared);
void update_tray(Application& app, std::string_view menu, bool dark);
SetupResult<void> build_popover_window(Application& app, Shared& shared);
void show_on_start(Application& app, Shared& shared, const std::string& value);
bool window_is_visible(Application& app, std::string_view label);
void post_show_popover(Application& app, Shared& shared);
void hide_popover(Application& app, Shared& shared);
void post_open_mirror_window(Application& app, bool focus);
void post_close_mirror_window(Application& app);
void set_mirror_on_top(Application& app, bool on);
void apply_theme(Application& app, Shared& shared);
void open_setup_window(Application& app, Shared& shared, std::optional<uint32_t> step);
void open_settings_window(Application& app, Shared& shared, std::optional<std::string> tab);
void resize_popover(Application& app, double height);
// Not built yet: logged at debug.
void not_built(std::string_view what);

}  // namespace orbilune::standin
