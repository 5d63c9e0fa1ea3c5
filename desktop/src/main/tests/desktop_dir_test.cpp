// The desktop folder that screenshots go to, as the user's desktop names it.
#include <orbilune/main/system.hpp>

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace orbilune {
namespace {

namespace fs = std::filesystem;

// GLib reads HOME and XDG_CONFIG_HOME once per process, so this binary of its
// own sets them before anything asks; the rows change only user-dirs.dirs.
TEST(DesktopDir, FollowsTheXdgDesktopDirectory) {
  char tmpl[] = "/tmp/orbilune-desktop-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const fs::path home = root / "home";
  const fs::path config = root / "config";
  fs::create_directories(home);
  fs::create_directories(config);
  ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.c_str(), 1), 0);

  struct Row {
    const char* name;
    std::optional<std::string> user_dirs;
    fs::path want;
  };
  const Row rows[] = {
      {"no user-dirs.dirs", std::nullopt, home / "Desktop"},
      // First among those with a file: GLib's reload keeps a folder that a later file leaves out.
      {"no desktop line", "XDG_MUSIC_DIR=\"$HOME/Musik\"\n", home / "Desktop"},
      {"localised", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home / "Schreibtisch"},
      {"among others, with comments",
       "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/T\xc3\xa9l\xc3\xa9" "chargements\"\n"
       "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n",
       home / "Bureau"},
      {"absolute", "XDG_DESKTOP_DIR=\"" + (root / "shared desk").string() + "\"\n", root / "shared desk"},
  };
  for (const Row& row : rows) {
    const fs::path file = config / "user-dirs.dirs";
    fs::remove(file);
    if (row.user_dirs) std::ofstream(file) << *row.user_dirs;
    g_reload_user_special_dirs_cache();
    EXPECT_EQ(user_desktop_dir(), std::optional<fs::path>(row.want)) << row.name;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace orbilune
