// The desktop's dark preference as GSettings holds it: the one reader for the
// windows, the web-view layer and the program's start-up. No display needed.
#pragma once

#include <string_view>

typedef struct _GSettings GSettings;

namespace orbilune::platform {

// org.gnome.desktop.interface color-scheme: "prefer-dark" is dark.
bool color_scheme_is_dark(std::string_view color_scheme);

// A new reference to org.gnome.desktop.interface, or null when the schema or
// its color-scheme key is not installed (g_settings_new would abort on them).
GSettings* desktop_interface_settings();

// `settings`' color-scheme is dark; false for null.
bool prefers_dark(GSettings* settings);

// The desktop's colour scheme is dark; false when the schema or the key is not
// installed. Any thread.
bool read_system_dark();

}  // namespace orbilune::platform
