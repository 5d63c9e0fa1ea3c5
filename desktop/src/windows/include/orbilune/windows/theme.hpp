// The native window theme from the `appearance` setting, and the system's
// dark appearance as GSettings reports it.
#pragma once

#include <string_view>

namespace orbilune::windows {

enum class WindowTheme { dark, light, none };

// Exactly "Dark" or "Light"; anything else follows the system.
WindowTheme theme_for_appearance(std::string_view appearance);

// org.gnome.desktop.interface color-scheme: "prefer-dark" is dark.
bool color_scheme_is_dark(std::string_view color_scheme);

}  // namespace orbilune::windows
