/*
 * Checks the icon code from status word to pixels. One test pins keys and tooltips, two sample
 * chosen pixels of the drawn bitmap, and the last encodes a PNG and reads it back through cairo.
 * The sampled spots follow from the drawing constants in icons.cpp, so a change to the geometry
 * there means working them out again.
 */
#include <orbilune/tray/icons.hpp>

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>

namespace orbilune::tray {
namespace {

TEST(TrayIcons, KeysAndTooltips) {
  struct Case {
    const char* status;
    bool dark;
    TrayChoice want;
    const char* tooltip;
  };
  // Unknown words, a different case, a trailing space and an empty string must all land on idle.
  const std::vector<Case> cases = {
      {"idle", false, {"idle", Glyph::plain, Badge::none, true}, "Orbilune"},
      {"idle", true, {"idle", Glyph::plain, Badge::none, true}, "Orbilune"},
      {"connecting", false, {"idle", Glyph::plain, Badge::none, true}, "Orbilune"},
      {"Live", false, {"idle", Glyph::plain, Badge::none, true}, "Orbilune"},
      {"live ", false, {"idle", Glyph::plain, Badge::none, true}, "Orbilune"},
      {"", true, {"idle", Glyph::plain, Badge::none, true}, "Orbilune"},
      {"live", true, {"live", Glyph::filled, Badge::none, true}, "Orbilune — mirroring"},
      {"reconnecting", false, {"reconnecting", Glyph::filled, Badge::none, true}, "Orbilune — reconnecting…"},
      {"error", false, {"error-false", Glyph::plain, Badge::red, false}, "Orbilune — needs attention"},
      {"error", true, {"error-true", Glyph::plain, Badge::red, false}, "Orbilune — needs attention"},
      {"request", false, {"request-false", Glyph::plain, Badge::orange, false}, "Orbilune — connection request"},
      {"request", true, {"request-true", Glyph::plain, Badge::orange, false}, "Orbilune — connection request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(tray_choice(c.status, c.dark), c.want);
    EXPECT_EQ(tray_tooltip(c.status), c.tooltip);
  }
  // Spells the dash and the ellipsis as escapes, so the test does not rest on the encoding of the
  // literals alone.
  EXPECT_EQ(tray_tooltip("reconnecting"), "Orbilune \u2014 reconnecting\u2026");
}

using Px = std::array<uint8_t, 4>;
// Channels are in R, G, B, A order with straight alpha; a fully transparent pixel reads as all
// zeros because its colour cannot be recovered.
const Px kClear{0, 0, 0, 0};
const Px kBlack{0, 0, 0, 255};
const Px kWhite{255, 255, 255, 255};
const Px kRed{255, 59, 48, 255};
const Px kOrange{255, 158, 10, 255};

// A failed drawing is recorded and gives an empty Bitmap; GlyphPixels then stops at its size
// assertions before sampling pixels.
Bitmap draw(TrayImage img) {
  auto b = draw_tray_image(img);
  EXPECT_TRUE(b) << (b ? "" : b.error());
  return b ? b.value() : Bitmap{};
}

TEST(TrayIcons, GlyphPixels) {
  const Bitmap plain = draw({Glyph::plain, Badge::none, kBlackGlyph});
  ASSERT_EQ(plain.width, 44);
  ASSERT_EQ(plain.height, 44);
  ASSERT_EQ(plain.rgba.size(), 44u * 44 * 4);
  struct Spot {
    const char* what;
    int x, y;
    Px want;
  };
  // Exact comparison works only for pixels that are wholly covered or wholly clear, not for
  // smoothed edges. The top stroke covers y 7 to 10, so row 8 is solid. On the bottom line the
  // inner wave ends at x 15.5 and the outer one begins at 19.5, so pixel 17 is clear.
  const std::vector<Spot> spots = {
      {"corner background", 0, 0, kClear},
      {"far corner background", 43, 43, kClear},
      {"outline, top edge", 15, 8, kBlack},
      {"outline, top edge near the badge corner", 26, 8, kBlack},
      {"outline, right edge", 39, 22, kBlack},
      {"outline, right edge near the badge corner", 39, 17, kBlack},
      {"outline, left side near the top", 4, 12, kBlack},
      {"left side open below its start", 4, 22, kClear},
      {"outline, bottom past the middle", 30, 35, kBlack},
      {"bottom open between the waves", 17, 35, kClear},
      {"the dot", 6, 34, kBlack},
      {"no panel inside", 30, 16, kClear},
      {"nothing outside the box", 1, 20, kClear},
      {"nothing outside the box", 20, 39, kClear},
  };
  for (const auto& s : spots) EXPECT_EQ(plain.at(s.x, s.y), s.want) << s.what << " (" << s.x << "," << s.y << ")";

  const Bitmap filled = draw({Glyph::filled, Badge::none, kBlackGlyph});
  EXPECT_EQ(filled.at(30, 16), kBlack) << "the inner panel";
  // The pixel's centre is about 19.1 px from the broadcast corner: beyond the outer wave's stroke,
  // which ends at 18, but within the panel's cut-out of radius 21.
  EXPECT_EQ(filled.at(17, 21), kClear) << "panel edge follows the outer wave";
  EXPECT_EQ(filled.at(36, 12), kClear) << "panel inset from the outline";
  EXPECT_EQ(filled.at(15, 8), kBlack);

  // Template images on a dark panel are white, with the same shape.
  const Bitmap white = draw({Glyph::plain, Badge::none, kWhiteGlyph});
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      auto b = plain.at(x, y), w = white.at(x, y);
      ASSERT_EQ(b[3], w[3]) << x << "," << y;
      // Colour means nothing at zero alpha. Everywhere else, half-covered edges included, undoing
      // the premultiplication must give back full white or black.
      if (w[3] > 0) {
        ASSERT_EQ(w[0], 255);
        ASSERT_EQ(b[0], 0);
      }
    }
  }

  // In the colour a tray asks for (Xfce's dark panel gives #eeeeec), the same
  // shape again; the badge keeps its own colour.
  const Bitmap tinted = draw({Glyph::plain, Badge::orange, Rgb{0xee, 0xee, 0xec}});
  EXPECT_EQ(tinted.at(15, 8), (Px{0xee, 0xee, 0xec, 255}));
  EXPECT_EQ(tinted.at(6, 34), (Px{0xee, 0xee, 0xec, 255}));
  EXPECT_EQ(tinted.at(35, 10), kOrange);
  EXPECT_EQ(tinted.at(0, 0), kClear);
}

TEST(TrayIcons, BadgePixels) {
  for (bool white : {false, true}) {
    for (auto [badge, colour] : {std::pair{Badge::red, kRed}, std::pair{Badge::orange, kOrange}}) {
      SCOPED_TRACE(white ? "white glyph" : "black glyph");
      const Bitmap b = draw({Glyph::plain, badge, white ? kWhiteGlyph : kBlackGlyph});
      const Px glyph = white ? kWhite : kBlack;
      EXPECT_EQ(b.at(35, 10), colour) << "badge centre";
      EXPECT_EQ(b.at(30, 10), colour) << "badge, 5 px left of centre";
      EXPECT_EQ(b.at(35, 15), colour) << "badge, 5 px below centre";
      // This pixel and the next lie between 7.5 and 10 px from the badge's centre, in the cleared
      // ring. Without a badge the outline is solid at both, as GlyphPixels checks.
      EXPECT_EQ(b.at(26, 8), kClear) << "top edge cut before the badge";
      EXPECT_EQ(b.at(39, 17), kClear) << "right edge cut above the badge";
      EXPECT_EQ(b.at(15, 8), glyph) << "top edge away from the badge";
      EXPECT_EQ(b.at(39, 24), glyph) << "right edge below the badge";
      EXPECT_EQ(b.at(6, 34), glyph) << "the dot";
    }
  }
}

TEST(TrayIcons, PngRoundTrip) {
  auto png = tray_image_png({Glyph::filled, Badge::none, kBlackGlyph});
  ASSERT_TRUE(png);
  const auto& bytes = png.value();
  ASSERT_GT(bytes.size(), 8u);
  // The eight bytes are the signature that opens a PNG file.
  EXPECT_EQ(std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  // Keeps the read position between callbacks, since cairo asks for the data piece by piece.
  struct Reader {
    const std::vector<uint8_t>* v;
    size_t off = 0;
  } r{&bytes};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* c, unsigned char* data, unsigned int len) {
        auto* rd = static_cast<Reader*>(c);
        // cairo needs exactly `len` bytes per call, so running short is reported as an error
        // rather than copied past the end.
        if (rd->off + len > rd->v->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, rd->v->data() + rd->off, len);
        rd->off += len;
        return CAIRO_STATUS_SUCCESS;
      },
      &r);
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(s), 44);
  EXPECT_EQ(cairo_image_surface_get_height(s), 44);
  // ARGB32 shows that the transparency survived the encoding.
  EXPECT_EQ(cairo_image_surface_get_format(s), CAIRO_FORMAT_ARGB32);
  cairo_surface_destroy(s);
}

}  // namespace
}  // namespace orbilune::tray
