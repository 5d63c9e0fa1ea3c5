#include <orbilune/tray/panel_colours.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace orbilune::tray {

namespace {

double linear(uint8_t v) {
  const double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Black or white, whichever stands out more from `c`, is white.
bool white_stands_out(Rgb c) { return contrast_ratio(c, kWhiteGlyph) > contrast_ratio(c, kBlackGlyph); }

}  // namespace

double relative_luminance(Rgb c) { return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b); }

double contrast_ratio(Rgb a, Rgb b) {
  double la = relative_luminance(a), lb = relative_luminance(b);
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

std::optional<GlyphColours> glyph_colours(const PanelLook& look) {
  // A tray may keep publishing its old colours after its panel changed look
  // (Xfce's panel does across a switch of its dark mode): its colour counts
  // only where it still stands out from what is behind the icon.
  if (look.foreground &&
      (!look.background || contrast_ratio(*look.foreground, *look.background) >= kMinContrast)) {
    // A light foreground means a dark panel.
    return GlyphColours{*look.foreground, !white_stands_out(*look.foreground)};
  }
  if (look.background) {
    const bool light = white_stands_out(*look.background);
    return GlyphColours{light ? kWhiteGlyph : kBlackGlyph, light};
  }
  return std::nullopt;
}

TrayImage for_panel(TrayImage image, bool template_image, const GlyphColours& colours) {
  if (template_image) {
    image.colour = colours.glyph;
  } else {
    image.colour = colours.light ? kWhiteGlyph : kBlackGlyph;
  }
  return image;
}

std::optional<Rgb> colour_behind(const uint8_t* pixels, int width, int height, int stride, int channels) {
  if (!pixels || width <= 0 || height <= 0 || channels < 3 || stride < width * channels) return std::nullopt;
  std::vector<Rgb> edge;
  auto take = [&](int x, int y) {
    const uint8_t* p = pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * channels;
    edge.push_back(Rgb{p[0], p[1], p[2]});
  };
  if (width <= height) {
    for (int x = 0; x < width; ++x) {
      take(x, 0);
      if (height > 1) take(x, height - 1);
    }
  }
  if (height <= width) {
    for (int y = 0; y < height; ++y) {
      take(0, y);
      if (width > 1) take(width - 1, y);
    }
  }
  // The median, so that a few pixels of the glyph's smoothed edge or of a
  // neighbouring icon do not tip it.
  auto mid = edge.begin() + static_cast<std::ptrdiff_t>(edge.size() / 2);
  std::nth_element(edge.begin(), mid, edge.end(),
                   [](Rgb a, Rgb b) { return relative_luminance(a) < relative_luminance(b); });
  return *mid;
}

std::optional<Rgb> panel_colour(const uint8_t* pixels, int width, int height, int stride, int channels) {
  if (!pixels || width <= 0 || height <= 0 || channels < 3 || stride < width * channels) return std::nullopt;
  std::vector<std::pair<double, Rgb>> all;
  all.reserve(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = row + static_cast<size_t>(x) * channels;
      const Rgb c{p[0], p[1], p[2]};
      all.emplace_back(relative_luminance(c), c);
    }
  }
  auto mid = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2);
  std::nth_element(all.begin(), mid, all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return mid->second;
}

std::optional<Rgb> tray_foreground(const std::vector<unsigned long>& cardinals) {
  if (cardinals.size() < 3) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (cardinals[i] > 0xFFFF) return std::nullopt;
  }
  auto to8 = [](unsigned long v) { return static_cast<uint8_t>((v * 255 + 0x7FFF) / 0xFFFF); };
  return Rgb{to8(cardinals[0]), to8(cardinals[1]), to8(cardinals[2])};
}

std::string colour_text(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

}  // namespace orbilune::tray
