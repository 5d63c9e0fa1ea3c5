#include <orbilune/windows/theme.hpp>

namespace orbilune::windows {

WindowTheme theme_for_appearance(std::string_view appearance) {
  if (appearance == "Dark") return WindowTheme::dark;
  if (appearance == "Light") return WindowTheme::light;
  return WindowTheme::none;
}

bool color_scheme_is_dark(std::string_view color_scheme) { return color_scheme == "prefer-dark"; }

}  // namespace orbilune::windows
