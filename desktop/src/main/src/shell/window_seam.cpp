// Forwards to the owners' implementations; stand-ins until they are wired in.
#include "window_seam.hpp"

#include "standins.hpp"

#include <orbilune/demo/demo.hpp>
#include <orbilune/devctl/devctl.hpp>
#include <orbilune/devctl/steps.hpp>
#include <orbilune/snap/snap.hpp>
#if __has_include(<orbilune/snap/window_capture.hpp>)
#include <orbilune/snap/window_capture.hpp>
#define ORBILUNE_HAVE_WINDOW_CAPTURE 1
#endif

namespace orbilune::seam {

void build_app_menu(Application&, Shared&) { standin::not_built("menu"); }
SetupResult<void> create_tray(Application& app, Shared& shared) { return standin::create_tray(app, shared); }
SetupResult<void> build_popover_window(Application& app, Shared& shared) {
  return standin::build_popover_window(app, shared);
}
void show_on_start(Application& app, Shared& shared, const std::string& value) {
  standin::show_on_start(app, shared, value);
}
void start_demo(Application&, Shared& shared, const std::string& value) { orbilune::start_demo(shared, value); }

namespace {
std::shared_ptr<WindowCapturer> capturer(Application& app) {
#ifdef ORBILUNE_HAVE_WINDOW_CAPTURE
  return std::make_shared<PlatformCapturer>(app);
#else
  (void)app;
  return nullptr;
#endif
}
}  // namespace

void start_snapshots(Application& app, Shared& shared) {
  if (auto c = capturer(app)) {
    orbilune::start_snapshots(shared, std::move(c));
  } else {
    standin::not_built("snapshots");
  }
}
void start_dev_steps(Application&, Shared& shared) { orbilune::start_dev_steps(shared); }
void start_dev_ctl(Application& app, Shared& shared) {
  DevCtlTools tools;
  tools.capturer = capturer(app);
  tools.eval_mirror = [&app](const std::string& script) {
    auto w = app.get_window("mirror");
    return w && w->eval(script);
  };
  orbilune::start_dev_ctl(shared, std::move(tools));
}

bool window_is_visible(Application& app, Shared&, std::string_view label) {
  return standin::window_is_visible(app, label);
}
void post_show_popover(Application& app, Shared& shared) { standin::post_show_popover(app, shared); }
void hide_popover(Application& app, Shared& shared) { standin::hide_popover(app, shared); }
void post_open_mirror_window(Application& app, Shared&, bool focus) { standin::post_open_mirror_window(app, focus); }
void post_close_mirror_window(Application& app, Shared&) { standin::post_close_mirror_window(app); }
void set_mirror_on_top(Application& app, Shared&, bool on) { standin::set_mirror_on_top(app, on); }
void apply_theme(Application& app, Shared& shared) { standin::apply_theme(app, shared); }
void open_setup_window(Application& app, Shared& shared, std::optional<uint32_t> step) {
  standin::open_setup_window(app, shared, step);
}
void open_settings_window(Application& app, Shared& shared, std::optional<std::string> tab) {
  standin::open_settings_window(app, shared, std::move(tab));
}
void resize_popover(Application& app, Shared&, double height) { standin::resize_popover(app, height); }
void update_tray(Application& app, Shared&, std::string_view menu, bool dark) { standin::update_tray(app, menu, dark); }
void set_launch_at_login(Application&, Shared&, bool) { standin::not_built("launch at login"); }
void set_demo_scene(Application&, Shared& shared, std::string_view scene) { orbilune::set_demo_scene(shared, scene); }

void on_window_event(Application&, const platform::Window&, platform::WindowEvent&) {}

}  // namespace orbilune::seam
