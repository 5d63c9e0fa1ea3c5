// The tray icon's image keys, tooltips and its 44 x 44 images, drawn with
// cairo. Template images have no colour of their own: they take the colour
// that stands out on the panel (panel_colours.hpp); the badged ones come in a
// black-glyph and a white-glyph variant.
#pragma once

#include <orbilune_base/expected.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune::tray {

inline constexpr int kIconSize = 44;

enum class Glyph { plain, filled };
enum class Badge { none, red, orange };

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb kBlackGlyph{0, 0, 0};
inline constexpr Rgb kWhiteGlyph{255, 255, 255};

struct TrayImage {
  Glyph glyph = Glyph::plain;
  Badge badge = Badge::none;
  Rgb colour = kBlackGlyph;  // the glyph's; a badge keeps its own
  bool operator==(const TrayImage&) const = default;
};

struct TrayChoice {
  std::string key;
  Glyph glyph = Glyph::plain;
  Badge badge = Badge::none;
  bool template_image = true;
  bool operator==(const TrayChoice&) const = default;
};

// By the status word (whole words) and the system's dark appearance.
TrayChoice tray_choice(std::string_view status, bool dark);
std::string tray_tooltip(std::string_view status);
// What to draw for a choice: black, or white when `dark`, until the panel
// it sits on is known.
TrayImage tray_image(const TrayChoice& choice, bool dark);

// Straight (not premultiplied) RGBA, row by row, kIconSize on each side.
struct Bitmap {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  // {r, g, b, a} of one pixel.
  std::array<uint8_t, 4> at(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

orbilune_base::Expected<Bitmap, std::string> draw_tray_image(const TrayImage& image);
// The same image as PNG bytes.
orbilune_base::Expected<std::vector<uint8_t>, std::string> tray_image_png(const TrayImage& image);

}  // namespace orbilune::tray
