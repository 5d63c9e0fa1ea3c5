#include <orbilune/windows/placement.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orbilune::windows {

double popover_width(std::string_view flavour) { return flavour == "windows" ? 360 : 340; }

double clamp_popover_height(double height) {
  if (std::isnan(height)) return kPopoverMinHeight;
  return std::clamp(height, kPopoverMinHeight, kPopoverMaxHeight);
}

Rect to_physical(const Rect& r, double s) {
  if (r.units == Units::physical) return r;
  return Rect{r.x * s, r.y * s, r.w * s, r.h * s, Units::physical};
}

std::optional<int> to_coordinate(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double r = std::round(v);  // halves away from zero
  // Far beyond any screen, and inside what X11 and GDK can carry.
  constexpr double kLimit = 1 << 24;
  if (r < -kLimit || r > kLimit) return std::nullopt;
  return static_cast<int>(r);
}

static bool usable_scale(const std::optional<double>& s) { return s && std::isfinite(*s) && *s > 0; }

std::optional<PopoverSpot> place_popover(const PopoverInputs& in) {
  const double s = usable_scale(in.scale) ? *in.scale : kDefaultScale;
  const double w = (in.outer_width && std::isfinite(*in.outer_width)) ? *in.outer_width : s * in.base_width;
  PopoverSpot spot;
  if (in.tray) {
    Rect r = to_physical(*in.tray, s);
    spot.tray_physical = r;
    double x = r.x + r.w * 0.5 - w * 0.5;
    double y = r.y + r.h + 4 * s;
    if (in.monitor_at) {
      if (auto m = in.monitor_at(r.x + 1, r.y + 1)) {
        // The maximum first: on a monitor narrower than the popover the right limit wins.
        x = std::min(std::max(x, m->x + 8 * s), m->x + m->w - w - 8 * s);
      }
    }
    spot.x = x;
    spot.y = y;
  } else {
    auto m = in.primary ? in.primary() : std::nullopt;
    if (!m) return std::nullopt;
    spot.fallback = true;
    spot.x = m->x + m->w - w - 160 * s;
    spot.y = m->y + 30 * s;
  }
  auto ix = to_coordinate(spot.x), iy = to_coordinate(spot.y);
  if (!ix || !iy) return std::nullopt;
  spot.ix = *ix;
  spot.iy = *iy;
  return spot;
}

Point default_mirror_position(const Monitor& m) {
  const double s = (std::isfinite(m.scale) && m.scale > 0) ? m.scale : 1.0;
  return Point{m.x / s + 0.62 * m.w / s, m.y / s + 60};
}

MirrorPlan plan_mirror_position(const std::optional<MirrorGeom>& saved,
                                const std::vector<LogicalMonitor>& monitors) {
  if (!saved || !saved->x) return {MirrorPlace::primary_default, {}};
  if (!saved->y) return {MirrorPlace::platform, {}};
  const double x = *saved->x, y = *saved->y;
  if (!to_coordinate(x) || !to_coordinate(y)) return {MirrorPlace::primary_default, {}};
  // An undecorated window whose corner is off every monitor cannot be reached.
  for (const auto& m : monitors) {
    if (x >= m.x && x < m.x + m.w && y >= m.y && y < m.y + m.h) return {MirrorPlace::saved, {x, y}};
  }
  return {MirrorPlace::primary_default, {}};
}

Point centre_on(const LogicalMonitor& m, double w, double h) {
  return Point{std::round(m.x + (m.w - w) / 2), std::round(m.y + std::max(0.0, m.h - h) / 3)};
}

}  // namespace orbilune::windows
