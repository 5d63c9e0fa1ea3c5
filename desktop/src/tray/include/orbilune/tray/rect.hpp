// Where the tray icon is, as far as the popover can be dropped from it.
#pragma once

#include <orbilune/app/shared.hpp>

#include <optional>

namespace orbilune::tray {

// A box of one pixel or less across: what GTK reports for the icon until the
// tray has given it its size.
bool degenerate(const ScreenRect& r);

// The rectangle to place the popover from: the one reported now when it is a
// real one, else the last real one; none when neither is known, so that no
// stale box is kept in place of the real one.
std::optional<ScreenRect> usable_rect(const std::optional<ScreenRect>& reported,
                                      const std::optional<ScreenRect>& last_good);

// Where a panel keeps its tray, for want of the icon's own place: a square as
// thick as the panel at its end (the right of a lying panel, the foot of an
// upright one), which puts the popover on the panel's side of the screen.
ScreenRect tray_end(const ScreenRect& panel);

// KDE Plasma draws an item's tooltip against its panel's edge, over what
// lies there, for as long as the pointer rests on the icon; an item cannot
// take it back (an empty ToolTip leaves an empty frame). The room it takes,
// in points, with a little to spare.
inline constexpr double kPlasmaTooltipRoom = 56;

// The rectangle to drop the popover from so that it keeps `room` clear of
// the panel's edge, where such a tooltip lies: across the panel as `at` is,
// along it as thick as the panel and `room` more on either side.
ScreenRect clear_of_panel_tooltips(const ScreenRect& at, const ScreenRect& panel, double room);

// A rectangle in the X server's pixels as GDK's points at `scale`: whole
// points that cover it.
ScreenRect to_points(const ScreenRect& pixels, int scale);

}  // namespace orbilune::tray
