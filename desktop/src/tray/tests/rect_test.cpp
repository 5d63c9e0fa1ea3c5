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
  for (const auto& c : cases) EXPECT_EQ(usable_rect(c.reported, c.last_good), c.want) << c.name;
}

}  // namespace
}  // namespace orbilune::tray
