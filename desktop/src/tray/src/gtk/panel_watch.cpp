#include "panel_watch.hpp"

#include "status_icon_call.hpp"

#include <orbilune/tray/rect.hpp>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace orbilune::tray {

namespace {

// The colour `of` finds in what the screen shows in `area` (the panel, also
// where a compositor draws it); none off the screen.
template <class Of>
std::optional<Rgb> colour_on_screen(GdkRectangle area, Of of) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkRectangle screen{0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
  GdkRectangle shown{};
  if (!gdk_rectangle_intersect(&area, &screen, &shown)) return std::nullopt;
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, shown.x, shown.y, shown.width, shown.height);
  if (!pb) return std::nullopt;
  auto c = of(gdk_pixbuf_read_pixels(pb), gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb),
              gdk_pixbuf_get_rowstride(pb), gdk_pixbuf_get_n_channels(pb));
  g_object_unref(pb);
  return c;
}

// The process that made `w`, as the X server itself knows it (the window
// need not say): none where the server cannot tell.
std::optional<long> window_pid(Display* dpy, ::Window w) {
  int event = 0, error = 0;
  if (!XResQueryExtension(dpy, &event, &error)) return std::nullopt;
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long n = 0;
  XResClientIdValue* ids = nullptr;
  std::optional<long> pid;
  if (XResQueryClientIds(dpy, 1, &spec, &n, &ids) == Success) {
    for (long i = 0; i < n && !pid; ++i) {
      if (pid_t p = XResGetClientPid(&ids[i]); p > 0) pid = p;
    }
    XResClientIdsDestroy(n, ids);
  }
  return pid;
}

// KDE's xembedsniproxy takes the tray selection to show XEmbed icons as
// items of its own: it shows them blurred, keeps their windows hidden at
// 0,0 (so their place and the panel behind them tell nothing) and passes no
// tooltip. Its selection window carries no name or class, so it is known by
// its process.
std::string process_name(long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool is_proxy(Display* dpy, ::Window owner) {
  auto pid = window_pid(dpy, owner);
  return pid && process_name(*pid) == "xembedsniproxy";
}

}  // namespace

struct PanelWatch::Impl {
  GtkStatusIcon* icon = nullptr;
  std::function<void()> changed;
  GdkDisplay* display = nullptr;
  Display* xdpy = nullptr;
  Atom colors = None;
  Atom selection = None;
  Atom clients = None;  // the root's _NET_CLIENT_LIST: panels come and go
  ::Window root = 0;
  ::Window plug = 0;     // the icon's own window, embedded in the tray
  ::Window manager = 0;  // the tray manager: owner of the tray selection
  bool proxy = false;    // the manager hands icons on as items
  guint idle = 0;
  gulong embedded_id = 0, size_id = 0;
  // The panel's own window (the screen's child that holds the icon): a theme,
  // a dark mode or the panel's own look changes what it paints, and often
  // nothing else tells. Its repaints are watched; the panel is read again a
  // moment after a repaint, and again after later ones (a panel that never
  // stops repainting is read every moment, never waited out).
  int damage_event = 0;
  ::Window panel = 0;
  Damage damage = 0;
  guint settle = 0;
  static constexpr guint kSettleMs = 150;

  // The screen's child window that holds `w`, or none.
  ::Window top_level(::Window w) {
    while (w) {
      ::Window root_ret = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(xdpy, w, &root_ret, &parent, &kids, &n)) return 0;
      if (kids) XFree(kids);
      if (parent == root_ret) return w;
      w = parent;
    }
    return 0;
  }

  void watch_repaints() {
    if (!damage_event) return;
    gdk_x11_display_error_trap_push(display);
    const ::Window now = plug ? top_level(plug) : 0;
    if (now != panel) {
      if (damage) XDamageDestroy(xdpy, damage);
      damage = 0;
      panel = now;
      if (panel) damage = XDamageCreate(xdpy, panel, XDamageReportNonEmpty);
    }
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  void repainted() {
    gdk_x11_display_error_trap_push(display);
    if (damage) XDamageSubtract(xdpy, damage, None, None);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (settle) return;
    settle = g_timeout_add(kSettleMs, [](gpointer p) -> gboolean {
      auto* self = static_cast<Impl*>(p);
      self->settle = 0;
      self->schedule();
      return G_SOURCE_REMOVE;
    }, this);
  }

  void schedule() {
    if (idle) return;
    // After GTK's own redraw, so that the panel has painted behind the icon.
    idle = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<Impl*>(p);
          self->idle = 0;
          self->track();
          if (self->changed) self->changed();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // A tray that starts, ends or restarts gives the icon a new window and a
  // new manager: look both up again.
  void track() {
    guint32 xid = 0;
    if (detail::icon_visible(icon)) TRAY_CALL(xid = gtk_status_icon_get_x11_window_id(icon));
    plug = xid;
    watch_repaints();
    const ::Window owner = XGetSelectionOwner(xdpy, selection);
    if (owner == manager) return;
    manager = owner;
    proxy = false;
    if (!manager) return;
    // Added to what GTK's own tray code listens for on that window: the mask
    // belongs to the connection, not to each listener.
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(xdpy, manager, &attrs)) {
      XSelectInput(xdpy, manager, attrs.your_event_mask | PropertyChangeMask | StructureNotifyMask);
    }
    proxy = is_proxy(xdpy, manager);
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  static GdkFilterReturn filter(GdkXEvent* xev, GdkEvent*, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    const XEvent* e = static_cast<XEvent*>(xev);
    if (self->damage_event && e->type == self->damage_event + XDamageNotify) {
      if (reinterpret_cast<const XDamageNotifyEvent*>(e)->damage == self->damage) self->repainted();
      return GDK_FILTER_CONTINUE;
    }
    switch (e->type) {
      case PropertyNotify:
        if (self->manager && e->xproperty.window == self->manager && e->xproperty.atom == self->colors) {
          self->schedule();
        } else if (e->xproperty.window == self->root && e->xproperty.atom == self->clients) {
          self->schedule();
        }
        break;
      case DestroyNotify:
        if (self->manager && e->xdestroywindow.window == self->manager) {
          self->manager = 0;
          self->schedule();
        }
        break;
      case ConfigureNotify:
      case ReparentNotify:
      case MapNotify:
        if (self->plug && e->xany.window == self->plug) self->schedule();
        break;
      case Expose:
        if (self->plug && e->xexpose.window == self->plug && e->xexpose.count == 0) self->schedule();
        break;
      default:
        break;
    }
    return GDK_FILTER_CONTINUE;
  }

  std::optional<Rgb> foreground() {
    if (!manager) return std::nullopt;
    std::vector<unsigned long> values;
    gdk_x11_display_error_trap_push(display);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(xdpy, manager, colors, 0, 12, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        type == XA_CARDINAL && format == 32 && data) {
      // Format 32 comes as longs, whatever their width.
      const auto* v = reinterpret_cast<const unsigned long*>(data);
      values.assign(v, v + n);
    }
    if (data) XFree(data);
    gdk_x11_display_error_trap_pop_ignored(display);
    return tray_foreground(values);
  }

  std::optional<Rgb> background() {
    gboolean embedded = FALSE;
    GdkRectangle area{};
    TRAY_CALL(embedded = detail::icon_visible(icon) && gtk_status_icon_is_embedded(icon) &&
                          gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr));
    if (!embedded || area.width <= 1 || area.height <= 1) return std::nullopt;
    return colour_on_screen(area, colour_behind);
  }
};

PanelWatch::PanelWatch(GtkStatusIcon* icon, std::function<void()> changed) : impl_(new Impl) {
  impl_->icon = icon;
  impl_->changed = std::move(changed);
  impl_->display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(impl_->display)) {
    impl_->xdpy = GDK_DISPLAY_XDISPLAY(impl_->display);
    impl_->colors = XInternAtom(impl_->xdpy, "_NET_SYSTEM_TRAY_COLORS", False);
    const std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(impl_->xdpy));
    impl_->selection = XInternAtom(impl_->xdpy, sel.c_str(), False);
    impl_->clients = XInternAtom(impl_->xdpy, "_NET_CLIENT_LIST", False);
    impl_->root = DefaultRootWindow(impl_->xdpy);
    int damage_error = 0;
    if (!XDamageQueryExtension(impl_->xdpy, &impl_->damage_event, &damage_error)) impl_->damage_event = 0;
    gdk_x11_display_error_trap_push(impl_->display);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(impl_->xdpy, impl_->root, &attrs)) {
      XSelectInput(impl_->xdpy, impl_->root, attrs.your_event_mask | PropertyChangeMask);
    }
    gdk_x11_display_error_trap_pop_ignored(impl_->display);
    gdk_window_add_filter(nullptr, &Impl::filter, impl_);
  }
  auto again = +[](GObject*, gpointer, gpointer p) { static_cast<Impl*>(p)->schedule(); };
  impl_->embedded_id = g_signal_connect(icon, "notify::embedded", G_CALLBACK(again), impl_);
  impl_->size_id = g_signal_connect(icon, "size-changed",
                                    G_CALLBACK(+[](GtkStatusIcon*, gint, gpointer p) -> gboolean {
                                      static_cast<Impl*>(p)->schedule();
                                      return FALSE;
                                    }),
                                    impl_);
  if (impl_->xdpy) impl_->schedule();
}

PanelWatch::~PanelWatch() {
  g_signal_handler_disconnect(impl_->icon, impl_->embedded_id);
  g_signal_handler_disconnect(impl_->icon, impl_->size_id);
  if (impl_->xdpy) gdk_window_remove_filter(nullptr, &Impl::filter, impl_);
  if (impl_->idle) g_source_remove(impl_->idle);
  if (impl_->settle) g_source_remove(impl_->settle);
  if (impl_->damage) {
    gdk_x11_display_error_trap_push(impl_->display);
    XDamageDestroy(impl_->xdpy, impl_->damage);
    gdk_x11_display_error_trap_pop_ignored(impl_->display);
  }
  delete impl_;
}

namespace {

std::vector<unsigned long> window_longs(Display* dpy, ::Window w, Atom prop, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 1024, False, type, &actual, &format, &n, &after, &data) == Success &&
      actual == type && format == 32 && data) {
    const auto* v = reinterpret_cast<const unsigned long*>(data);
    out.assign(v, v + n);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

std::optional<PanelWatch::Dock> PanelWatch::dock(std::optional<long> pid) {
  Display* dpy = impl_->xdpy;
  if (!dpy) return std::nullopt;
  const Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  const Atom dock = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False);
  const Atom wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
  gdk_x11_display_error_trap_push(impl_->display);
  ::Window chosen = 0, first = 0;
  for (unsigned long w : window_longs(dpy, impl_->root, impl_->clients, XA_WINDOW)) {
    auto types = window_longs(dpy, w, type, XA_ATOM);
    if (std::find(types.begin(), types.end(), dock) == types.end()) continue;
    if (!first) first = w;
    auto p = window_longs(dpy, w, wm_pid, XA_CARDINAL);
    if (pid && !p.empty() && static_cast<long>(p[0]) == *pid) {
      chosen = w;
      break;
    }
  }
  if (!chosen) chosen = first;
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  bool placed = false;
  std::optional<long> drawn_by;
  if (chosen) {
    drawn_by = window_pid(dpy, chosen);
    ::Window root_ret = 0, child = 0;
    int wx = 0, wy = 0;
    unsigned border = 0, depth = 0;
    placed = XGetGeometry(dpy, chosen, &root_ret, &wx, &wy, &width, &height, &border, &depth) &&
             XTranslateCoordinates(dpy, chosen, impl_->root, 0, 0, &x, &y, &child);
  }
  gdk_x11_display_error_trap_pop_ignored(impl_->display);
  if (!placed || width == 0 || height == 0) return std::nullopt;
  // X's pixels; GDK reads the screen in its points, fewer at GDK_SCALE=2.
  const ScreenRect area = to_points(ScreenRect{double(x), double(y), double(width), double(height)},
                                    gdk_window_get_scale_factor(gdk_get_default_root_window()));
  const GdkRectangle points{int(area.x), int(area.y), int(area.w), int(area.h)};
  return Dock{area, colour_on_screen(points, panel_colour), drawn_by ? process_name(*drawn_by) : std::string()};
}

XembedTray PanelWatch::tray() {
  if (!impl_->xdpy) return {};
  impl_->track();
  return XembedTray{impl_->manager != None, impl_->manager != None && impl_->proxy};
}

PanelLook PanelWatch::look() {
  if (!impl_->xdpy) return {};
  return PanelLook{impl_->foreground(), impl_->background()};
}

}  // namespace orbilune::tray
