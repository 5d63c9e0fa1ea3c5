#include <orbilune/windows/autostart.hpp>

#include <orbilune_base/log.hpp>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace orbilune::windows {
namespace {

namespace fs = std::filesystem;

class MapEnv final : public EnvReader {
 public:
  explicit MapEnv(std::map<std::string, std::string> m) : m_(std::move(m)) {}
  std::optional<std::string> get(std::string_view name) const override {
    auto it = m_.find(std::string(name));
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> m_;
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "orbilune-autostart-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Autostart, ExecQuoting) {
  struct Case {
    const char* arg;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/orbilune", R"("/usr/bin/orbilune")"},
      {"/opt/My App/orbilune", R"("/opt/My App/orbilune")"},
      {"/a$HOME/b", R"("/a\\$HOME/b")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a`b`", R"("/a\\`b\\`")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/x", R"("/100%%/x")"},
      {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    auto got = desktop_exec_arg(c.arg);
    ASSERT_TRUE(got) << c.arg;
    EXPECT_EQ(got.value(), c.want) << c.arg;
  }
  for (const char* bad : {"/a\nb", "/a\tb", "/a\x7f", "/bad\xff", "/trunc\xc3"}) {
    EXPECT_FALSE(desktop_exec_arg(bad)) << bad;
  }
  EXPECT_FALSE(autostart_entry("relative/orbilune"));
}

TEST(Autostart, FileLocation) {
  EXPECT_EQ(autostart_file(MapEnv({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}})).value(),
            fs::path("/cfg/autostart/orbilune.desktop"));
  EXPECT_EQ(autostart_file(MapEnv({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}})).value(),
            fs::path("/home/u/.config/autostart/orbilune.desktop"));
  EXPECT_EQ(autostart_file(MapEnv(std::map<std::string, std::string>{{"HOME", "/home/u"}})).value(), fs::path("/home/u/.config/autostart/orbilune.desktop"));
  EXPECT_FALSE(autostart_file(MapEnv(std::map<std::string, std::string>{})));
}

// The entry for a program at an awkward path, read and launched by GLib the way
// a desktop session does at login, starts exactly that program. (GLib looks the
// program up before it turns %% back into %, so % is covered by the table only.)
TEST(Autostart, AwkwardPathStartsTheSameProgram) {
  TempDir tmp;
  fs::path dir = tmp.path / "my \"apps\" $HOME `x` back\\slash 'q'";
  fs::create_directories(dir);
  fs::path prog = dir / "orbi lune";
  {
    std::ofstream f(prog);
    f << "#!/bin/sh\nprintf '%s' \"$0\" > \"$ORBILUNE_TEST_MARKER.tmp\" && mv \"$ORBILUNE_TEST_MARKER.tmp\" "
         "\"$ORBILUNE_TEST_MARKER\"\n";
  }
  fs::permissions(prog, fs::perms::owner_all);
  fs::path marker = tmp.path / "marker";
  ::setenv("ORBILUNE_TEST_MARKER", marker.c_str(), 1);

  fs::path file = tmp.path / "config" / "autostart" / "orbilune.desktop";
  AutostartFile service(file, prog);
  EXPECT_FALSE(service.is_enabled().value());
  ASSERT_TRUE(service.enable());
  EXPECT_TRUE(service.is_enabled().value());
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  GError* err = nullptr;
  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, &err)) << (err ? err->message : "");
  gchar* type = g_key_file_get_string(kf, "Desktop Entry", "Type", nullptr);
  EXPECT_STREQ(type, "Application");
  g_free(type);
  GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(kf);
  g_key_file_unref(kf);
  ASSERT_NE(info, nullptr) << slurp(file);
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err)) << (err ? err->message : "");
  g_object_unref(info);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slurp(marker), prog.string());

  ASSERT_TRUE(service.disable());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(service.disable());  // already off
}

class FakeService final : public LaunchAtLogin {
 public:
  Result<bool> state = false;
  bool fail_change = false;
  std::vector<std::string> calls;
  Result<bool> is_enabled() override { return state; }
  Result<Unit> enable() override { return change("enable"); }
  Result<Unit> disable() override { return change("disable"); }

 private:
  Result<Unit> change(const char* what) {
    calls.push_back(what);
    if (fail_change) return orbilune_base::unexpected(std::string("denied"));
    return Unit{};
  }
};

TEST(Autostart, ChangesOnlyWhatDiffers) {
  struct Case {
    const char* name;
    Result<bool> state;
    bool on;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"on while off", false, true, {"enable"}},
      {"on while on", true, true, {}},
      {"off while on", true, false, {"disable"}},
      {"off while off", false, false, {}},
      {"on after a failed query", orbilune_base::unexpected(std::string("gone")), true, {"enable"}},
      {"off after a failed query", orbilune_base::unexpected(std::string("gone")), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService s;
    s.state = c.state;
    set_launch_at_login(s, c.on);
    EXPECT_EQ(s.calls, c.want);
  }

  orbilune_log::CaptureSink logs;
  FakeService s;
  s.fail_change = true;
  set_launch_at_login(s, true);
  EXPECT_EQ(logs.texts("orbilune"), std::vector<std::string>{"autostart: denied"});
}

TEST(Autostart, UnsafeProgramPathIsRefusedWithTheWarning) {
  TempDir tmp;
  fs::path file = tmp.path / "autostart" / "orbilune.desktop";
  AutostartFile service(file, "/opt/evil\nExec=/bin/rm");
  orbilune_log::CaptureSink logs;
  set_launch_at_login(service, true);
  EXPECT_FALSE(fs::exists(file));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARN orbilune: autostart: program path holds a control character");
}

}  // namespace
}  // namespace orbilune::windows
