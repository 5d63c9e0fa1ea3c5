/*
 * Checks the rectangle arithmetic around the tray icon with fixed inputs and exact expected
 * results. The table-driven tests stream the case name into the failure message, so a broken row
 * can be found at once. The tests share no state, so their order does not matter.
 */
#include <orbilune/tray/rect.hpp>

#include <gtest/gtest.h>

namespace orbilune::tray {
namespace {

TEST(TrayRect, ABoxWithoutItsSizeNeverStandsInForTheIcon) {
  const ScreenRect icon{1263, 1, 16, 22}, earlier{1255, 1, 24, 22}, unsized{1263, 1, 1, 1}, none{};
  struct Case {
    const char* name;
    std::optional<ScreenRect> reported, last_good, want;
  };
  const Case cases[] = {
      {"sized", icon, earlier, icon},
      {"sized, first time", icon, std::nullopt, icon},
      {"1 x 1 before the tray sized it", unsized, earlier, earlier},
      {"1 x 1 and nothing better", unsized, std::nullopt, std::nullopt},
      {"empty", none, std::nullopt, std::nullopt},
      {"one pixel high", ScreenRect{0, 0, 16, 1}, std::nullopt, std::nullopt},
      {"not embedded", std::nullopt, earlier, earlier},
      {"not embedded, nothing known", std::nullopt, std::nullopt, std::nullopt},
  };
  // A side of one pixel is enough to reject a report, as the 16 x 1 row shows; the last good
  // rectangle then stands in, or nothing.
  for (const auto& c : cases) EXPECT_EQ(usable_rect(c.reported, c.last_good), c.want) << c.name;
}

TEST(TrayRect, ThePanelsTrayEnd) {
  struct Case {
    const char* name;
    ScreenRect panel, want;
  };
  const Case cases[] = {
      {"bottom panel: its right end", {0, 768, 1280, 32}, {1248, 768, 32, 32}},
      {"top panel", {0, 0, 1280, 24}, {1256, 0, 24, 24}},
      {"left panel: its foot", {0, 0, 48, 800}, {0, 752, 48, 48}},
      {"a square", {10, 10, 30, 30}, {10, 10, 30, 30}},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_end(c.panel), c.want) << c.name;
}

TEST(TrayRect, ClearOfThePanelsTooltips) {
  struct Case {
    const char* name;
    ScreenRect at, panel, want;
  };
  // The result grows 56 past both panel edges across its thickness: 768 - 56 = 712, and 32 + 2 *
  // 56 = 144. The other axis keeps the input's extent.
  const Case cases[] = {
      {"a click point on a bottom panel", {1099, 777, 2, 2}, {0, 768, 1280, 32}, {1099, 712, 2, 144}},
      {"the tray end of a top panel", {1256, 0, 24, 24}, {0, 0, 1280, 24}, {1256, -56, 24, 136}},
      {"a left panel", {0, 752, 48, 48}, {0, 0, 48, 800}, {-56, 752, 160, 48}},
  };
  for (const auto& c : cases) EXPECT_EQ(clear_of_panel_tooltips(c.at, c.panel, kPlasmaTooltipRoom), c.want) << c.name;
}

TEST(TrayRect, PixelsToPoints) {
  EXPECT_EQ(to_points({0, 1536, 2560, 64}, 2), (ScreenRect{0, 768, 1280, 32}));
  // Edges round outward: left 1.5 becomes 1 and right 6.5 becomes 7, hence width 6.
  EXPECT_EQ(to_points({3, 5, 10, 10}, 2), (ScreenRect{1, 2, 6, 6}));
  EXPECT_EQ(to_points({3, 5, 10, 10}, 1), (ScreenRect{3, 5, 10, 10}));
  // A scale of 0 counts as 1.
  EXPECT_EQ(to_points({3, 5, 10, 10}, 0), (ScreenRect{3, 5, 10, 10}));
}

}  // namespace
}  // namespace orbilune::tray
