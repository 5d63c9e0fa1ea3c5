// The default window icon, drawn in code: a blue rounded square with a white
// cast symbol (a screen whose lower-left corner gives way to a dot and two
// broadcast arcs). Edges are anti-aliased by 8 x 8 supersampling.
#include <orbilune/context/app_context.hpp>

#include <algorithm>
#include <cmath>

namespace orbilune {
namespace {

constexpr int kSize = 32;
constexpr int kSamples = 8;

// Background: the whole canvas, corner radius 7.
constexpr double kCorner = 7.0;
constexpr std::uint8_t kBlue[3] = {0x25, 0x63, 0xeb};

bool in_rounded_rect(double x, double y, double x0, double y0, double x1, double y1, double r) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  double cx = std::clamp(x, x0 + r, x1 - r);
  double cy = std::clamp(y, y0 + r, y1 - r);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// The symbol on a 24-unit grid: a screen (1,3)-(23,21) with a 2-unit frame
// whose left side stops at y = 8 and whose bottom starts at x = 14; around the
// corner (1,21) a quarter disc of radius 3 and rings 5..7 and 9..11.
bool in_cast(double u, double v) {
  bool frame = in_rounded_rect(u, v, 1, 3, 23, 21, 2) && !(u > 3 && u < 21 && v > 5 && v < 19);
  if (frame && !(u < 3 && v > 8) && !(v > 19 && u < 14)) return true;
  if (u < 1 || v > 21) return false;
  double r = std::hypot(u - 1, v - 21);
  return r <= 3 || (r >= 5 && r <= 7) || (r >= 9 && r <= 11);
}

// One unit per pixel, centred: the straight strokes land on whole pixels.
constexpr double kScale = 1.0;
constexpr double kOffset = (kSize - 24.0 * kScale) / 2;

}  // namespace

WindowIcon default_window_icon() {
  WindowIcon icon{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      int inside = 0, white = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double x = px + (sx + 0.5) / kSamples;
          double y = py + (sy + 0.5) / kSamples;
          if (!in_rounded_rect(x, y, 0, 0, kSize, kSize, kCorner)) continue;
          ++inside;
          if (in_cast((x - kOffset) / kScale, (y - kOffset) / kScale)) ++white;
        }
      }
      if (inside == 0) continue;
      auto* p = &icon.rgba[(py * kSize + px) * 4];
      // Straight alpha: the colour is the mix inside the square, alpha its coverage.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::lround((255.0 * white + kBlue[c] * (inside - white)) / inside));
      p[3] = static_cast<std::uint8_t>(std::lround(255.0 * inside / (kSamples * kSamples)));
    }
  }
  return icon;
}

}  // namespace orbilune
