// The mirror window: borderless, drawn whole by its page, placed per phone.
#include <orbilune/windows/pages.hpp>
#include <orbilune/windows/placement.hpp>
#include <orbilune/windows/shell.hpp>

#include "state.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

namespace orbilune::windows {

namespace {

constexpr const char* kLabel = "mirror";

std::vector<LogicalMonitor> monitors() {
  std::vector<LogicalMonitor> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &r);
    out.push_back({double(r.x), double(r.y), double(r.width), double(r.height)});
  }
  return out;
}

void on_mirror_event(Application& app, Shared& shared, const std::string& phone, const platform::Window& w,
                     platform::WindowEvent& ev) {
  if (ev.kind == platform::WindowEventKind::moved) {
    if (!app.get_window(kLabel)) return;
    auto sf = w.scale_factor();
    double s = sf && sf.value() > 0 ? sf.value() : kDefaultScale;
    double x = ev.position.x / s, y = ev.position.y / s;
    detail::state(app).mirror_last = platform::LogicalPosition{x, y};
    shared.settings.with([&](Settings& st) {
      auto& g = st.mirror[phone];
      g.x = x;
      g.y = y;
    });
  } else if (ev.kind == platform::WindowEventKind::destroyed) {
    detail::state(app).mirror_last.reset();
    shared.video_channel.set(nullptr);
    save_settings(shared);
  }
}

void open_mirror_window(Application& app, Shared& shared, bool focus) {
  if (auto w = app.get_window(kLabel)) {
    auto visible = w->is_visible();
    // Shown again where it was: the window manager would place it afresh.
    if (visible && !visible.value()) {
      if (auto last = detail::state(app).mirror_last) (void)w->set_position(*last);
    }
    (void)w->show();
    if (focus) {
      (void)w->set_focus();
      if (GtkWindow* g = w->gtk_window()) detail::present(g);
    }
    return;
  }
  Settings snap = settings_snapshot(shared);
  std::string phone = shared.status.with([](const AppStatus& s) { return s.peer ? s.peer->id : std::string(); });
  std::optional<MirrorGeom> saved;
  if (auto it = snap.mirror.find(phone); it != snap.mirror.end()) saved = it->second;
  MirrorPlan plan = plan_mirror_position(saved, monitors());

  platform::WindowOptions o;
  o.label = kLabel;
  o.url = "mirror.html";
  o.title = "Orbilune";
  o.init_script = init_script(flavour(app));
  o.inner_size = platform::LogicalSize{460, 780};
  if (plan.place == MirrorPlace::saved) o.position = platform::LogicalPosition{plan.at.x, plan.at.y};
  o.resizable = false;
  o.maximizable = false;
  o.decorations = false;
  o.transparent = gdk_screen_is_composited(gdk_screen_get_default());
  o.shadow = false;
  o.always_on_top = snap.keepOnTop;
  o.visible_on_all_workspaces = snap.keepOnTop;
  o.focus = focus;
  o.accept_first_mouse = true;
  o.visible = true;
  Application* a = &app;
  Shared* sh = &shared;
  o.on_event = [a, sh, phone](const platform::Window& w, platform::WindowEvent& ev) {
    on_mirror_event(*a, *sh, phone, w, ev);
  };
  auto w = app.build_window(std::move(o));
  if (!w) {
    detail::log().error(fmt::format("mirror window: {}", w.error()));
    return;
  }
  if (plan.place == MirrorPlace::primary_default) {
    auto m = app.primary_monitor();
    if (m && m.value()) {
      const auto& pm = *m.value();
      Point p = default_mirror_position(Monitor{double(pm.position.x), double(pm.position.y), double(pm.size.width),
                                                double(pm.size.height), pm.scale_factor});
      (void)w.value().set_position(platform::LogicalPosition{p.x, p.y});
    }
  }
  if (focus) {
    if (GtkWindow* g = w.value().gtk_window()) detail::present(g);
  }
}

void close_mirror_window(Application& app, Shared& shared) {
  if (auto w = app.get_window(kLabel)) (void)w->destroy();
  save_settings(shared);
}

}  // namespace

void post_open_mirror_window(Application& app, Shared& shared, bool focus) {
  (void)app.dispatcher().post([&app, &shared, focus] { open_mirror_window(app, shared, focus); });
}

void post_close_mirror_window(Application& app, Shared& shared) {
  (void)app.dispatcher().post([&app, &shared] { close_mirror_window(app, shared); });
}

void set_mirror_on_top(Application& app, Shared&, bool on) {
  auto w = app.get_window(kLabel);
  if (!w) return;
  (void)w->set_always_on_top(on);
  (void)w->set_visible_on_all_workspaces(on);
}

}  // namespace orbilune::windows
