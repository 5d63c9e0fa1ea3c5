// The native window theme from the `appearance` setting.
#pragma once

#include <string_view>

namespace orbilune::windows {

enum class WindowTheme { dark, light, none };

// Exactly "Dark" or "Light"; anything else follows the system.
WindowTheme theme_for_appearance(std::string_view appearance);

}  // namespace orbilune::windows
