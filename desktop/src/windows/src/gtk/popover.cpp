// The popover: a borderless window dropped down under the tray icon.
#include <orbilune/windows/pages.hpp>
#include <orbilune/windows/placement.hpp>
#include <orbilune/windows/popover_guard.hpp>
#include <orbilune/windows/shell.hpp>

#include <orbilune/app/events.hpp>
#include <orbilune/tray/status_icon.hpp>

#include "outside_press.hpp"
#include "state.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

namespace orbilune::windows {

namespace {

constexpr const char* kLabel = "popover";

double base_width(Application& app) { return popover_width(flavour(app)); }

Monitor to_monitor(const platform::Monitor& m) {
  return Monitor{double(m.position.x), double(m.position.y), double(m.size.width), double(m.size.height),
                 m.scale_factor,
                 Area{double(m.work_position.x), double(m.work_position.y), double(m.work_size.width),
                      double(m.work_size.height)}};
}

void place(Application& app, Shared& shared, const platform::Window& w) {
  PopoverInputs in;
  // Where the icon is now: the tray may have moved it, or a new tray taken
  // it over, since the last click or start-up. The stored rectangle only
  // stands in while the tray reports none. No lock is held while the query
  // waits for the main thread.
  std::optional<ScreenRect> rect;
  if (auto q = tray::query_tray_rect(app); q && q->h > 0) {
    if (shared.tray_rect.copy() != q) {
      detail::log().info(fmt::format("tray rect (queried): {}", tray::rect_text(*q)));
      shared.tray_rect.set(*q);
    }
    rect = q;
  } else {
    rect = shared.tray_rect.copy();
    // No click has told where the item is: where its panel keeps the tray.
    if (!rect) rect = tray::query_panel_tray_end(app);
  }
  if (rect) in.tray = Rect{rect->x, rect->y, rect->w, rect->h, Units::logical};
  if (auto s = w.scale_factor()) in.scale = s.value();
  if (auto o = w.outer_size()) in.outer_width = double(o.value().width);
  // The page's sizes are CSS pixels, which its zoom makes larger on the screen.
  const double zoom = w.page_zoom().value_or(1.0);
  in.base_width = base_width(app) * zoom;
  in.height = detail::state(app).popover_height.load() * zoom;
  in.monitor_at = [&app](double x, double y) -> std::optional<Monitor> {
    auto m = app.monitor_from_point(x, y);
    if (!m || !m.value()) return std::nullopt;
    return to_monitor(*m.value());
  };
  in.primary = [&app]() -> std::optional<Monitor> {
    auto m = app.primary_monitor();
    if (!m || !m.value()) return std::nullopt;
    return to_monitor(*m.value());
  };
  auto spot = place_popover(in);
  if (!spot) return;
  if (spot->fallback) {
    detail::log().info("popover: tray rect unknown, using the top-right corner");
  } else {
    detail::log().debug(fmt::format("popover at {},{} (tray {},{})", spot->x, spot->y, spot->tray_physical.x,
                                    spot->tray_physical.y));
  }
  // The window takes logical points; the spot is in physical pixels.
  double s = in.scale.value_or(kDefaultScale);
  (void)w.set_position(platform::LogicalPosition{spot->ix / s, spot->iy / s});
}

}  // namespace

// The desktop lays its notification over the popover's corner, over the
// request's code and buttons: once the popover shows the request with the
// focus, the notification has nothing left to tell.
void withdraw_request_notification(Shared& shared) {
  if (shared.status.with([](const AppStatus& st) { return st.menu == Menu::Request; })) {
    shared.notifications->withdraw_notification(kPairNotificationTitle);
  }
}

bool popover_focused(Application& app) {
  auto w = app.get_window(kLabel);
  if (!w) return false;
  auto focused = w->is_focused();
  return focused && focused.value();
}

Outcome<platform::Window> build_popover_window(Application& app, Shared& shared) {
  platform::WindowOptions o;
  o.label = kLabel;
  o.url = "popover.html";
  o.title = "Orbilune";
  o.init_script = init_script(flavour(app));
  o.inner_size = platform::LogicalSize{base_width(app), kPopoverStartHeight};
  detail::state(app).popover_height.store(kPopoverStartHeight);
  o.resizable = false;
  o.maximizable = false;
  o.decorations = false;
  // Without a compositor an RGBA window paints its clear areas black.
  o.transparent = gdk_screen_is_composited(gdk_screen_get_default());
  o.shadow = true;
  o.always_on_top = true;
  o.visible_on_all_workspaces = true;
  o.visible = false;
  o.focus = false;
  o.accept_first_mouse = true;
  Application* a = &app;
  Shared* sh = &shared;
  o.on_event = [a, sh](const platform::Window&, platform::WindowEvent& ev) {
    if (ev.kind != platform::WindowEventKind::focused) return;
    if (!ev.focused) {
      hide_popover(*a, *sh);
    } else {
      withdraw_request_notification(*sh);
    }
  };
  auto w = app.build_window(std::move(o));
  if (!w) return w;
  // Not a window of its own in task bars and pagers; built hidden, so these
  // hints are in place before it is first mapped.
  (void)app.dispatcher().query([a, sh, win = w.value()] {
    // A click on the tray icon, whichever the desktop shows, toggles the
    // popover; where it was is where the popover drops from.
    tray::on_tray_activated(*a, [a, sh](std::optional<ScreenRect> at) {
      sh->tray_rect.set(at);
      toggle_popover(*a, *sh);
    });
    if (GtkWindow* g = win.gtk_window()) {
      gtk_window_set_skip_taskbar_hint(g, TRUE);
      gtk_window_set_skip_pager_hint(g, TRUE);
      // The tray icon's tooltip would be drawn over the popover: none while
      // it is on the screen, however it was shown or hidden.
      g_signal_connect(g, "map", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                         tray::show_tray_tooltip(*static_cast<Application*>(p), false);
                       }),
                       a);
      g_signal_connect(g, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                         tray::show_tray_tooltip(*static_cast<Application*>(p), true);
                       }),
                       a);
      // A press outside hides it also where the press moves no focus.
      detail::hide_on_outside_press(g, [a, sh] { hide_popover(*a, *sh); });
    }
  });
  return w;
}

void show_popover(Application& app, Shared& shared) {
  auto w = app.get_window(kLabel);
  if (!w) {
    auto built = build_popover_window(app, shared);
    if (!built) {
      detail::log().error(fmt::format("popover: {}", built.error()));
      return;
    }
    w = built.value();
  }
  place(app, shared, *w);
  (void)w->show();
  (void)w->set_focus();
  // Last: after set_focus's request as an application, the one as the user's
  // own, which the window manager grants after a focus change of its own too.
  if (GtkWindow* g = w->gtk_window()) detail::present(g);
  // The window manager may place a window anew as it maps it: ours again.
  place(app, shared, *w);
}

void post_show_popover(Application& app, Shared& shared) {
  (void)app.dispatcher().post([&app, &shared] { show_popover(app, shared); });
}

void hide_popover(Application& app, Shared& shared) {
  auto w = app.get_window(kLabel);
  if (!w) return;
  auto visible = w->is_visible();
  if (!visible || !visible.value()) return;
  shared.popover_hidden_at.set(shared.clock->monotonic_now());
  (void)w->hide();
}

void toggle_popover(Application& app, Shared& shared) {
  if (auto w = app.get_window(kLabel)) {
    auto visible = w->is_visible();
    if (visible && visible.value()) {
      hide_popover(app, shared);
      return;
    }
  }
  if (reopen_blocked(shared.popover_hidden_at.copy(), shared.clock->monotonic_now())) return;
  (void)app.dispatcher().post([&app, &shared] { show_popover(app, shared); });
}

void resize_popover(Application& app, Shared& shared, double height) {
  auto w = app.get_window(kLabel);
  if (!w) return;
  const double h = clamp_popover_height(height);
  detail::state(app).popover_height.store(h);
  (void)w->set_size(platform::LogicalSize{base_width(app), h});
  place(app, shared, *w);
}

}  // namespace orbilune::windows
