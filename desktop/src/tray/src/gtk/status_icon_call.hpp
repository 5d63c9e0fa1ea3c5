// GtkStatusIcon is the XEmbed tray's interface; GTK 3 marks it deprecated.
#pragma once

#include <gtk/gtk.h>

#define TRAY_CALL(...)             \
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS \
  __VA_ARGS__;                     \
  G_GNUC_END_IGNORE_DEPRECATIONS

namespace orbilune::tray::detail {

// A hidden GtkStatusIcon has no tray window: what reads or sets that window
// (its id, embedding, tooltip) then fails with a Gtk critical.
inline bool icon_visible(GtkStatusIcon* icon) {
  gboolean visible = FALSE;
  TRAY_CALL(visible = gtk_status_icon_get_visible(icon));
  return visible;
}

}  // namespace orbilune::tray::detail
