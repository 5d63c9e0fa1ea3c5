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

namespace {

bool inside(const Area& a, double x, double y, double w, double h) {
  return x >= a.x && y >= a.y && x + w <= a.x + a.w && y + h <= a.y + a.h;
}

bool overlaps(const Rect& r, double x, double y, double w, double h) {
  return x < r.x + r.w && r.x < x + w && y < r.y + r.h && r.y < y + h;
}

// Under the icon, over it, then beside it on the side with more room; the
// first that lies in the work area without covering the icon.
PopoverSpot place_near_icon(const Rect& r, const Monitor& m, double s, double w, double h) {
  const bool usable = m.work && m.work->w > 0 && m.work->h > 0;
  const Area a = usable ? *m.work : Area{m.x, m.y, m.w, m.h};
  const double gap = 4 * s, margin = 8 * s;
  // The maximum first: on a monitor narrower than the popover the right limit wins.
  const double cx = std::min(std::max(r.x + r.w * 0.5 - w * 0.5, a.x + margin), a.x + a.w - w - margin);
  // The minimum first: a popover taller than the area keeps its top on it.
  auto clamp_y = [&](double y, double edge) { return std::max(std::min(y, a.y + a.h - h - edge), a.y + edge); };
  const double cy = clamp_y(r.y + r.h * 0.5 - h * 0.5, margin);
  const bool room_right = r.x + r.w * 0.5 < a.x + a.w * 0.5;
  // Off the icon by the gap, and clear of a panel thicker than the icon.
  const PopoverSpot right{std::max(r.x + r.w + gap, a.x), cy, 0, 0, false, r, PopoverSide::right};
  const PopoverSpot left{std::min(r.x - gap, a.x + a.w) - w, cy, 0, 0, false, r, PopoverSide::left};
  const PopoverSpot candidates[] = {
      {cx, std::max(r.y + r.h + gap, a.y), 0, 0, false, r, PopoverSide::below},
      {cx, std::min(r.y - gap, a.y + a.h) - h, 0, 0, false, r, PopoverSide::above},
      room_right ? right : left,
      room_right ? left : right,
  };
  for (const auto& c : candidates) {
    if (inside(a, c.x, c.y, w, h) && !overlaps(r, c.x, c.y, w, h)) return c;
  }
  // Nothing fits (a popover taller than the free space): on the icon's
  // roomier side, pushed into the area.
  const bool room_below = r.y + r.h * 0.5 < a.y + a.h * 0.5;
  const PopoverSpot& c = room_below ? candidates[0] : candidates[1];
  return PopoverSpot{c.x, clamp_y(c.y, 0), 0, 0, false, r, c.side};
}

}  // namespace

std::optional<PopoverSpot> place_popover(const PopoverInputs& in) {
  const double s = usable_scale(in.scale) ? *in.scale : kDefaultScale;
  // A window that is only being mapped may report itself 1 px wide.
  const bool sized = in.outer_width && std::isfinite(*in.outer_width) && *in.outer_width > 1;
  const double w = sized ? *in.outer_width : s * in.base_width;
  const double h = s * clamp_popover_height(in.height);
  PopoverSpot spot;
  if (in.tray) {
    Rect r = to_physical(*in.tray, s);
    auto m = in.monitor_at ? in.monitor_at(r.x + 1, r.y + 1) : std::nullopt;
    if (m) {
      spot = place_near_icon(r, *m, s, w, h);
    } else {
      // No monitor to keep it on: centred under the icon.
      spot = PopoverSpot{r.x + r.w * 0.5 - w * 0.5, r.y + r.h + 4 * s, 0, 0, false, r, PopoverSide::below};
    }
  } else {
    auto m = in.primary ? in.primary() : std::nullopt;
    if (!m) return std::nullopt;
    spot.fallback = true;
    spot.side = PopoverSide::corner;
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

Size bound_to_work_area(Size want, const std::optional<LogicalMonitor>& work) {
  // Comparisons that fail for NaN: such an area bounds nothing.
  if (!work || !(work->w >= 1) || !(work->h >= 1)) return want;
  return Size{std::min(want.w, work->w), std::min(want.h, work->h)};
}

Point keep_inside_work_area(Point at, Size size, const std::optional<LogicalMonitor>& work) {
  if (!work || !(work->w >= 1) || !(work->h >= 1) || !std::isfinite(work->w) || !std::isfinite(work->h)) return at;
  // The far edge first, so a window larger than the area starts at its top-left.
  auto in = [](double v, double extent, double lo, double room) { return std::max(lo, std::min(v, lo + room - extent)); };
  return Point{in(at.x, size.w, work->x, work->w), in(at.y, size.h, work->y, work->h)};
}

Point centre_on(const LogicalMonitor& m, double w, double h) {
  return Point{std::round(m.x + (m.w - w) / 2), std::round(m.y + std::max(0.0, m.h - h) / 3)};
}

}  // namespace orbilune::windows
