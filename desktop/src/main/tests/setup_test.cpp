// The set-up's order and the environment's switches, over recording fakes.
#include <orbilune/app/error_catalogue.hpp>
#include <orbilune/app/snapshot.hpp>
#include <orbilune/app/testing/fakes.hpp>
#include <orbilune/main/setup.hpp>
#include <orbilune_base/log.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orbilune {
namespace {

using orbilune::testing::Transcript;

// A name missing from the map is unset, while a name mapped to "" is set and empty. The switch
// rows below depend on that difference: an empty ORBILUNE_SHOW still calls show_on_start, a
// missing one does not.
class MapEnv final : public EnvReader {
 public:
  explicit MapEnv(std::map<std::string, std::string> v = {}) : v_(std::move(v)) {}
  std::optional<std::string> get(std::string_view name) const override {
    auto it = v_.find(std::string(name));
    if (it == v_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> v_;
};

// Stands in for the computer while setup_app runs. Each override writes its own name to calls
// before it returns or fails, so calls holds the exact order of the steps and its last entry is
// the step that failed. The flags at the top choose which steps fail and must be set before
// setup_app is called.
class RecordingOps final : public SetupOps {
 public:
  std::vector<std::string> calls;
  bool node_ok = true;
  bool tray_ok = true;
  bool popover_ok = true;
  bool app_dir_ok = true;
  bool discovery = true;  // whether the started node's DNS-SD runs
  Settings settings_on_disk;
  std::optional<std::string> computer_name = "Desk";
  // The description handed to start_node, empty when the node was never asked to start, as in demo
  // mode.
  std::optional<orbilune_core::LocalDevice> device;
  std::optional<std::filesystem::path> created;
  std::string shown;  // show_on_start's value
  std::string demo;   // start_demo's value
  // Owned here, while setup_app gets only a reference, so a test can read the state after set-up
  // has returned. Null until register_shared has run, which means it stays null when the data
  // folder cannot be found.
  std::unique_ptr<Shared> shared;
  std::shared_ptr<Transcript> t = std::make_shared<Transcript>();

  void make_accessory() override { calls.push_back("make_accessory"); }
  SetupResult<std::filesystem::path> app_data_dir() override {
    calls.push_back("app_data_dir");
    // The bare reason; setup_app puts "app data dir: " before it, as FailuresThatEndTheProgram
    // checks.
    if (!app_dir_ok) return orbilune_base::unexpected(std::string("no home"));
    return std::filesystem::path("/data/app.orbilune.desktop");
  }
  // Only notes the path and makes nothing on disk, so the rows can name folders such as /data that
  // the tester may not write to.
  void create_data_dir(const std::filesystem::path& dir) override {
    calls.push_back("create_data_dir");
    created = dir;
  }
  Settings load_settings(const std::filesystem::path&) override {
    calls.push_back("load_settings");
    return settings_on_disk;
  }
  std::optional<std::string> system_computer_name() override {
    calls.push_back("system_computer_name");
    return computer_name;
  }
  std::string local_ipv4() override {
    calls.push_back("local_ipv4");
    return "192.168.1.20";
  }
  std::string dev_os() override {
    calls.push_back("dev_os");
    return "mac";
  }
  std::optional<std::string> hardware_model() override {
    calls.push_back("hardware_model");
    return std::nullopt;
  }
  std::shared_ptr<orbilune_core::identity::SecretStore> make_key_store() override {
    calls.push_back("make_key_store");
    return nullptr;
  }
  SetupResult<StartedNode> start_node(orbilune_core::LocalDevice d, const orbilune_core::NodeConfig&,
                                      std::shared_ptr<orbilune_core::identity::SecretStore>) override {
    calls.push_back("start_node");
    // Kept before the failure check, so the description can be read even when the start is made to
    // fail.
    device = d;
    if (!node_ok) return orbilune_base::unexpected(std::string("Address already in use"));
    // The sending end goes away when this returns. No event is needed, since spawn_event_thread
    // below only records that it was called.
    auto [tx, rx] = orbilune_core::unbounded_channel<orbilune_core::types::Event>();
    (void)tx;
    return StartedNode{std::make_shared<orbilune::testing::FakeNode>(t, "abcdefgh2345", 47000), std::move(rx),
                       discovery};
  }
  std::vector<std::string> audio_codecs() override {
    calls.push_back("audio_codecs");
    return {"opus", "aac"};
  }
  bool system_dark() override {
    calls.push_back("system_dark");
    return true;
  }
  std::shared_ptr<AudioCmdSender> spawn_audio_worker() override {
    calls.push_back("spawn_audio_worker");
    return std::make_shared<orbilune::testing::FakeAudio>(t);
  }
  std::shared_ptr<ScreenCmdSender> spawn_screen_worker() override {
    calls.push_back("spawn_screen_worker");
    return std::make_shared<orbilune::testing::FakeScreen>(t);
  }
  // Completes the init with the parts that setup_app leaves to its ops. The environment put in
  // here is empty and is not the one given to setup_app, so a switch under test can act only
  // through setup_app itself.
  Shared& register_shared(SharedInit init) override {
    calls.push_back("register_shared");
    orbilune::testing::ShellFakes(t).install(init);
    init.env = std::make_shared<MapEnv>();
    init.clock = std::make_shared<SystemClock>();
    shared = std::make_unique<Shared>(std::move(init));
    return *shared;
  }
  void refresh_recents(Shared&) override { calls.push_back("refresh_recents"); }
  void build_app_menu(Shared&) override { calls.push_back("build_app_menu"); }
  SetupResult<void> create_tray(Shared&) override {
    calls.push_back("create_tray");
    if (!tray_ok) return orbilune_base::unexpected(std::string("no tray"));
    return {};
  }
  SetupResult<void> build_popover_window(Shared&) override {
    calls.push_back("build_popover_window");
    if (!popover_ok) return orbilune_base::unexpected(std::string("no popover"));
    return {};
  }
  void spawn_event_thread(Shared&, orbilune_core::Receiver<orbilune_core::types::Event>) override {
    calls.push_back("spawn_event_thread");
  }
  void start_demo(Shared&, const std::string& value) override {
    calls.push_back("start_demo");
    demo = value;
  }
  void show_on_start(Shared&, const std::string& value) override {
    calls.push_back("show_on_start");
    shown = value;
  }
  void open_setup_window(Shared&) override { calls.push_back("open_setup_window"); }
  void apply_theme(Shared&) override { calls.push_back("apply_theme"); }
  void start_snapshots(Shared&) override { calls.push_back("start_snapshots"); }
  void start_dev_steps(Shared&) override { calls.push_back("start_dev_steps"); }
  void start_dev_ctl(Shared&) override { calls.push_back("start_dev_ctl"); }
  void emit_app_state(Shared&) override { calls.push_back("emit_app_state"); }

  // Whether a step ran at all, by its exact name; the order and the number of calls are not looked
  // at.
  bool called(std::string_view name) const {
    for (const auto& c : calls)
      if (c == name) return true;
    return false;
  }
};

// The full path with a working node, no switches and setupDone still false. A new step in
// setup_app has to be added to the list here, in its place.
TEST(StartupSetup, RunsEveryStepInOrderOnAFirstRun) {
  orbilune_log::CaptureSink logs;
  RecordingOps ops;
  ASSERT_TRUE(setup_app(ops, MapEnv()).has_value());
  const std::vector<std::string> want = {
      "make_accessory", "app_data_dir", "create_data_dir", "load_settings", "system_computer_name",
      "local_ipv4", "dev_os", "hardware_model", "make_key_store", "start_node", "audio_codecs",
      "system_dark", "spawn_audio_worker", "spawn_screen_worker", "register_shared", "refresh_recents",
      "build_app_menu", "create_tray", "build_popover_window", "spawn_event_thread", "open_setup_window",
      "apply_theme", "start_snapshots", "start_dev_steps", "start_dev_ctl", "emit_app_state"};
  // Compares the whole list, so a missing, extra, repeated or swapped step fails. The order
  // carries real dependencies: settings are loaded after their folder is made, and the workers
  // exist before register_shared takes them.
  EXPECT_EQ(ops.calls, want);
  // The codecs from audio_codecs reach the node joined by a comma, in the order given.
  EXPECT_EQ(ops.t->lines_with("node.set_caps"), std::vector<std::string>{"node.set_caps opus,aac"});

  const auto lines = logs.texts("orbilune");
  ASSERT_GE(lines.size(), 2u);
  // Two different values: the host is the system the program runs on, while the ui part follows
  // dev_os, which answers "mac" here.
  EXPECT_EQ(lines[0], "platform: host linux · ui mac");
  EXPECT_EQ(lines[1], "node started: id=abcdefgh2345 port=47000 ip=192.168.1.20");

  const AppStatus st = ops.shared->status.copy();
  EXPECT_EQ(st.menu, Menu::Idle);
  EXPECT_EQ(st.computerName, "Desk");
  EXPECT_EQ(st.lanIp, "192.168.1.20");
  EXPECT_EQ(st.peerId, "abcdefgh2345");
  EXPECT_EQ(st.listenPort, 47000);
  EXPECT_EQ(st.control.backend, "none");
  EXPECT_FALSE(st.demo);
  EXPECT_TRUE(ops.shared->dark());
  EXPECT_EQ(*ops.created, std::filesystem::path("/data/app.orbilune.desktop"));
  ASSERT_TRUE(ops.device);
  EXPECT_EQ(ops.device->name, "Desk");
  // hardware_model gave nothing, so the general name stands in; a phone is never shown an empty
  // model.
  EXPECT_EQ(ops.device->model, "Linux computer") << "no model from the firmware";
  // A second run with fresh ops, because calls and shared keep what the first run left in them.
  RecordingOps nameless;
  nameless.computer_name.reset();
  ASSERT_TRUE(setup_app(nameless, MapEnv()).has_value());
  EXPECT_EQ(nameless.shared->status.copy().computerName, "Linux computer") << "no name from the system";
  EXPECT_EQ(ops.device->os, "mac");
  EXPECT_EQ(ops.shared->host, "linux");
  EXPECT_TRUE(ops.device->discoverable);
}

// A node that cannot start does not end the program, unlike a missing tray or popover. The steps
// that need a node are left out, and the tray and the first state still come, so the user can see
// what went wrong.
TEST(StartupSetup, NodeFailureIsLoggedAndTheRestStillRuns) {
  orbilune_log::CaptureSink logs;
  RecordingOps ops;
  ops.node_ok = false;
  ops.settings_on_disk.setupDone = true;
  ASSERT_TRUE(setup_app(ops, MapEnv()).has_value());
  EXPECT_TRUE(logs.contains("could not start the Orbilune node: Address already in use"));
  // The codecs are only of use to a running node, so without one they are not asked for. In the
  // same way the event thread has no receiver to read.
  EXPECT_FALSE(ops.called("audio_codecs"));
  EXPECT_FALSE(ops.called("spawn_event_thread"));
  EXPECT_FALSE(ops.called("open_setup_window"));  // setup done: only the tray
  EXPECT_TRUE(ops.called("create_tray"));
  EXPECT_TRUE(ops.called("emit_app_state"));
  const AppStatus st = ops.shared->status.copy();
  EXPECT_EQ(st.peerId, "");
  EXPECT_EQ(st.listenPort, 0);
  EXPECT_EQ(ops.shared->node, nullptr);

  // No phone can reach this computer: the status is the general error, with
  // the failure's own text, not an idle and discoverable computer.
  EXPECT_EQ(st.menu, Menu::Error);
  ASSERT_TRUE(st.error);
  // The text matches no known start error, so the code is empty and the general title is used. The
  // node's own words appear twice, once as the line under the title and once as the detail.
  EXPECT_EQ(*st.error, (ErrorInfo{"", "Something went wrong", "Address already in use", "error",
                                  {"Check both devices are on the same Wi-Fi", "Reopen Orbilune on the phone",
                                   "Try again"},
                                  "Address already in use"}));
  // Goes through the serializer as well, since the pages see this JSON and not the AppStatus.
  const auto snapshot = nlohmann::json::parse(serialize_app_state(get_state(*ops.shared)));
  EXPECT_EQ(snapshot["menu"], "error");
  EXPECT_EQ(snapshot["error"]["sub"], "Address already in use");
  EXPECT_EQ(snapshot["error"]["detail"], "Address already in use");
  EXPECT_EQ(snapshot["listenPort"], 0);
}

// A port it could not listen on is the node's "port {}: {}": that start error
// has a code, so the catalogue can say what holds the port.
TEST(StartupSetup, APortTheNodeCouldNotListenOnIsAListeningError) {
  // A code is given only for "port ", then digits alone, then a colon. "port 45123: ..." has all
  // three; "port : ..." has no digits, "port 4x: ..." has a letter among them, and "port 45123
  // Address..." lacks the colon, so these get no code.
  const std::pair<const char*, const char*> cases[] = {
      {"port 45123: Address already in use", "E-LISTEN"}, {"port 80: Permission denied", "E-LISTEN"},
      {"Address already in use", ""},                     {"port : Address already in use", ""},
      {"port 4x: Address already in use", ""},            {"port 45123 Address already in use", ""},
      {"bad hex key: invalid character at position 0", ""}};
  for (const auto& [detail, code] : cases) EXPECT_EQ(node_start_error_code(detail), code) << detail;

  AppStatus st;
  st.lanIp = "192.168.1.20";
  // Called directly, without a set-up around it, to show that the port number in the title is
  // taken from the error text itself.
  apply_node_start(st, orbilune_base::unexpected(std::string("port 45123: Address already in use")), "mac", "linux");
  EXPECT_EQ(st.menu, Menu::Error);
  ASSERT_TRUE(st.error);
  EXPECT_EQ(st.error->code, "E-LISTEN");
  EXPECT_EQ(st.error->title, "Another program is using port 45123");
}

// Demo mode starts no node either, yet that is a choice and not a failure, so it must not raise
// the error that NodeFailureIsLoggedAndTheRestStillRuns expects. The size printed with a failure
// tells the rows apart: 0 is the plain start, 1 is the demo.
TEST(StartupSetup, ANodeThatStartsOrDemoModeLeavesTheStatusIdle) {
  for (const auto& env : {std::map<std::string, std::string>{}, {{"ORBILUNE_DEMO", "1"}}}) {
    RecordingOps ops;
    ASSERT_TRUE(setup_app(ops, MapEnv(env)).has_value());
    const AppStatus st = ops.shared->status.copy();
    EXPECT_EQ(st.menu, Menu::Idle) << env.size();
    EXPECT_FALSE(st.error) << env.size();
  }
}

TEST(StartupSetup, TheSnapshotSaysWhetherDiscoveryStarted) {
  // node starts, its DNS-SD started → mdnsAvailable in the snapshot
  const struct {
    bool node_ok, discovery, want;
  } cases[] = {{true, true, true}, {true, false, false}, {false, false, false}};
  // Discovery counts only with a started node: in the last row start_node fails before its
  // discovery flag is ever passed on, and the snapshot still has to say false and not leave the
  // key out.
  for (const auto& c : cases) {
    RecordingOps ops;
    ops.node_ok = c.node_ok;
    ops.discovery = c.discovery;
    ops.settings_on_disk.discoverable = true;
    ASSERT_TRUE(setup_app(ops, MapEnv()).has_value());
    const auto snapshot = nlohmann::json::parse(serialize_app_state(get_state(*ops.shared)));
    EXPECT_EQ(snapshot["mdnsAvailable"], c.want) << c.node_ok << c.discovery;
    // The switch keeps the user's setting either way.
    EXPECT_EQ(snapshot["discoverable"], true);
  }
}

// The three failures that setup_app returns to its caller. The tray and popover texts come back
// unchanged, while the data folder's gets a prefix.
TEST(StartupSetup, FailuresThatEndTheProgram) {
  struct Case {
    const char* what;
    void (*arrange)(RecordingOps&);
    const char* error;
    const char* last_call;
  };
  const Case cases[] = {
      {"no data dir", [](RecordingOps& o) { o.app_dir_ok = false; }, "app data dir: no home", "app_data_dir"},
      {"tray", [](RecordingOps& o) { o.tray_ok = false; }, "no tray", "create_tray"},
      {"popover", [](RecordingOps& o) { o.popover_ok = false; }, "no popover", "build_popover_window"},
  };
  for (const auto& c : cases) {
    RecordingOps ops;
    c.arrange(ops);
    auto r = setup_app(ops, MapEnv());
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // The failing step is also the last one recorded, so nothing after it ran. With no tray, for
    // example, neither the popover nor the event thread is started.
    EXPECT_EQ(ops.calls.back(), c.last_call) << c.what;
  }
}

// One row per switch value, as a user would set it.
TEST(StartupSetup, EnvironmentSwitches) {
  struct Row {
    std::map<std::string, std::string> env;
    bool setup_done;
    // What set-up should do.
    bool node;
    // The value start_demo must be given; empty when it must not be called. The same holds for
    // shown, where "" is a real value: show_on_start is called with an empty string.
    std::optional<std::string> demo;
    std::optional<std::string> shown;
    // The set-up window opens by itself only when set-up is not done and neither a demo nor
    // ORBILUNE_SHOW asks for something else.
    bool setup_window;
    std::string name;
    std::string appearance;
    std::string data_dir;
  };
  const std::string app_dir = "/data/app.orbilune.desktop";
  // An empty value does not mean the same for each switch. ORBILUNE_DEMO is off for "" and "0" but
  // on for anything else, even "false". An empty ORBILUNE_COMPUTER_NAME falls back to the system's
  // "Desk", while an empty ORBILUNE_THEME or ORBILUNE_DATA_DIR is taken as it stands, giving an
  // appearance of "" and a path of "".
  const Row rows[] = {
      {{}, false, true, {}, {}, true, "Desk", "System", app_dir},
      {{{"ORBILUNE_DEMO", ""}}, false, true, {}, {}, true, "Desk", "System", app_dir},
      {{{"ORBILUNE_DEMO", "0"}}, false, true, {}, {}, true, "Desk", "System", app_dir},
      {{{"ORBILUNE_DEMO", "false"}}, false, false, "false", {}, false, "Desk", "System", app_dir},
      {{{"ORBILUNE_DEMO", "1"}, {"ORBILUNE_SHOW", "mirror"}}, false, false, "1", "mirror", false, "Desk", "System",
       app_dir},
      {{{"ORBILUNE_SHOW", ""}}, false, true, {}, "", false, "Desk", "System", app_dir},
      {{{"ORBILUNE_SHOW", "settings:phones"}}, true, true, {}, "settings:phones", false, "Desk", "System", app_dir},
      {{}, true, true, {}, {}, false, "Desk", "System", app_dir},
      {{{"ORBILUNE_COMPUTER_NAME", ""}}, false, true, {}, {}, true, "Desk", "System", app_dir},
      {{{"ORBILUNE_COMPUTER_NAME", "Studio"}}, false, true, {}, {}, true, "Studio", "System", app_dir},
      {{{"ORBILUNE_THEME", ""}}, false, true, {}, {}, true, "Desk", "", app_dir},
      {{{"ORBILUNE_THEME", "Sepia"}}, false, true, {}, {}, true, "Desk", "Sepia", app_dir},
      {{{"ORBILUNE_DATA_DIR", "/tmp/x"}}, false, true, {}, {}, true, "Desk", "System", "/tmp/x"},
      {{{"ORBILUNE_DATA_DIR", ""}}, false, true, {}, {}, true, "Desk", "System", ""},
  };
  for (const auto& r : rows) {
    std::string label;
    for (const auto& [k, v] : r.env) label += k + "='" + v + "' ";
    RecordingOps ops;
    ops.settings_on_disk.setupDone = r.setup_done;
    ASSERT_TRUE(setup_app(ops, MapEnv(r.env)).has_value()) << label;
    // The model, the key store and the event thread serve the node, so they follow the same
    // column: in a demo none of the four is called.
    EXPECT_EQ(ops.called("start_node"), r.node) << label;
    EXPECT_EQ(ops.called("hardware_model"), r.node) << label;
    EXPECT_EQ(ops.called("make_key_store"), r.node) << label;
    EXPECT_EQ(ops.called("spawn_event_thread"), r.node) << label;
    EXPECT_EQ(ops.called("start_demo"), r.demo.has_value()) << label;
    if (r.demo) {
      EXPECT_EQ(ops.demo, *r.demo) << label;
    }
    EXPECT_EQ(ops.called("show_on_start"), r.shown.has_value()) << label;
    if (r.shown) {
      EXPECT_EQ(ops.shown, *r.shown) << label;
    }
    EXPECT_EQ(ops.called("open_setup_window"), r.setup_window) << label;
    // Depends on the variable being present, not on its value: even an empty ORBILUNE_DATA_DIR
    // keeps the system's folder from being looked up.
    EXPECT_EQ(ops.called("app_data_dir"), !r.env.contains("ORBILUNE_DATA_DIR")) << label;
    EXPECT_EQ(ops.created->string(), r.data_dir) << label;
    EXPECT_EQ(ops.shared->status.copy().computerName, r.name) << label;
    EXPECT_EQ(ops.shared->settings.copy().appearance, r.appearance) << label;
    // False in the demo rows too, because start_demo only records here and setup_app does not set
    // the flag on its own.
    EXPECT_FALSE(ops.shared->status.copy().demo) << label;
  }
}

// Only the exact text "1" lets several copies run. The value is neither trimmed nor read as a
// number or a word, so " 1", "true" and "2" all keep the single instance.
TEST(StartupSetup, SingleInstanceUnlessExactlyOne) {
  const std::pair<std::optional<std::string>, bool> rows[] = {
      {std::nullopt, true}, {"", true}, {"0", true}, {"1", false}, {" 1", true}, {"true", true}, {"2", true},
  };
  for (const auto& [value, single] : rows) {
    std::map<std::string, std::string> env;
    // Unset is tested by leaving the name out of the map, apart from the row with an empty value.
    if (value) env["ORBILUNE_DEV_MULTI"] = *value;
    EXPECT_EQ(single_instance(MapEnv(env)), single) << (value ? *value : "unset");
  }
}

// The process environment: a value that is not UTF-8 counts as unset.
TEST(StartupSetup, NonUtf8ValuesCountAsUnset) {
  const char* names[] = {"ORBILUNE_DEV_MULTI", "ORBILUNE_DEMO", "ORBILUNE_SHOW", "ORBILUNE_COMPUTER_NAME",
                         "ORBILUNE_THEME", "ORBILUNE_DATA_DIR"};
  // "1" followed by a byte that cannot occur in UTF-8. Were the bad byte merely dropped, the demo
  // would start and the theme would become "1", and the checks below would fail.
  for (const char* n : names) ASSERT_EQ(setenv(n, "1\xff", 1), 0);
  ASSERT_EQ(setenv("ORBILUNE_DEV_MULTI", "\xff", 1), 0);
  ProcessEnv env;
  EXPECT_TRUE(single_instance(env));
  RecordingOps ops;
  // The outcome has to be that of an empty environment: the node starts, the set-up window opens,
  // and the name and theme are the usual ones.
  ASSERT_TRUE(setup_app(ops, env).has_value());
  EXPECT_TRUE(ops.called("start_node"));
  EXPECT_TRUE(ops.called("app_data_dir"));
  EXPECT_TRUE(ops.called("open_setup_window"));
  EXPECT_FALSE(ops.called("show_on_start"));
  EXPECT_EQ(ops.shared->status.copy().computerName, "Desk");
  EXPECT_EQ(ops.shared->settings.copy().appearance, "System");
  // The environment belongs to the whole process, so the values are taken out again for the tests
  // that run after this one.
  for (const char* n : names) unsetenv(n);
}

// Pins the values that the program gives its node, so a change in node_config has to be made here
// as well.
TEST(StartupSetup, NodeConfigTimings) {
  const auto c = node_config();
  EXPECT_FALSE(c.listen);
  EXPECT_EQ(c.heartbeat, std::chrono::seconds(1));
  EXPECT_EQ(c.reconnect_window, std::chrono::seconds(30));
  EXPECT_EQ(c.pair_timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.handshake_timeout, std::chrono::seconds(10));
  EXPECT_EQ(c.heartbeat_misses, 3u);
  EXPECT_EQ(c.proto_version, 1u);
  EXPECT_TRUE(c.mdns);
}

}  // namespace
}  // namespace orbilune
