/*
 * Pure helpers on screen rectangles: rejecting tiny ones, taking the square at a panel's far end,
 * and converting pixels to points.
 */
#include <orbilune/tray/rect.hpp>

#include <algorithm>
#include <cmath>

namespace orbilune::tray {

// The negated comparisons make NaN count as degenerate too.
bool degenerate(const ScreenRect& r) { return !(r.w > 1) || !(r.h > 1); }

std::optional<ScreenRect> usable_rect(const std::optional<ScreenRect>& reported,
                                      const std::optional<ScreenRect>& last_good) {
  if (reported && !degenerate(*reported)) return reported;
  return last_good;
}

ScreenRect tray_end(const ScreenRect& panel) {
  if (panel.w >= panel.h) return ScreenRect{panel.x + panel.w - panel.h, panel.y, panel.h, panel.h};
  return ScreenRect{panel.x, panel.y + panel.h - panel.w, panel.w, panel.w};
}

ScreenRect clear_of_panel_tooltips(const ScreenRect& at, const ScreenRect& panel, double room) {
  if (panel.w >= panel.h) return ScreenRect{at.x, panel.y - room, at.w, panel.h + 2 * room};
  return ScreenRect{panel.x - room, at.y, panel.w + 2 * room, at.h};
}

ScreenRect to_points(const ScreenRect& pixels, int scale) {
  const double s = std::max(1, scale);
  // Rounds outward so that no pixel is lost: at scale 2, x = 3 and w = 4 give x = 1 and a right
  // edge of ceil(3.5) = 4, hence w = 3.
  const double x = std::floor(pixels.x / s), y = std::floor(pixels.y / s);
  return ScreenRect{x, y, std::ceil((pixels.x + pixels.w) / s) - x, std::ceil((pixels.y + pixels.h) / s) - y};
}

}  // namespace orbilune::tray
