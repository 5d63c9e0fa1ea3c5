/*
 * Checks the placement arithmetic for the popover, the mirror window and page windows against
 * worked numbers, without opening a window. The popover tests fill a PopoverInputs, whose monitor
 * lookup is a lambda, hand it to place_popover and compare the spot that comes back. The mirror
 * and page tests call plain functions on points, sizes and monitor rectangles. Popover spots are
 * in physical pixels and mirror positions in logical points, so a monitor's scale enters their
 * expected numbers differently. In the table loops SCOPED_TRACE names the row, so a failure tells
 * which one broke.
 */
#include <orbilune/windows/placement.hpp>
#include <orbilune/windows/popover_guard.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orbilune::windows {
namespace {

// One row of the Table test. outer_width is in physical pixels and base_width in logical points,
// so at scale 2 a base of 340 stands for 680. An empty scale or outer_width is a value not known
// yet; an empty want means place_popover must return nothing.
struct PopoverCase {
  const char* name;
  std::optional<Rect> tray;
  std::optional<double> scale;
  std::optional<double> outer_width;
  double base_width;
  std::optional<Monitor> monitor;  // found at any point, or none
  std::optional<Monitor> primary;
  std::optional<PopoverSpot> want;  // only x, y, ix, iy, fallback compared
};

// At scale 2 this is 1440 x 900 logical points. The last member is left empty, so there is no work
// area and the whole monitor counts.
const Monitor kWide{0, 0, 2880, 1800, 2, {}};

// x starts at the icon's centre less half the width: 2760 + 20 - 340 = 2440. The right limit, 8
// points in from the edge, is 2880 - 680 - 16 = 2184 and wins. It beats the left margin too: on a
// 600 pixel monitor it gives 600 - 680 - 16 = -96. y is the icon's bottom plus 4 points, 48 + 8 =
// 56. Without an icon the spot is 160 points in from the right and 30 down: 2880 - 680 - 320 =
// 1880, and 60.
TEST(PopoverPlacement, Table) {
  // In the halves row x is 0.5 - 1 = -0.5. x keeps the fraction while ix must be -1; rounding to
  // even or upwards would give 0.
  const std::vector<PopoverCase> cases = {
      {"right-hand limit wins over centring", Rect{2760, 0, 40, 48, Units::physical}, 2, 680, 340, kWide, {},
       PopoverSpot{2184, 56, 2184, 56, false, {}}},
      {"the same rectangle in logical points", Rect{1380, 0, 20, 24, Units::logical}, 2, 680, 340, kWide, {},
       PopoverSpot{2184, 56, 2184, 56, false, {}}},
      {"centred under an icon mid-screen", Rect{1000, 0, 40, 48, Units::physical}, 2, 680, 340, kWide, {},
       PopoverSpot{680, 56, 680, 56, false, {}}},
      {"left margin", Rect{0, 0, 40, 48, Units::physical}, 2, 680, 340, kWide, {},
       PopoverSpot{16, 56, 16, 56, false, {}}},
      {"monitor narrower than the popover: the right limit wins", Rect{0, 0, 40, 48, Units::physical}, 2, 680, 340,
       Monitor{0, 0, 600, 800, 2, {}}, {}, PopoverSpot{-96, 56, -96, 56, false, {}}},
      {"no monitor at the icon: not clamped", Rect{2760, 0, 40, 48, Units::physical}, 2, 680, 340, {}, {},
       PopoverSpot{2440, 56, 2440, 56, false, {}}},
      {"scale and width unknown: 2.0 and 2 x W0", Rect{2760, 0, 40, 48, Units::physical}, {}, {}, 340, {}, {},
       PopoverSpot{2440, 56, 2440, 56, false, {}}},
      {"a window being mapped, 1 px wide: the width is not known", Rect{2760, 0, 40, 48, Units::physical}, {}, 1,
       340, {}, {}, PopoverSpot{2440, 56, 2440, 56, false, {}}},
      {"windows look width in the fallback width", Rect{2760, 0, 40, 48, Units::physical}, 1, {}, 360, {}, {},
       PopoverSpot{2600, 52, 2600, 52, false, {}}},
      {"halves round away from zero", Rect{0, 0, 1, 0, Units::physical}, 1, 2, 340, {}, {},
       PopoverSpot{-0.5, 4, -1, 4, false, {}}},
      {"no tray rectangle: top-right corner of the primary", {}, 2, 680, 340, {}, kWide,
       PopoverSpot{1880, 60, 1880, 60, true, {}}},
      {"fallback on an offset primary", {}, 1, 340, 340, {}, Monitor{100, 50, 1000, 800, 1, {}},
       PopoverSpot{600, 80, 600, 80, true, {}}},
      {"no rectangle and no primary: not moved", {}, 2, 680, 340, {}, {}, std::nullopt},
      {"position beyond any screen: not moved", Rect{1e300, 0, 40, 48, Units::physical}, 2, 680, 340, {}, {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, because the checks below count this row's lookups alone.
    std::vector<std::pair<double, double>> asked;
    PopoverInputs in;
    in.tray = c.tray;
    in.scale = c.scale;
    in.outer_width = c.outer_width;
    in.base_width = c.base_width;
    in.monitor_at = [&](double x, double y) {
      asked.emplace_back(x, y);
      return c.monitor;
    };
    in.primary = [&] { return c.primary; };
    auto got = place_popover(in);
    // ASSERT, not EXPECT, because the lines below dereference both values. A mismatch leaves the
    // whole test, so later rows do not run.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->x, c.want->x);
    EXPECT_DOUBLE_EQ(got->y, c.want->y);
    EXPECT_EQ(got->ix, c.want->ix);
    EXPECT_EQ(got->iy, c.want->iy);
    EXPECT_EQ(got->fallback, c.want->fallback);
    if (c.tray) {
      // The monitor is looked up one pixel inside the icon's corner, in physical pixels.
      Rect r = to_physical(*c.tray, c.scale.value_or(kDefaultScale));
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_DOUBLE_EQ(asked[0].first, r.x + 1);
      EXPECT_DOUBLE_EQ(asked[0].second, r.y + 1);
    } else {
      // Without an icon there is no point to look up, so the spot must come from primary alone.
      EXPECT_TRUE(asked.empty());
    }
  }
}

// Panels on every edge, with and without the space they reserve, on offset
// monitors: the popover lies wholly in the work area and off the icon
// whenever there is room for it.
TEST(PopoverPlacement, PanelsOnEveryEdge) {
  // tray may be in either unit; monitor, x and y are in physical pixels, and height is multiplied
  // by scale before it is compared with them.
  struct Case {
    const char* name;
    Rect tray;
    Monitor monitor;
    double scale;
    double height;  // logical points
    PopoverSide side;
    double x, y;
  };
  constexpr double W = 340;
  // Present but of zero size, unlike an absent work area; both must be read as the whole monitor.
  const Area no_panel{0, 0, 0, 0};
  // Below is preferred, then above, then beside. With the icon at y 388 the popover starts at 388
  // + 24 + 4 = 416 and ends at 699, so it goes below although above would fit too. At y 700 it
  // would end at 1011, so it goes above, at 700 - 4 - 283 = 413. A 700 high popover fits neither
  // way around an icon at y 300 and goes beside it, at 0 + 24 + 4 = 28.
  const std::vector<Case> cases = {
      {"top panel: under the icon, kept off the right edge", Rect{1230, 0, 24, 24, Units::physical},
       Monitor{0, 0, 1280, 800, 1, Area{0, 24, 1280, 776}}, 1, 283, PopoverSide::below, 932, 28},
      {"icon at the monitor's left edge", Rect{0, 0, 24, 24, Units::physical}, Monitor{0, 0, 1280, 800, 1, {}}, 1,
       283, PopoverSide::below, 8, 28},
      {"bottom panel: over the icon", Rect{1230, 776, 24, 24, Units::physical},
       Monitor{0, 0, 1280, 800, 1, Area{0, 0, 1280, 776}}, 1, 283, PopoverSide::above, 932, 489},
      {"bottom panel reserving no space", Rect{1230, 776, 24, 24, Units::physical}, Monitor{0, 0, 1280, 800, 1, {}},
       1, 283, PopoverSide::above, 932, 489},
      {"an empty work area counts as the whole monitor", Rect{1230, 776, 24, 24, Units::physical},
       Monitor{0, 0, 1280, 800, 1, no_panel}, 1, 283, PopoverSide::above, 932, 489},
      {"left panel, icon low: over it, beside the panel", Rect{0, 700, 24, 24, Units::physical},
       Monitor{0, 0, 1280, 800, 1, Area{24, 0, 1256, 800}}, 1, 283, PopoverSide::above, 32, 413},
      {"left panel, icon high: under it, beside the panel", Rect{0, 388, 24, 24, Units::physical},
       Monitor{0, 0, 1280, 800, 1, Area{24, 0, 1256, 800}}, 1, 283, PopoverSide::below, 32, 416},
      {"left panel, tall popover: to the right of the icon", Rect{0, 300, 24, 24, Units::physical},
       Monitor{0, 0, 1280, 800, 1, Area{24, 0, 1256, 800}}, 1, 700, PopoverSide::right, 28, 8},
      {"right panel, tall popover: to the left of the icon", Rect{1256, 300, 24, 24, Units::physical},
       Monitor{0, 0, 1280, 800, 1, Area{0, 0, 1256, 800}}, 1, 700, PopoverSide::left, 912, 8},
      {"thick bottom panel of a second monitor: over the panel", Rect{4400, 1050, 24, 24, Units::physical},
       Monitor{2560, 0, 1920, 1080, 1, Area{2560, 0, 1920, 1040}}, 1, 283, PopoverSide::above, 4132, 757},
      {"thick top panel: under the panel", Rect{1230, 8, 24, 24, Units::physical},
       Monitor{0, 0, 1280, 800, 1, Area{0, 40, 1280, 760}}, 1, 283, PopoverSide::below, 932, 40},
      {"thick right panel, tall popover: left of the panel", Rect{1246, 300, 24, 24, Units::physical},
       Monitor{0, 0, 1280, 800, 1, Area{0, 0, 1240, 800}}, 1, 700, PopoverSide::left, 900, 8},
      {"top panel of a monitor above the primary", Rect{1800, -1080, 24, 24, Units::physical},
       Monitor{0, -1080, 1920, 1080, 1, Area{0, -1056, 1920, 1056}}, 1, 283, PopoverSide::below, 1572, -1052},
      {"scale 2, logical icon, bottom panel of a second monitor", Rect{2860, 876, 20, 24, Units::logical},
       Monitor{2880, 0, 2880, 1800, 2, Area{2880, 0, 2880, 1752}}, 2, 283, PopoverSide::above, 5064, 1178},
      {"taller than the work area: its top stays on it", Rect{1230, 776, 24, 24, Units::physical},
       Monitor{0, 0, 1280, 800, 1, Area{0, 0, 1280, 776}}, 1, 900, PopoverSide::above, 932, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PopoverInputs in;
    in.tray = c.tray;
    in.scale = c.scale;
    // The width goes in as pixels but the height as points, so only the width is scaled here. In
    // the scale 2 row the height of 283 becomes 566, and y is 1752 - 8 - 566 = 1178.
    in.outer_width = W * c.scale;
    in.height = c.height;
    in.monitor_at = [&](double, double) { return std::optional<Monitor>(c.monitor); };
    auto got = place_popover(in);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->side, c.side);
    EXPECT_DOUBLE_EQ(got->x, c.x);
    EXPECT_DOUBLE_EQ(got->y, c.y);
    const double w = W * c.scale, h = c.height * c.scale;
    // On the 800 high monitors this skips the 900 high row, since 900 > 752, and still checks the
    // 700 high ones.
    if (h > c.monitor.h - 48) continue;  // no room: the next check cannot hold
    const Area a = (c.monitor.work && c.monitor.work->w > 0)
                       ? *c.monitor.work
                       : Area{c.monitor.x, c.monitor.y, c.monitor.w, c.monitor.h};
    // A panel thicker than its icon moves the popover further than the usual gap. With the icon at
    // y 1050 the gap alone would end it at 1046, but the work area ends at 1040, so y is 1040 -
    // 283 = 757. Touching the area's edge passes.
    EXPECT_GE(got->x, a.x);
    EXPECT_GE(got->y, a.y);
    EXPECT_LE(got->x + w, a.x + a.w);
    EXPECT_LE(got->y + h, a.y + a.h);
    const Rect r = to_physical(c.tray, c.scale);
    // Rectangles overlap only when they do so on both axes. The comparisons are strict, so edges
    // that merely touch do not count.
    const bool covers = got->x < r.x + r.w && r.x < got->x + w && got->y < r.y + r.h && r.y < got->y + h;
    EXPECT_FALSE(covers);
  }
}

// The width lookup is case-sensitive, so "Windows" gets 340. Heights are held between 80 and 900,
// and not a number must become 80, which plain comparisons would not ensure because they are false
// for it. The guard's limit is exclusive: 249 ms after the stamp is blocked, 250 is not.
TEST(PopoverPlacement, WidthHeightAndGuard) {
  EXPECT_EQ(popover_width("windows"), 360);
  EXPECT_EQ(popover_width("mac"), 340);
  EXPECT_EQ(popover_width("Windows"), 340);
  for (auto [in, out] : std::vector<std::pair<double, double>>{
           {40, 80}, {80, 80}, {412.5, 412.5}, {900, 900}, {1200, 900},
           {std::numeric_limits<double>::infinity(), 900}, {std::nan(""), 80}}) {
    EXPECT_EQ(clamp_popover_height(in), out) << in;
  }

  using namespace std::chrono;
  const auto t0 = steady_clock::time_point{} + hours(1);
  EXPECT_FALSE(reopen_blocked(std::nullopt, t0));
  EXPECT_TRUE(reopen_blocked(t0, t0 + milliseconds(100)));
  EXPECT_TRUE(reopen_blocked(t0, t0 + milliseconds(249)));
  EXPECT_FALSE(reopen_blocked(t0, t0 + milliseconds(250)));
  EXPECT_TRUE(reopen_blocked(t0, t0 - milliseconds(5)));  // clock behind the stamp
}

// The default is 62% across the monitor and 60 points down. 2880 pixels at scale 2 are 1440
// points, and 0.62 x 1440 = 892.8. The monitor's origin is added, so the second y is 100 + 60 =
// 160.
TEST(MirrorPlacement, DefaultAndSaved) {
  Point p = default_mirror_position(Monitor{0, 0, 2880, 1800, 2, {}});
  EXPECT_DOUBLE_EQ(p.x, 892.8);
  EXPECT_DOUBLE_EQ(p.y, 60);
  p = default_mirror_position(Monitor{2880, 100, 1920, 1080, 1, {}});
  EXPECT_DOUBLE_EQ(p.x, 2880 + 0.62 * 1920);
  EXPECT_DOUBLE_EQ(p.y, 160);

  // The second monitor begins 200 points higher, so (2000, -150) lies on it although it is above
  // the first.
  const std::vector<LogicalMonitor> two = {{0, 0, 1440, 900}, {1440, -200, 1920, 1080}};
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::optional<MirrorGeom> saved;
    MirrorPlan want;
  };
  // A missing x gives the default even when y is there; x without y leaves the place to the
  // platform. Not a number lies within no monitor, so it ends like a point off every screen.
  const std::vector<Case> cases = {
      {"no entry", std::nullopt, {MirrorPlace::primary_default, {}}},
      {"no x", MirrorGeom{std::nullopt, 100, 300}, {MirrorPlace::primary_default, {}}},
      {"x without y: the platform places it", MirrorGeom{100, std::nullopt, std::nullopt},
       {MirrorPlace::platform, {}}},
      {"on the first monitor", MirrorGeom{892.5, 60, std::nullopt}, {MirrorPlace::saved, {892.5, 60}}},
      {"on the second monitor, above the first's top", MirrorGeom{2000, -150, 320}, {MirrorPlace::saved, {2000, -150}}},
      {"off every monitor", MirrorGeom{5000, 60, std::nullopt}, {MirrorPlace::primary_default, {}}},
      {"left of every monitor", MirrorGeom{-10, 60, std::nullopt}, {MirrorPlace::primary_default, {}}},
      {"not a number", MirrorGeom{nan, 60, std::nullopt}, {MirrorPlace::primary_default, {}}},
      {"beyond any coordinate", MirrorGeom{1e300, 1e300, std::nullopt}, {MirrorPlace::primary_default, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_mirror_position(c.saved, two), c.want);
  }
  EXPECT_EQ(plan_mirror_position(MirrorGeom{10, 10, std::nullopt}, {}).place, MirrorPlace::primary_default);
}

// Each side is cut on its own and the shape is not kept: 316 x 18000112 becomes 316 x 776. An
// absent, empty, infinite or not-a-number area sets no bound, and the size comes back unchanged.
TEST(MirrorPlacement, SizeBoundToTheWorkArea) {
  const LogicalMonitor work{0, 24, 1280, 776};
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Size want;
    std::optional<LogicalMonitor> work;
    Size got;
  };
  const std::vector<Case> cases = {
      {"fits: as asked", {402, 740}, work, {402, 740}},
      {"the whole work area", {1280, 776}, work, {1280, 776}},
      {"a phone of 1 x 100000", {316, 18000112}, work, {316, 776}},
      {"100000 x 1", {18000112, 316}, work, {1280, 316}},
      {"both sides too large", {1e300, 1e300}, work, {1280, 776}},
      {"on a second monitor: its extent, not its place", {900, 900}, LogicalMonitor{1280, -200, 800, 600}, {800, 600}},
      {"no monitor", {316, 18000112}, std::nullopt, {316, 18000112}},
      {"an empty work area", {316, 18000112}, LogicalMonitor{0, 0, 0, 0}, {316, 18000112}},
      {"a work area that is not a number", {316, 18000112}, LogicalMonitor{0, 0, nan, 776}, {316, 18000112}},
      {"an endless work area", {316, 18000112}, LogicalMonitor{0, 0, inf, inf}, {316, 18000112}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bound_to_work_area(c.want, c.work), c.got);
  }
}

// A window past the far edge moves back just enough: 24 + 376 - 360 = 40 for y, 640 - 282 = 358
// for x. When it is larger than the area the top-left corner wins, the opposite of the popover's
// right limit.
TEST(MirrorPlacement, KeptInsideTheWorkAreaAsItGrows) {
  // 640 x 400 points with a 24 point panel on top, as at scale 2 on 1280 x 800.
  const LogicalMonitor work{0, 24, 640, 376};
  struct Case {
    const char* name;
    Point at;
    Size size;
    std::optional<LogicalMonitor> work;
    Point got;
  };
  const std::vector<Case> cases = {
      {"fits: where it is", {300, 60}, {282, 300}, work, {300, 60}},
      {"too low: up until its bottom is the area's", {300, 60}, {282, 360}, work, {300, 40}},
      {"past the right edge: left", {500, 60}, {282, 300}, work, {358, 60}},
      {"as high as the area", {300, 60}, {282, 376}, work, {300, 24}},
      {"above the area: down into it", {10, 0}, {282, 300}, work, {10, 24}},
      {"larger than the area: at its top-left", {397, 60}, {900, 900}, work, {0, 24}},
      {"no work area", {397, 60}, {282, 360}, std::nullopt, {397, 60}},
      {"an empty work area", {397, 60}, {282, 360}, LogicalMonitor{0, 0, 0, 0}, {397, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Point p = keep_inside_work_area(c.at, c.size, c.work);
    EXPECT_EQ(p.x, c.got.x);
    EXPECT_EQ(p.y, c.got.y);
  }
}

// x is half the spare width, (1440 - 680) / 2 = 380. y is a third of the spare height, (900 - 520)
// / 3 = 126.67, rounded to 127. The monitor's origin is then added.
TEST(PageWindowPlacement, CentredAboveTheMiddle) {
  EXPECT_EQ(centre_on({0, 0, 1440, 900}, 680, 520), (Point{380, 127}));
  EXPECT_EQ(centre_on({1440, 24, 1920, 1056}, 560, 500), (Point{1440 + 680, 24 + 185}));
  // Taller than the monitor: its top stays on it.
  EXPECT_EQ(centre_on({0, 0, 800, 400}, 560, 500), (Point{120, 0}));
}

}  // namespace
}  // namespace orbilune::windows
