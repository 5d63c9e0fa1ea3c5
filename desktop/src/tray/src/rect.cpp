#include <orbilune/tray/rect.hpp>

namespace orbilune::tray {

bool degenerate(const ScreenRect& r) { return !(r.w > 1) || !(r.h > 1); }

std::optional<ScreenRect> usable_rect(const std::optional<ScreenRect>& reported,
                                      const std::optional<ScreenRect>& last_good) {
  if (reported && !degenerate(*reported)) return reported;
  return last_good;
}

}  // namespace orbilune::tray
