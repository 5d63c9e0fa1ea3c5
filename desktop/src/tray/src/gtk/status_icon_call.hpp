// GtkStatusIcon is the XEmbed tray's interface; GTK 3 marks it deprecated.
#pragma once

#include <glib.h>

#define TRAY_CALL(...)             \
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS \
  __VA_ARGS__;                     \
  G_GNUC_END_IGNORE_DEPRECATIONS
