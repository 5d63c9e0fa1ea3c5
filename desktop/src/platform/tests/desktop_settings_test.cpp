// The desktop's dark preference, read without a display.
#include <orbilune/platform/desktop_settings.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace orbilune::platform {
namespace {

TEST(DesktopSettings, OnlyPreferDarkIsDark) {
  EXPECT_TRUE(color_scheme_is_dark("prefer-dark"));
  for (const char* other : {"default", "prefer-light", "", "dark"}) EXPECT_FALSE(color_scheme_is_dark(other)) << other;
  EXPECT_FALSE(prefers_dark(nullptr));
}

TEST(DesktopSettings, WithoutTheSchemaIsFalseNotAnAbort) {
  // An empty schema directory: the desktop schema cannot be found.
  const auto dir = std::filesystem::path(::testing::TempDir()) / "orbilune-no-schemas";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(setenv("GSETTINGS_SCHEMA_DIR", dir.c_str(), 1), 0);
  ASSERT_EQ(setenv("XDG_DATA_DIRS", dir.c_str(), 1), 0);
  EXPECT_EQ(desktop_interface_settings(), nullptr);
  EXPECT_FALSE(read_system_dark());
}

}  // namespace
}  // namespace orbilune::platform
