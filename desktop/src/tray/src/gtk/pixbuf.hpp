// A tray bitmap as a GdkPixbuf, for both tray icons.
#pragma once

#include <orbilune/tray/icons.hpp>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace orbilune::tray::detail {

// A new reference; null when GdkPixbuf cannot take it.
inline GdkPixbuf* to_pixbuf(const Bitmap& b) {
  GBytes* bytes = g_bytes_new(b.rgba.data(), b.rgba.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, b.width, b.height, b.width * 4);
  g_bytes_unref(bytes);
  return p;
}

}  // namespace orbilune::tray::detail
