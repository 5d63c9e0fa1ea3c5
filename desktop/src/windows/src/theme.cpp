/*
 * Maps the exact words Dark and Light to themes; other text gives none.
 */
#include <orbilune/windows/theme.hpp>

namespace orbilune::windows {

WindowTheme theme_for_appearance(std::string_view appearance) {
  if (appearance == "Dark") return WindowTheme::dark;
  if (appearance == "Light") return WindowTheme::light;
  return WindowTheme::none;
}

}  // namespace orbilune::windows
