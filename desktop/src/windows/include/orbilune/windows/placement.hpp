// Where the popover and the mirror window go on the screen. Pure geometry:
// the window code feeds in what the display reports.
#pragma once

#include <orbilune/app/settings.hpp>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace orbilune::windows {

enum class Units { physical, logical };

// A rectangle as the tray reports it: physical pixels or logical points.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  Units units = Units::logical;
  bool operator==(const Rect&) const = default;
};

// A rectangle of the screen in physical pixels.
struct Area {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Area&) const = default;
};

// A monitor in physical pixels.
struct Monitor {
  double x = 0, y = 0, w = 0, h = 0;
  double scale = 1.0;
  // What panels leave free of it; none (or empty): the whole monitor.
  std::optional<Area> work;
  bool operator==(const Monitor&) const = default;
};

inline constexpr double kDefaultScale = 2.0;
inline constexpr double kPopoverMinHeight = 80;
inline constexpr double kPopoverMaxHeight = 900;
inline constexpr double kPopoverStartHeight = 360;

// 360 points for the "windows" look, 340 otherwise.
double popover_width(std::string_view flavour);
// The page's height report raised to 80 and lowered to 900.
double clamp_popover_height(double height);

// The rectangle in physical pixels at scale `s`.
Rect to_physical(const Rect& r, double s);

// Where the popover went relative to the icon.
enum class PopoverSide { below, above, right, left, corner };

struct PopoverSpot {
  double x = 0, y = 0;         // physical pixels before rounding
  int ix = 0, iy = 0;          // what the window is moved to
  bool fallback = false;       // no tray rectangle: the top-right corner
  Rect tray_physical;          // valid when !fallback
  PopoverSide side = PopoverSide::below;
  bool operator==(const PopoverSpot&) const = default;
};

struct PopoverInputs {
  std::optional<Rect> tray;          // any units
  std::optional<double> scale;       // the popover's scale factor
  std::optional<double> outer_width; // physical pixels
  double base_width = 340;           // W0, logical points
  double height = kPopoverStartHeight;  // logical points, as last sized
  // The monitor containing a physical point, if any.
  std::function<std::optional<Monitor>(double x, double y)> monitor_at;
  std::function<std::optional<Monitor>()> primary;
};

// Centred under the tray icon, kept 8 points from the sides of the monitor's
// work area, 4 points below the icon. Where that leaves the work area (a panel
// at the bottom or a side), above the icon instead, and failing that beside
// it; never over the icon while any of these fits. With no icon rectangle, 160
// points from the primary monitor's right edge and 30 from its top. None:
// nowhere to put it (leave it where it is).
std::optional<PopoverSpot> place_popover(const PopoverInputs& in);

// Rounds to the nearest integer, halves away from zero; none for a value that
// is not finite or does not fit a window coordinate.
std::optional<int> to_coordinate(double v);

// A logical point.
struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// A monitor in logical points (as GDK reports it).
struct LogicalMonitor {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const LogicalMonitor&) const = default;
};

// 62 % of the primary monitor's width from its left edge, 60 points down.
Point default_mirror_position(const Monitor& primary);

enum class MirrorPlace { saved, primary_default, platform };
struct MirrorPlan {
  MirrorPlace place = MirrorPlace::platform;
  Point at;  // valid for saved
  bool operator==(const MirrorPlan&) const = default;
};

// The saved entry when it has x and y that lie on one of the monitors; the
// primary-monitor default when there is no entry, no x, or the saved place is
// off every monitor (or not a usable number); the platform's own placement for
// an entry with x but no y.
MirrorPlan plan_mirror_position(const std::optional<MirrorGeom>& saved,
                                const std::vector<LogicalMonitor>& monitors);

// A window's inner size in logical points.
struct Size {
  double w = 0, h = 0;
  bool operator==(const Size&) const = default;
};

// The size cut to the work area of the window's monitor, side by side, so that
// no page can ask the window system for a window that no screen shows. No
// area, or one without a usable extent, leaves the size as it is.
Size bound_to_work_area(Size want, const std::optional<LogicalMonitor>& work);

// Where a window of `size` at `at` goes so that it stays wholly inside the
// work area (moved up or left as it grows, never past the area's top-left);
// `at` itself where it fits or no usable area is known.
Point keep_inside_work_area(Point at, Size size, const std::optional<LogicalMonitor>& work);

// A window of w x h points centred on a monitor the way a Mac centres one:
// in the middle horizontally, a third of the free height above it.
Point centre_on(const LogicalMonitor& m, double w, double h);

}  // namespace orbilune::windows
