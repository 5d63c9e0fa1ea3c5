/*
 * Turns a status word into a tray icon. tray_choice picks the key, glyph, badge and template flag,
 * tray_image adds black or white for the glyph, and render paints the result with cairo on a
 * square ARGB surface. draw_tray_image and tray_image_png both go through render and differ in
 * output: straight-alpha RGBA bytes or a PNG stream. Cairo failures come back as error text in the
 * Expected.
 */
#include <orbilune/tray/icons.hpp>

#include <cairo.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace orbilune::tray {

// Matching is exact and case-sensitive, so "Live" or an empty status falls through to idle. Just
// the badged icons carry `dark` in their key, such as "error-true": they are not template images,
// so a change of look has to yield a new key.
TrayChoice tray_choice(std::string_view status, bool dark) {
  const std::string d = dark ? "true" : "false";
  if (status == "live") return {"live", Glyph::filled, Badge::none, true};
  if (status == "reconnecting") return {"reconnecting", Glyph::filled, Badge::none, true};
  if (status == "error") return {"error-" + d, Glyph::plain, Badge::red, false};
  if (status == "request") return {"request-" + d, Glyph::plain, Badge::orange, false};
  return {"idle", Glyph::plain, Badge::none, true};
}

std::string tray_tooltip(std::string_view status) {
  if (status == "error") return "Orbilune — needs attention";
  if (status == "request") return "Orbilune — connection request";
  if (status == "live") return "Orbilune — mirroring";
  if (status == "reconnecting") return "Orbilune — reconnecting…";
  return "Orbilune";
}

TrayImage tray_image(const TrayChoice& c, bool dark) {
  return TrayImage{c.glyph, c.badge, dark ? kWhiteGlyph : kBlackGlyph};
}

namespace {

// The glyph's box is (3, 7)..(40, 36); the outline's stroke runs 1.5 px inside it.
constexpr double kLeft = 4.5, kTop = 8.5, kRight = 39.5, kBottom = 35.5, kRadius = 4.5, kStroke = 3;
// The broadcast corner, its dot and its two waves.
constexpr double kCornerX = 4.5, kCornerY = 35.5, kInnerWave = 9.5, kOuterWave = 16.5;
constexpr double kBadgeX = 35, kBadgeY = 10, kBadgeR = 7.5, kBadgeGap = 2.5;

// cairo objects are reference counted; these deleters let unique_ptr drop the reference on each
// return path.
struct SurfaceDel {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDel {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

void draw(cairo_t* cr, const TrayImage& img) {
  cairo_set_source_rgba(cr, img.colour.r / 255.0, img.colour.g / 255.0, img.colour.b / 255.0, 1.0);
  cairo_set_line_width(cr, kStroke);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);

  // The outline: from a few pixels below the top-left corner, over the top,
  // down the right and back along the bottom to just past the middle.
  cairo_save(cr);
  // Rectangle and circle overlap, so under the even-odd rule the circle falls outside the clip.
  // Its radius is 7.5 + 2.5 = 10, which leaves a clear ring around the badge. The enclosing save
  // and restore keep the clip and fill rule from reaching the waves and the dot.
  if (img.badge != Badge::none) {
    // Cut away around the badge.
    cairo_rectangle(cr, 0, 0, kIconSize, kIconSize);
    cairo_arc_negative(cr, kBadgeX, kBadgeY, kBadgeR + kBadgeGap, 0, -2 * M_PI);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_clip(cr);
  }
  cairo_new_path(cr);
  cairo_move_to(cr, kLeft, kTop + kRadius + 3);
  cairo_line_to(cr, kLeft, kTop + kRadius);
  cairo_arc(cr, kLeft + kRadius, kTop + kRadius, kRadius, M_PI, 1.5 * M_PI);
  cairo_line_to(cr, kRight - kRadius, kTop);
  cairo_arc(cr, kRight - kRadius, kTop + kRadius, kRadius, 1.5 * M_PI, 2 * M_PI);
  cairo_line_to(cr, kRight, kBottom - kRadius);
  cairo_arc(cr, kRight - kRadius, kBottom - kRadius, kRadius, 0, 0.5 * M_PI);
  // Ends at x = 4.5 + 16.5 + 5 = 26; the round cap reaches 24.5, clear of the outer wave's stroke,
  // which ends at 22.5.
  cairo_line_to(cr, kCornerX + kOuterWave + 5, kBottom);
  cairo_stroke(cr);
  cairo_restore(cr);

  // The waves and the dot.
  cairo_new_path(cr);
  // Angles grow clockwise because y points down, so this quarter circle runs from straight above
  // the corner to straight right of it.
  cairo_arc(cr, kCornerX, kCornerY, kInnerWave, 1.5 * M_PI, 2 * M_PI);
  cairo_stroke(cr);
  cairo_new_path(cr);
  cairo_arc(cr, kCornerX, kCornerY, kOuterWave, 1.5 * M_PI, 2 * M_PI);
  cairo_stroke(cr);
  cairo_new_path(cr);
  cairo_arc(cr, kCornerX + 1.5, kCornerY - 1.5, 2.5, 0, 2 * M_PI);
  cairo_fill(cr);

  if (img.glyph == Glyph::filled) {
    // The inner panel, 3 px inside the outline, its lower-left edge following the outer wave.
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, kIconSize, kIconSize);
    // The cut-out's radius is 16.5 + 1.5 + 3 = 21, which leaves 3 px between the outer wave's
    // stroke and the panel.
    cairo_arc_negative(cr, kCornerX, kCornerY, kOuterWave + kStroke * 0.5 + 3, 0, -2 * M_PI);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_clip(cr);
    // Half the stroke plus the 3 px gap is 4.5, so the panel spans x 9 to 35 and y 13 to 31 before
    // the clip.
    const double in = kStroke * 0.5 + 3;
    cairo_new_path(cr);
    cairo_rectangle(cr, kLeft + in, kTop + in, (kRight - in) - (kLeft + in), (kBottom - in) - (kTop + in));
    cairo_fill(cr);
    cairo_restore(cr);
  }

  // Comes last because it replaces the source colour that the glyph's strokes and fills use.
  if (img.badge != Badge::none) {
    if (img.badge == Badge::red) {
      cairo_set_source_rgb(cr, 255 / 255.0, 59 / 255.0, 48 / 255.0);
    } else {
      cairo_set_source_rgb(cr, 255 / 255.0, 158 / 255.0, 10 / 255.0);
    }
    cairo_new_path(cr);
    cairo_arc(cr, kBadgeX, kBadgeY, kBadgeR, 0, 2 * M_PI);
    cairo_fill(cr);
  }
}

using Surface = std::unique_ptr<cairo_surface_t, SurfaceDel>;

orbilune_base::Expected<Surface, std::string> render(const TrayImage& img) {
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize));
  // On failure cairo returns an error surface rather than null, so the status is what has to be
  // checked.
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) {
    return orbilune_base::unexpected(std::string(cairo_status_to_string(cairo_surface_status(s.get()))));
  }
  std::unique_ptr<cairo_t, CairoDel> cr(cairo_create(s.get()));
  draw(cr.get(), img);
  // A cairo context keeps its first error and ignores later drawing, so one check covers the whole
  // of draw.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    return orbilune_base::unexpected(std::string(cairo_status_to_string(cairo_status(cr.get()))));
  }
  // Pending drawing must reach the pixel buffer before draw_tray_image reads it directly.
  cairo_surface_flush(s.get());
  return s;
}

}  // namespace

orbilune_base::Expected<Bitmap, std::string> draw_tray_image(const TrayImage& image) {
  auto s = render(image);
  if (!s) return orbilune_base::unexpected(s.error());
  cairo_surface_t* surf = s.value().get();
  // The buffer belongs to the surface, so it is valid only while `s` lives.
  const unsigned char* data = cairo_image_surface_get_data(surf);
  const int stride = cairo_image_surface_get_stride(surf);
  Bitmap b{kIconSize, kIconSize, std::vector<uint8_t>(kIconSize * kIconSize * 4)};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);  // native-endian ARGB, premultiplied
      uint8_t a = px >> 24;
      // Undoes the premultiplication, rounding to nearest: c = 64 with a = 128 gives (16320 + 64)
      // / 128 = 128. Zero alpha yields 0 instead of a division by zero.
      auto un = [&](uint32_t c) -> uint8_t { return a ? static_cast<uint8_t>((c * 255 + a / 2) / a) : 0; };
      uint8_t* o = &b.rgba[(static_cast<size_t>(y) * kIconSize + x) * 4];
      o[0] = un((px >> 16) & 0xff);
      o[1] = un((px >> 8) & 0xff);
      o[2] = un(px & 0xff);
      o[3] = a;
    }
  }
  return b;
}

orbilune_base::Expected<std::vector<uint8_t>, std::string> tray_image_png(const TrayImage& image) {
  auto s = render(image);
  if (!s) return orbilune_base::unexpected(s.error());
  std::vector<uint8_t> out;
  auto st = cairo_surface_write_to_png_stream(
      s.value().get(),
      [](void* closure, const unsigned char* data, unsigned int len) -> cairo_status_t {
        auto* v = static_cast<std::vector<uint8_t>*>(closure);
        // cairo may deliver the PNG in several pieces, so each one is appended.
        v->insert(v->end(), data, data + len);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  if (st != CAIRO_STATUS_SUCCESS) return orbilune_base::unexpected(std::string(cairo_status_to_string(st)));
  return out;
}

}  // namespace orbilune::tray
