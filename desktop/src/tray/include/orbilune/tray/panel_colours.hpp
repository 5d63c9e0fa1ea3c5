// Which colour the tray icon's glyph takes on the panel that shows it: the
// panel's, not the program's appearance.
#pragma once

#include <orbilune/tray/icons.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orbilune::tray {

// WCAG 2 relative luminance: 0 for black, 1 for white.
double relative_luminance(Rgb c);
// WCAG 2 contrast ratio, 1 to 21.
double contrast_ratio(Rgb a, Rgb b);

// What the panel tells of itself.
struct PanelLook {
  std::optional<Rgb> foreground;  // the colour the tray asks its icons to use
  std::optional<Rgb> background;  // the panel's pixels behind the icon
  bool operator==(const PanelLook&) const = default;
};

struct GlyphColours {
  Rgb glyph;           // of the template images
  bool light = false;  // the badged images: the white-glyph variant
  bool operator==(const GlyphColours&) const = default;
};

// Text on a panel should reach this much against its background.
inline constexpr double kMinContrast = 4.5;

// The tray's own colour where it publishes one that stands out from the
// pixels behind the icon (or those are not known), else black or white,
// whichever stands out more from them. None while neither is known.
std::optional<GlyphColours> glyph_colours(const PanelLook& look);

// The image for the panel: a template takes the glyph colour, a badged image
// its light or dark variant.
TrayImage for_panel(TrayImage image, bool template_image, const GlyphColours& colours);

// The panel's colour behind an icon, from the pixels of the icon's window
// (rows of `channels` bytes per pixel, R, G, B first): the median by luminance
// of the edges that the drawn glyph never reaches. GTK draws the square image
// centred, so on a window narrower than it is tall the image overflows at the
// sides and only the top and bottom rows stay clear (and the other way round).
std::optional<Rgb> colour_behind(const uint8_t* pixels, int width, int height, int stride, int channels);

// A whole panel's colour, from the pixels of its window: the median by
// luminance, which its icons and text do not tip. None when there are none.
std::optional<Rgb> panel_colour(const uint8_t* pixels, int width, int height, int stride, int channels);

// The foreground of _NET_SYSTEM_TRAY_COLORS: twelve cardinals, 16 bits per
// channel, foreground first (then error, warning, success).
std::optional<Rgb> tray_foreground(const std::vector<unsigned long>& cardinals);

// "#rrggbb"
std::string colour_text(Rgb c);

}  // namespace orbilune::tray
