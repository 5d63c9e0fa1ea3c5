#include <orbilune/tray/panel_colours.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace orbilune::tray {
namespace {

TEST(PanelColours, ContrastRatio) {
  EXPECT_DOUBLE_EQ(contrast_ratio(kBlackGlyph, kWhiteGlyph), 21.0);
  EXPECT_DOUBLE_EQ(contrast_ratio(kWhiteGlyph, kBlackGlyph), 21.0);
  EXPECT_DOUBLE_EQ(contrast_ratio(Rgb{0x33, 0x66, 0x99}, Rgb{0x33, 0x66, 0x99}), 1.0);
  // WCAG's own examples: #767676 is the lightest grey with 4.5:1 on white.
  EXPECT_NEAR(contrast_ratio(Rgb{0x76, 0x76, 0x76}, kWhiteGlyph), 4.54, 0.01);
  EXPECT_NEAR(contrast_ratio(Rgb{0x77, 0x77, 0x77}, kWhiteGlyph), 4.48, 0.01);
  EXPECT_NEAR(relative_luminance(Rgb{255, 0, 0}), 0.2126, 1e-9);
}

TEST(PanelColours, GlyphFollowsThePanel) {
  const Rgb xfce_dark_fg{0xee, 0xee, 0xec}, xfce_light_fg{0x2e, 0x34, 0x36};
  struct Case {
    const char* what;
    PanelLook look;
    std::optional<GlyphColours> want;
  };
  const std::vector<Case> cases = {
      {"nothing known yet", {}, std::nullopt},
      {"a dark tray's colour", {xfce_dark_fg, std::nullopt}, GlyphColours{xfce_dark_fg, true}},
      {"a light tray's colour", {xfce_light_fg, std::nullopt}, GlyphColours{xfce_light_fg, false}},
      // The tray knows its own colours best, whatever its pixels say.
      {"the tray's colour before the pixels", {xfce_dark_fg, Rgb{0x35, 0x35, 0x35}}, GlyphColours{xfce_dark_fg, true}},
      // Xfce's panel keeps its dark colours after it turned light.
      {"a stale tray colour", {xfce_dark_fg, Rgb{0xf6, 0xf5, 0xf4}}, GlyphColours{kBlackGlyph, false}},
      {"a tray colour that barely stands out", {Rgb{0x60, 0x60, 0x60}, kBlackGlyph}, GlyphColours{kWhiteGlyph, true}},
      {"a black panel", {std::nullopt, Rgb{0, 0, 0}}, GlyphColours{kWhiteGlyph, true}},
      {"a dark grey panel", {std::nullopt, Rgb{0x36, 0x36, 0x36}}, GlyphColours{kWhiteGlyph, true}},
      {"trayer's light grey", {std::nullopt, Rgb{0xda, 0xda, 0xd5}}, GlyphColours{kBlackGlyph, false}},
      {"a white panel", {std::nullopt, kWhiteGlyph}, GlyphColours{kBlackGlyph, false}},
      {"a saturated blue panel", {std::nullopt, Rgb{0x20, 0x40, 0xc0}}, GlyphColours{kWhiteGlyph, true}},
      {"a yellow panel", {std::nullopt, Rgb{0xff, 0xd0, 0x00}}, GlyphColours{kBlackGlyph, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(glyph_colours(c.look), c.want) << c.what;
}

TEST(PanelColours, BlackOrWhiteAlwaysStandsOut) {
  // Whatever single colour the panel has, the chosen glyph reaches 4.5:1.
  for (int v = 0; v < 256; v += 1) {
    for (Rgb bg : {Rgb{uint8_t(v), uint8_t(v), uint8_t(v)}, Rgb{uint8_t(v), 0, 0}, Rgb{0, uint8_t(v), 0},
                   Rgb{0, 0, uint8_t(v)}, Rgb{uint8_t(v), uint8_t(v), 0}, Rgb{uint8_t(255 - v), uint8_t(v), 128}}) {
      auto c = glyph_colours({std::nullopt, bg});
      ASSERT_TRUE(c);
      ASSERT_GE(contrast_ratio(c->glyph, bg), 4.5) << colour_text(bg);
    }
  }
}

TEST(PanelColours, ImagesForThePanel) {
  const GlyphColours dark_tray{Rgb{0xee, 0xee, 0xec}, true}, light_panel{kBlackGlyph, false};
  const TrayImage idle{Glyph::plain, Badge::none, kBlackGlyph};
  const TrayImage request{Glyph::plain, Badge::orange, kBlackGlyph};
  const TrayImage error_white{Glyph::plain, Badge::red, kWhiteGlyph};
  EXPECT_EQ(for_panel(idle, true, dark_tray), (TrayImage{Glyph::plain, Badge::none, Rgb{0xee, 0xee, 0xec}}));
  EXPECT_EQ(for_panel(request, false, dark_tray), (TrayImage{Glyph::plain, Badge::orange, kWhiteGlyph}));
  EXPECT_EQ(for_panel(error_white, false, light_panel), (TrayImage{Glyph::plain, Badge::red, kBlackGlyph}));
  EXPECT_EQ(for_panel(TrayImage{Glyph::filled, Badge::none, kWhiteGlyph}, true, light_panel),
            (TrayImage{Glyph::filled, Badge::none, kBlackGlyph}));
}

// A window of w x h pixels (RGB, `pad` spare bytes a row) in the panel's
// colour, with glyph pixels where `glyph` says.
struct Window {
  int w, h, stride;
  std::vector<uint8_t> px;
  Window(int w_, int h_, Rgb panel, int pad = 0) : w(w_), h(h_), stride(w_ * 3 + pad), px(size_t(stride) * h_) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) set(x, y, panel);
  }
  void set(int x, int y, Rgb c) {
    uint8_t* p = &px[size_t(y) * stride + size_t(x) * 3];
    p[0] = c.r, p[1] = c.g, p[2] = c.b;
  }
  std::optional<Rgb> behind() const { return colour_behind(px.data(), w, h, stride, 3); }
};

TEST(PanelColours, ColourBehindTheIcon) {
  const Rgb panel{0x10, 0x10, 0x10};
  // trayer gives the icon 16 x 22: the 22 px image overflows at the sides, so
  // the glyph runs through the side columns, never the top and bottom rows.
  Window narrow(16, 22, panel, 5);
  for (int y = 4; y < 19; ++y) narrow.set(0, y, kWhiteGlyph), narrow.set(15, y, kWhiteGlyph);
  EXPECT_EQ(narrow.behind(), panel);
  // On a side panel the other way round.
  Window wide(22, 16, panel);
  for (int x = 4; x < 19; ++x) wide.set(x, 0, kWhiteGlyph), wide.set(x, 15, kWhiteGlyph);
  EXPECT_EQ(wide.behind(), panel);
  // Square: all four edges; a few smoothed glyph pixels do not tip it.
  Window square(24, 24, panel);
  for (int y = 2; y < 9; ++y) square.set(23, y, kWhiteGlyph);
  square.set(0, 12, Rgb{0x80, 0x80, 0x80});
  EXPECT_EQ(square.behind(), panel);
  // A gradient: the middle of it.
  Window gradient(24, 24, kBlackGlyph);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 24; ++x) gradient.set(x, y, Rgb{uint8_t(y * 10), uint8_t(y * 10), uint8_t(y * 10)});
  auto mid = gradient.behind();
  ASSERT_TRUE(mid);
  EXPECT_GT(mid->r, 60);
  EXPECT_LT(mid->r, 180);
  // Four channels (RGBA) read as well.
  std::vector<uint8_t> rgba(4 * 4 * 4, 0xff);
  EXPECT_EQ(colour_behind(rgba.data(), 4, 4, 16, 4), kWhiteGlyph);
  EXPECT_EQ(colour_behind(nullptr, 4, 4, 16, 4), std::nullopt);
  EXPECT_EQ(colour_behind(rgba.data(), 0, 4, 16, 4), std::nullopt);
  EXPECT_EQ(colour_behind(rgba.data(), 4, 4, 8, 4), std::nullopt) << "a row shorter than its pixels";
  Window one(1, 1, panel);
  EXPECT_EQ(one.behind(), panel);
}

TEST(PanelColours, TrayColoursProperty) {
  // As xfce4-panel sets it on a dark panel.
  const std::vector<unsigned long> xfce = {61166, 61166, 60652, 61166, 61166, 60652,
                                           61166, 61166, 60652, 61166, 61166, 60652};
  EXPECT_EQ(tray_foreground(xfce), (Rgb{0xee, 0xee, 0xec}));
  EXPECT_EQ(tray_foreground({0, 0xFFFF, 0x8000}), (Rgb{0, 255, 128}));
  EXPECT_EQ(tray_foreground({}), std::nullopt);
  EXPECT_EQ(tray_foreground({0xFFFF, 0xFFFF}), std::nullopt);
  EXPECT_EQ(tray_foreground({0x10000, 0, 0}), std::nullopt);
  EXPECT_EQ(colour_text(Rgb{0xee, 0x0a, 0xff}), "#ee0aff");
}

TEST(PanelColours, WholePanelColour) {
  // A dark panel strip with white clock text and a light launcher icon on it.
  const Rgb panel{0x2b, 0x2b, 0x2b};
  Window strip(200, 26, panel);
  for (int y = 6; y < 20; ++y)
    for (int x = 150; x < 196; ++x)
      if ((x + y) % 3) strip.set(x, y, kWhiteGlyph);
  for (int y = 3; y < 23; ++y)
    for (int x = 3; x < 23; ++x) strip.set(x, y, Rgb{0xe0, 0xe0, 0xe0});
  EXPECT_EQ(panel_colour(strip.px.data(), strip.w, strip.h, strip.stride, 3), panel);
  std::vector<uint8_t> rgba(4 * 2 * 4, 0xff);
  EXPECT_EQ(panel_colour(rgba.data(), 4, 2, 16, 4), kWhiteGlyph);
  EXPECT_EQ(panel_colour(nullptr, 4, 2, 16, 4), std::nullopt);
  EXPECT_EQ(panel_colour(rgba.data(), 4, 0, 16, 4), std::nullopt);
  EXPECT_EQ(panel_colour(rgba.data(), 4, 2, 8, 4), std::nullopt) << "a row shorter than its pixels";
}

}  // namespace
}  // namespace orbilune::tray
