// GtkStatusIcon is the XEmbed tray's interface; GTK 3 marks it deprecated.
#pragma once

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace orbilune::tray::detail {

// The icon's window lives inside a window of the tray's: a tray that destroys
// its own window (KDE's proxy does, as it lets an icon go) destroys the icon's
// with it, and GTK's next request on it would be an X error, which ends the
// program. What GTK sends while a call runs is let fail quietly.
class TrayTrap {
 public:
  TrayTrap() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* d = gdk_display_get_default();
    if (d && GDK_IS_X11_DISPLAY(d)) {
      display_ = d;
      gdk_x11_display_error_trap_push(d);
    }
#endif
  }
  ~TrayTrap() {
#ifdef GDK_WINDOWING_X11
    if (display_) gdk_x11_display_error_trap_pop_ignored(display_);
#endif
  }
  TrayTrap(const TrayTrap&) = delete;
  TrayTrap& operator=(const TrayTrap&) = delete;

 private:
  GdkDisplay* display_ = nullptr;
};

}  // namespace orbilune::tray::detail

#define TRAY_CALL(...)                              \
  do {                                              \
    const ::orbilune::tray::detail::TrayTrap trap_; \
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS                \
    __VA_ARGS__;                                    \
    G_GNUC_END_IGNORE_DEPRECATIONS                  \
  } while (0)

namespace orbilune::tray::detail {

// A hidden GtkStatusIcon has no tray window: what reads or sets that window
// (its id, embedding, tooltip) then fails with a Gtk critical.
inline bool icon_visible(GtkStatusIcon* icon) {
  gboolean visible = FALSE;
  TRAY_CALL(visible = gtk_status_icon_get_visible(icon));
  return visible;
}

}  // namespace orbilune::tray::detail
