// The plumbing every window shares: its record, its logger and the request
// that raises and focuses a window.
#include "state.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#endif

#include <cmath>
#include <cstdlib>

namespace orbilune::windows::detail {

WindowsState& state(platform::Application& app) {
  auto s = app.state().try_get<WindowsState>();
  if (!s) {
    log().error("the windows are used before install()");
    std::abort();
  }
  return *s;
}

std::optional<LogicalMonitor> work_area_of(GtkWindow* win) {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !win) return std::nullopt;
  GdkMonitor* m = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win))) m = gdk_display_get_monitor_at_window(d, gw);
  if (!m) {
    int x = 0, y = 0;
    gtk_window_get_position(win, &x, &y);
    m = gdk_display_get_monitor_at_point(d, x, y);
  }
  if (!m) return std::nullopt;
  GdkRectangle a{};
  gdk_monitor_get_workarea(m, &a);
  return LogicalMonitor{double(a.x), double(a.y), double(a.width), double(a.height)};
}

platform::LogicalSize bound_to_work_area_of(GtkWindow* win, platform::LogicalSize size) {
  Size b = bound_to_work_area({size.width, size.height}, work_area_of(win));
  return platform::LogicalSize{b.w, b.h};
}

platform::LogicalSize bound_and_kept_inside(GtkWindow* win, platform::LogicalSize size) {
  const auto work = work_area_of(win);
  Size b = bound_to_work_area({size.width, size.height}, work);
  // Built where it belongs; only the page's later sizes move it.
  if (!gtk_widget_get_mapped(GTK_WIDGET(win))) return platform::LogicalSize{b.w, b.h};
  int x = 0, y = 0;
  gtk_window_get_position(win, &x, &y);
  const Point at = keep_inside_work_area(Point{double(x), double(y)}, b, work);
  if (at.x != x || at.y != y) gtk_window_move(win, static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)));
  return platform::LogicalSize{b.w, b.h};
}

orbilune_log::Logger& log() { return orbilune_log::get("orbilune::windows"); }

#ifdef GDK_WINDOWING_X11
namespace {

// Raised and focused with `t`, as GTK does and again as the user's own request.
void present_at(GtkWindow* w, guint32 t) {
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
  gtk_window_present_with_time(w, t);
  // GTK asks as an application, with the time of the user's last input. The
  // window manager may have moved the focus since, at its own later time
  // (xfwm4 does as the focused setup window closes on Finish), and the X
  // server refuses a focus change older than the last one. Asked for as the
  // user's own request (source 2), the window manager takes its own time.
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w));
  if (g == nullptr ||
      !gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW")))
    return;
  XClientMessageEvent ev{};
  ev.type = ClientMessage;
  ev.window = GDK_WINDOW_XID(g);
  ev.message_type = gdk_x11_get_xatom_by_name_for_display(d, "_NET_ACTIVE_WINDOW");
  ev.format = 32;
  ev.data.l[0] = 2;
  ev.data.l[1] = t;
  ev.data.l[2] = 0;
  XSendEvent(GDK_DISPLAY_XDISPLAY(d), GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
             SubstructureRedirectMask | SubstructureNotifyMask, reinterpret_cast<XEvent*>(&ev));
}

}  // namespace
#endif

void present(GtkWindow* w) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
  if (GDK_IS_X11_DISPLAY(d)) {
    const guint32 t = gdk_x11_display_get_user_time(d);
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    if (t != 0 || g == nullptr) {
      present_at(w, t);
      return;
    }
    // No input yet (the first window at start-up): asked with the server's time.
    platform::with_server_time(w, [w](std::uint32_t at) { present_at(w, at); });
    return;
  }
#endif
  gtk_window_present_with_time(w, GDK_CURRENT_TIME);
}

}  // namespace orbilune::windows::detail
