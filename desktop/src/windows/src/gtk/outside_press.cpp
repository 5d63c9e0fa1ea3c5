// A button press outside the popover hides it, as one outside a menu closes
// the menu: a press on a desktop without a desktop window (GNOME) moves no
// focus, so the focus loss alone would leave the popover up. The presses are
// XInput2 raw events on the root window, which the server sends whatever the
// press lands on and whoever holds a grab; asked for only while it is shown.
#include "outside_press.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#endif

namespace orbilune::windows::detail {

#ifdef GDK_WINDOWING_X11
namespace {

struct Watch {
  GtkWindow* window;
  std::function<void()> on_outside;
  int xi_opcode = 0;
  bool selected = false;
};

// Only the one bit changes: GDK may select other events of the master devices
// on the root window too.
void select_raw_presses(GdkDisplay* d, bool on) {
  Display* x = GDK_DISPLAY_XDISPLAY(d);
  const ::Window root = DefaultRootWindow(x);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  int n = 0;
  if (XIEventMask* now = XIGetSelectedEvents(x, root, &n)) {
    for (int i = 0; i < n; ++i) {
      if (now[i].deviceid != XIAllMasterDevices) continue;
      for (int b = 0; b < now[i].mask_len && b < static_cast<int>(sizeof bits); ++b) bits[b] = now[i].mask[b];
    }
    XFree(now);
  }
  if (on) {
    XISetMask(bits, XI_RawButtonPress);
  } else {
    XIClearMask(bits, XI_RawButtonPress);
  }
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(x, root, &mask, 1);
  XFlush(x);
}

bool pointer_inside(GtkWindow* w) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!g || !pointer) return true;
  int px = 0, py = 0;
  gdk_device_get_position(pointer, nullptr, &px, &py);
  GdkRectangle r{};
  gdk_window_get_frame_extents(g, &r);
  return px >= r.x && px < r.x + r.width && py >= r.y && py < r.y + r.height;
}

GdkFilterReturn on_xevent(GdkXEvent* xev, GdkEvent*, gpointer p) {
  auto* watch = static_cast<Watch*>(p);
  auto* e = static_cast<XEvent*>(xev);
  if (e->type != GenericEvent || e->xcookie.extension != watch->xi_opcode || e->xcookie.evtype != XI_RawButtonPress)
    return GDK_FILTER_CONTINUE;
  // Only the pointer's own buttons, not the wheel's steps (4 to 7).
  auto* raw = static_cast<XIRawEvent*>(e->xcookie.data);
  if (raw && raw->detail >= 4 && raw->detail <= 7) return GDK_FILTER_CONTINUE;
  if (watch->selected && gtk_widget_get_mapped(GTK_WIDGET(watch->window)) && !pointer_inside(watch->window))
    watch->on_outside();
  return GDK_FILTER_CONTINUE;
}

void set_selected(Watch* watch, bool on) {
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(watch->window));
  if (!GDK_IS_X11_DISPLAY(d) || watch->selected == on) return;
  watch->selected = on;
  select_raw_presses(d, on);
}

}  // namespace
#endif

void hide_on_outside_press(GtkWindow* window, std::function<void()> on_outside) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window));
  if (!GDK_IS_X11_DISPLAY(d)) return;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(GDK_DISPLAY_XDISPLAY(d), "XInputExtension", &opcode, &event, &error)) return;
  auto* watch = new Watch{window, std::move(on_outside), opcode};
  g_object_set_data_full(G_OBJECT(window), "orbilune-outside-press", watch, [](gpointer p) {
    auto* w = static_cast<Watch*>(p);
    gdk_window_remove_filter(nullptr, on_xevent, w);
    set_selected(w, false);
    delete w;
  });
  gdk_window_add_filter(nullptr, on_xevent, watch);
  g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget*, gpointer p) { set_selected(static_cast<Watch*>(p), true); }),
                   watch);
  g_signal_connect(window, "unmap",
                   G_CALLBACK(+[](GtkWidget*, gpointer p) { set_selected(static_cast<Watch*>(p), false); }), watch);
#else
  (void)window;
  (void)on_outside;
#endif
}

}  // namespace orbilune::windows::detail
