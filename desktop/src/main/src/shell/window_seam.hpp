// The one place where the program reaches the windows, the tray, the menu and
// the developer tools. Each function forwards to its owner's implementation.
#pragma once

#include <orbilune/app/shared.hpp>
#include <orbilune/main/setup.hpp>
#include <orbilune/platform/app.hpp>
#include <orbilune/platform/window.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbilune::seam {

using platform::Application;

// Set-up.
void build_app_menu(Application& app, Shared& shared);
SetupResult<void> create_tray(Application& app, Shared& shared);
SetupResult<void> build_popover_window(Application& app, Shared& shared);
void show_on_start(Application& app, Shared& shared, const std::string& value);
void start_demo(Application& app, Shared& shared, const std::string& value);
void start_snapshots(Application& app, Shared& shared);
void start_dev_steps(Application& app, Shared& shared);
void start_dev_ctl(Application& app, Shared& shared);

// The shell port's window, tray and service operations.
bool window_is_visible(Application& app, Shared& shared, std::string_view label);
void post_show_popover(Application& app, Shared& shared);
void hide_popover(Application& app, Shared& shared);
void post_open_mirror_window(Application& app, Shared& shared, bool focus);
void post_close_mirror_window(Application& app, Shared& shared);
void set_mirror_on_top(Application& app, Shared& shared, bool on);
void apply_theme(Application& app, Shared& shared);
void open_setup_window(Application& app, Shared& shared, std::optional<uint32_t> step);
void open_settings_window(Application& app, Shared& shared, std::optional<std::string> tab);
void resize_popover(Application& app, Shared& shared, double height);
void update_tray(Application& app, Shared& shared, std::string_view menu, bool dark);
void set_launch_at_login(Application& app, Shared& shared, bool on);
void set_demo_scene(Application& app, Shared& shared, std::string_view scene);

// Every window's events (theme, mirror geometry, ...).
void on_window_event(Application& app, const platform::Window& window, platform::WindowEvent& event);

}  // namespace orbilune::seam
