/*
 * Checks starting at login from end to end: quoting the program path, finding the entry file,
 * reading and writing it, and choosing which program it names. Tables cover the pure functions,
 * while AutostartFile runs on real files in a temporary folder and one entry is really launched
 * through GLib. set_launch_at_login is tested both on those files and on a fake service that
 * records its calls. As it returns nothing to the tests, its failures are checked through captured
 * log lines.
 */
#include <orbilune/windows/autostart.hpp>

#include <orbilune_base/log.hpp>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace orbilune::windows {
namespace {

namespace fs = std::filesystem;

// Answers from a fixed map, so the results do not depend on the environment the tests run in. A
// name not in the map reads as unset, which differs from set but empty.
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
    // mkdtemp overwrites the six X's in place, so it needs a writable string of its own.
    std::string t = (fs::temp_directory_path() / "orbilune-autostart-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened reads as an empty string, so a comparison with expected text then
// fails.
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
  // Two layers of escaping are expected. For /a$HOME/b the file holds two backslashes before the
  // dollar: reading the key file leaves one, and undoing the Exec quotes removes that. A single
  // backslash in the path therefore becomes four. A percent sign is doubled because Exec uses it
  // for field codes.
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
  // Control characters, DEL included, and broken UTF-8 are refused, not escaped: \xff never occurs
  // in UTF-8, and \xc3 lacks its second byte.
  for (const char* bad : {"/a\nb", "/a\tb", "/a\x7f", "/bad\xff", "/trunc\xc3"}) {
    EXPECT_FALSE(desktop_exec_arg(bad)) << bad;
  }
  EXPECT_FALSE(autostart_entry("relative/orbilune"));
}

TEST(Autostart, FileLocation) {
  EXPECT_EQ(autostart_file(MapEnv({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}})).value(),
            fs::path("/cfg/autostart/orbilune.desktop"));
  // A relative XDG_CONFIG_HOME is ignored as if unset, and the folder under HOME is used.
  EXPECT_EQ(autostart_file(MapEnv({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}})).value(),
            fs::path("/home/u/.config/autostart/orbilune.desktop"));
  EXPECT_EQ(autostart_file(MapEnv(std::map<std::string, std::string>{{"HOME", "/home/u"}})).value(), fs::path("/home/u/.config/autostart/orbilune.desktop"));
  // With neither variable there is no place for the file, which is an error and not a guess.
  EXPECT_FALSE(autostart_file(MapEnv(std::map<std::string, std::string>{})));
}

// The entry for a program at an awkward path, read and launched by GLib the way
// a desktop session does at login, starts exactly that program. (GLib looks the
// program up before it turns %% back into %, so % is covered by the table only.)
TEST(Autostart, AwkwardPathStartsTheSameProgram) {
  TempDir tmp;
  // One folder name holds spaces, both kinds of quote, a dollar, backticks and a backslash, so a
  // slip in any one escape breaks the launch.
  fs::path dir = tmp.path / "my \"apps\" $HOME `x` back\\slash 'q'";
  fs::create_directories(dir);
  fs::path prog = dir / "orbi lune";
  {
    std::ofstream f(prog);
    // The script writes the path it was started by, then renames the result into place. The wait
    // below watches for the final name, so it cannot read a half-written marker.
    f << "#!/bin/sh\nprintf '%s' \"$0\" > \"$ORBILUNE_TEST_MARKER.tmp\" && mv \"$ORBILUNE_TEST_MARKER.tmp\" "
         "\"$ORBILUNE_TEST_MARKER\"\n";
  }
  fs::permissions(prog, fs::perms::owner_all);
  // The launched script inherits this path through the environment, so the variable must be set
  // before the launch.
  fs::path marker = tmp.path / "marker";
  ::setenv("ORBILUNE_TEST_MARKER", marker.c_str(), 1);

  // Neither parent folder exists yet, so enable() has to create them. Until then the missing file
  // reads as off, not as an error.
  fs::path file = tmp.path / "config" / "autostart" / "orbilune.desktop";
  AutostartFile service(file, prog);
  EXPECT_FALSE(service.is_enabled().value());
  ASSERT_TRUE(service.enable());
  EXPECT_TRUE(service.is_enabled().value());
  // No temporary neighbour of the entry may be left after a successful write.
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

  // The launch returns without waiting for the script, so the marker is polled for up to ten
  // seconds. If it never comes, the comparison below fails on an empty string.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slurp(marker), prog.string());

  ASSERT_TRUE(service.disable());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(service.disable());  // already off
}

TEST(Autostart, EntryTheSessionWouldSkipIsNotEnabled) {
  struct Case {
    const char* name;
    const char* text;
    bool starts;
  };
  // Only keys in the [Desktop Entry] group count, and without that group nothing starts. A missing
  // enabled key means on, and of two equal keys the last wins. A missing Exec does not matter to
  // this check, as the case with two Hidden lines shows.
  const std::vector<Case> cases = {
      {"ours", "[Desktop Entry]\nType=Application\nExec=\"/usr/bin/orbilune\"\nX-GNOME-Autostart-enabled=true\n", true},
      {"no enabled key", "[Desktop Entry]\nExec=x\n", true},
      {"hidden", "[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"hidden with spaces and CRLF", "[Desktop Entry]\r\nExec=x\r\nHidden = true \r\n", false},
      {"not hidden", "[Desktop Entry]\nExec=x\nHidden=false\n", true},
      {"switched off", "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"switched off, last line", "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false", false},
      {"the later value holds", "[Desktop Entry]\nHidden=true\nHidden=false\n", true},
      {"keys of another group", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
      {"commented out", "[Desktop Entry]\nExec=x\n# Hidden=true\n", true},
      {"no entry group", "Exec=x\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_starts_at_login(c.text), c.starts) << c.name;
}

// A user (or the desktop's own startup settings) switched the entry off
// without removing it: it reads as off, and switching on writes ours afresh.
TEST(Autostart, DisabledEntryIsReplacedWhenSwitchedOn) {
  TempDir tmp;
  const fs::path file = autostart_file(MapEnv({{"XDG_CONFIG_HOME", tmp.path.string()}})).value();
  // The test writes the entry itself before the service does, and a stream does not create
  // folders.
  fs::create_directories(file.parent_path());
  AutostartFile service(file, "/opt/orbilune/orbilune");
  const std::string fresh = autostart_entry("/opt/orbilune/orbilune").value();
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    SCOPED_TRACE(off);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next query. It also replaces the entry written in the round before.
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=\"/old/orbilune\"\n" << off << "\n";
    EXPECT_FALSE(service.is_enabled().value());
    set_launch_at_login(service, false);  // nothing to switch off
    EXPECT_NE(slurp(file), fresh);
    set_launch_at_login(service, true);
    EXPECT_EQ(slurp(file), fresh);
    EXPECT_TRUE(service.is_enabled().value());
  }
  fs::permissions(file, fs::perms::none);
  if (::access(file.c_str(), R_OK) != 0) {  // root reads it anyway
    // This tests the result itself, not its value: a file that exists but cannot be read is an
    // error, unlike a missing one, which is off.
    EXPECT_FALSE(service.is_enabled());
  }
}

TEST(Autostart, SwitchesFromSeveralThreadsNeverClash) {
  // Two pages' commands may switch it at the same moment.
  TempDir tmp;
  const fs::path file = autostart_file(MapEnv({{"XDG_CONFIG_HOME", tmp.path.string()}})).value();
  // All threads share this one service, so 4 threads with 300 rounds make 2400 switches on the
  // same file.
  AutostartFile service(file, "/opt/orbilune/orbilune");
  orbilune_log::CaptureSink logs;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        set_launch_at_login(service, true);
        set_launch_at_login(service, false);
      }
    });
  }
  for (auto& th : threads) th.join();
  // A failed switch shows only as a log line, so an empty list means that none failed.
  EXPECT_EQ(logs.texts("orbilune"), std::vector<std::string>{});
  // The threads finish in no fixed order; one more switch on gives a known state, and the whole
  // entry is compared to rule out mixed writes.
  set_launch_at_login(service, true);
  EXPECT_EQ(slurp(file), autostart_entry("/opt/orbilune/orbilune").value());
  EXPECT_FALSE(fs::exists(fs::path(file.string() + ".tmp")));
}

TEST(Autostart, StartPathFromArgv0) {
  TempDir tmp;
  const fs::path bin = tmp.path / "bin";
  const fs::path other = tmp.path / "other";
  fs::create_directories(bin);
  fs::create_directories(other);
  std::ofstream(bin / "orbilune") << "#!/bin/sh\n";
  fs::permissions(bin / "orbilune", fs::perms::owner_all);
  std::ofstream(other / "orbilune") << "not a program\n";  // not executable: skipped
  fs::create_directories(other / "dir" / "orbilune");     // a folder: skipped
  // Both decoys come before the real program, so the search must pass the folder and then the
  // plain file to reach bin.
  const std::string path_var = (other / "dir").string() + ":" + other.string() + ":" + bin.string();
  struct Case {
    std::string argv0;
    fs::path cwd;
    std::optional<std::string> path;
    std::optional<fs::path> want;
  };
  // A name with a slash is not searched for: it is joined to the working directory and tidied, so
  // ./build/../orbilune in /home/u/src gives /home/u/src/orbilune. In "other::bin" the relative
  // entries also start from the working directory. An empty name or a relative working directory
  // gives none.
  const std::vector<Case> cases = {
      {"/usr/lib/orbilune/orbilune", "/home/u", path_var, fs::path("/usr/lib/orbilune/orbilune")},
      {"./build/../orbilune", "/home/u/src", path_var, fs::path("/home/u/src/orbilune")},
      {"bin/orbilune", tmp.path, std::nullopt, bin / "orbilune"},
      {"orbilune", "/", path_var, bin / "orbilune"},
      {"orbilune", tmp.path, "other::bin", bin / "orbilune"},
      {"orbilune", bin, "/nowhere:", bin / "orbilune"},  // the empty entry is the working directory
      {"orbilune", "/", std::nullopt, std::nullopt},
      {"orbilune", "/", "/nowhere", std::nullopt},
      {"", "/", path_var, std::nullopt},
      {"orbilune", "relative", path_var, std::nullopt},
  };
  for (const auto& c : cases) {
    // An unset search path stays distinct from an empty one. The view points into the case, which
    // outlives the call.
    std::optional<std::string_view> pv;
    if (c.path) pv = *c.path;
    EXPECT_EQ(resolve_start_path(c.argv0, c.cwd, pv), c.want) << c.argv0 << " in " << c.cwd;
  }
}

TEST(Autostart, ProgramReplacedWhileRunningNamesTheInstalledFile) {
  TempDir tmp;
  const fs::path installed = tmp.path / "orbilune";
  std::ofstream(installed) << "#!/bin/sh\n";
  // Linux adds this suffix to the running program's link once its file has been removed or
  // replaced.
  const fs::path deleted = installed.string() + " (deleted)";
  const Result<fs::path> gone = orbilune_base::unexpected(std::string("No such file or directory"));
  struct Case {
    const char* name;
    Result<fs::path> running;
    std::optional<fs::path> started;
    std::optional<fs::path> want;  // none: an error
  };
  // The running path wins unless it is unreadable or marked deleted. Then the start path is used,
  // but only if it is known, unmarked and still there; otherwise the answer is an error, so that
  // no entry names a missing program.
  const std::vector<Case> cases = {
      {"running file", fs::path("/usr/bin/orbilune"), installed, fs::path("/usr/bin/orbilune")},
      {"replaced", deleted, installed, installed},
      {"unreadable link", gone, installed, installed},
      {"replaced, start unknown", deleted, std::nullopt, std::nullopt},
      {"replaced, start path gone too", deleted, tmp.path / "missing", std::nullopt},
      {"replaced, start path marked deleted", deleted, deleted, std::nullopt},
      {"nothing known", gone, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = choose_program(c.running, c.started);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got.value(), *c.want);
    } else {
      ASSERT_FALSE(got) << got.value();
      // rfind with position 0 can match only at the start, so this checks the prefix and leaves
      // the rest of the message free.
      EXPECT_EQ(got.error().rfind("cannot find this program: ", 0), 0u) << got.error();
    }
  }
}

// Records the changes asked for without carrying them out: state stays as the test set it, and may
// also hold an error to stand for a failed query.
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
    // Recorded before the failure, so a refused attempt is listed too.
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
  // When the query fails the state is unknown: switching on still tries enable, while switching
  // off leaves things alone.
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
  // The error ends as one log line with the autostart prefix; it does not reach the caller.
  EXPECT_EQ(logs.texts("orbilune"), std::vector<std::string>{"autostart: denied"});
}

TEST(Autostart, UnsafeProgramPathIsRefusedWithTheWarning) {
  TempDir tmp;
  fs::path file = tmp.path / "autostart" / "orbilune.desktop";
  // Written out as it stands, the newline would end the Exec value and add a second Exec line
  // naming another program. The constructor takes the path; the refusal comes when the entry is
  // switched on.
  AutostartFile service(file, "/opt/evil\nExec=/bin/rm");
  orbilune_log::CaptureSink logs;
  set_launch_at_login(service, true);
  // The refusal must come before anything is written, so no file may exist.
  EXPECT_FALSE(fs::exists(file));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  // lines() includes the level and the logger's name, so this also pins the message as a warning.
  EXPECT_EQ(lines[0], "WARN orbilune: autostart: program path holds a control character");
}

}  // namespace
}  // namespace orbilune::windows
