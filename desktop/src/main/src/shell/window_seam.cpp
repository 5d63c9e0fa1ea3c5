// Forwards to the owners' implementations.
#include "window_seam.hpp"

#include <orbilune/main/system.hpp>
#include <orbilune/windows/shell.hpp>

#include <orbilune/demo/demo.hpp>
#include <orbilune/devctl/devctl.hpp>
#include <orbilune/devctl/steps.hpp>
#include <orbilune/snap/snap.hpp>
#include <orbilune/snap/window_capture.hpp>

namespace orbilune::seam {

namespace {
// Turns a window call's outcome into a set-up result. The error is passed on, while a successful
// value is dropped, because the result type carries only success or failure.
template <class T>
SetupResult<void> as_setup(const windows::Outcome<T>& r) {
  if (!r) return orbilune_base::unexpected(r.error());
  return {};
}
}  // namespace

// A menu that cannot be built does not stop set-up: its outcome is discarded, unlike those of the
// tray and the popover, which go through as_setup.
void build_app_menu(Application& app, Shared& shared) {
  // The first window step of set-up: the look and the appearance watch too.
  windows::install(app, shared, ui_flavour());
  (void)windows::build_app_menu(app, shared);
}
SetupResult<void> create_tray(Application& app, Shared& shared) { return as_setup(windows::create_tray(app, shared)); }
SetupResult<void> build_popover_window(Application& app, Shared& shared) {
  return as_setup(windows::build_popover_window(app, shared));
}
void show_on_start(Application& app, Shared& shared, const std::string& value) {
  windows::show_on_start(app, shared, value);
}
void start_demo(Application&, Shared& shared, const std::string& value) { orbilune::start_demo(shared, value); }

namespace {
// Makes a new capturer at each call, so the snapshots and the developer control each get their
// own.
std::shared_ptr<WindowCapturer> capturer(Application& app) { return std::make_shared<PlatformCapturer>(app); }
}  // namespace

void start_snapshots(Application& app, Shared& shared) { orbilune::start_snapshots(shared, capturer(app)); }
void start_dev_steps(Application&, Shared& shared) { orbilune::start_dev_steps(shared); }
// Gives the developer control a capturer and a way to run scripts in the mirror, then moves the
// tools over. The closure keeps app by reference, so app must outlive whatever holds the tools.
void start_dev_ctl(Application& app, Shared& shared) {
  DevCtlTools tools;
  tools.capturer = capturer(app);
  tools.eval_mirror = [&app](const std::string& script) {
    // Looked up at each call, because the mirror can be opened and closed in the meantime. With no
    // mirror window the result is false and eval is not called.
    auto w = app.get_window("mirror");
    return w && w->eval(script);
  };
  orbilune::start_dev_ctl(shared, std::move(tools));
}

// Shared is not needed here, as the query goes by label alone.
bool window_is_visible(Application& app, Shared&, std::string_view label) {
  return windows::window_is_visible(app, label);
}
void post_show_popover(Application& app, Shared& shared) { windows::post_show_popover(app, shared); }
void hide_popover(Application& app, Shared& shared) { windows::hide_popover(app, shared); }
void post_open_mirror_window(Application& app, Shared& shared, bool focus) {
  windows::post_open_mirror_window(app, shared, focus);
}
void post_close_mirror_window(Application& app, Shared& shared) { windows::post_close_mirror_window(app, shared); }
void set_mirror_on_top(Application& app, Shared& shared, bool on) { windows::set_mirror_on_top(app, shared, on); }
void apply_theme(Application& app, Shared& shared) { windows::apply_theme(app, shared); }
void open_setup_window(Application& app, Shared& shared, std::optional<uint32_t> step) {
  windows::open_setup_window(app, shared, step);
}
void open_settings_window(Application& app, Shared& shared, std::optional<std::string> tab) {
  windows::open_settings_window(app, shared, std::move(tab));
}
void resize_popover(Application& app, Shared& shared, double height) { windows::resize_popover(app, shared, height); }
void update_tray(Application& app, Shared& shared, std::string_view menu, bool dark) {
  windows::update_tray(app, shared, menu, dark);
}
void set_launch_at_login(Application& app, Shared& shared, bool on) { windows::set_launch_at_login(app, shared, on); }
void set_demo_scene(Application&, Shared& shared, std::string_view scene) { orbilune::set_demo_scene(shared, scene); }

// The caller passes only app, so Shared is looked up in the app's state, and an event that arrives
// while none is stored there is dropped. The event goes on as a mutable reference, so a change
// made to it by the window code reaches the caller.
void on_window_event(Application& app, const platform::Window& window, platform::WindowEvent& event) {
  if (auto shared = app.state().try_get<Shared>()) windows::on_window_event(app, *shared, window, event);
}

}  // namespace orbilune::seam
