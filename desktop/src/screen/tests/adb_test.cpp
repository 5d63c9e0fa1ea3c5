// The pure rules of adb discovery and the panel probe.
#include <orbilune/screen/adb.hpp>
#include <orbilune/screen/panel.hpp>

#include <orbilune/app/testing/fakes.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace orbilune::screen;
using asio::ip::make_address;

// Makes a directory of its own for each instance and removes it at the end. The process id keeps
// parallel test runs apart, the counter keeps instances within one run apart.
struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("orbilune-adb-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  // Creates the parent directories as well. The file isn't made executable: the search below
  // accepts it because it is a regular file.
  fs::path touch(const std::string& rel) const {
    const fs::path p = path / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    return p;
  }
  fs::path path;
  static inline int n = 0;
};

// Puts an adb at each place the search knows, and lets each case's variables decide which of them
// can be seen. The order expected is ORBILUNE_ADB, ANDROID_HOME, ANDROID_SDK_ROOT, Android/Sdk
// under HOME, then PATH.
TEST(FindAdb, SearchOrder) {
  TempDir d;
  const auto own = d.touch("own/adb");
  const auto home_sdk = d.touch("sdk-home/platform-tools/adb");
  const auto root_sdk = d.touch("sdk-root/platform-tools/adb");
  const auto user = d.touch("home/Android/Sdk/platform-tools/adb");
  const auto on_path = d.touch("bin/adb");
  fs::create_directories(d.path / "dir-named-adb/adb");
  fs::create_symlink(on_path, d.path / "link-adb");
  // Splits into four entries: a directory whose adb is itself a directory, an empty entry, a
  // relative one, and bin, the only one that may match.
  const std::string path_var = (d.path / "dir-named-adb").string() + "::relative:" + (d.path / "bin").string();

  using Vars = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* name;
    Vars vars;
    std::optional<fs::path> want;
  };
  // A case that expects a later place also proves that the earlier ones were passed over. The link
  // case wants the link's own path back, not its target. "none" and "0" stop the search at once,
  // even though PATH holds a usable adb.
  const Case cases[] = {
      {"ORBILUNE_ADB first", {{"ORBILUNE_ADB", own.string()}, {"ANDROID_HOME", (d.path / "sdk-home").string()}}, own},
      {"ORBILUNE_ADB through a link", {{"ORBILUNE_ADB", (d.path / "link-adb").string()}}, d.path / "link-adb"},
      {"none switches adb off", {{"ORBILUNE_ADB", "none"}, {"PATH", path_var}}, std::nullopt},
      {"0 switches adb off", {{"ORBILUNE_ADB", "0"}, {"PATH", path_var}}, std::nullopt},
      {"empty ORBILUNE_ADB skipped", {{"ORBILUNE_ADB", ""}, {"ANDROID_HOME", (d.path / "sdk-home").string()}}, home_sdk},
      {"missing ORBILUNE_ADB file: the rest are tried",
       {{"ORBILUNE_ADB", (d.path / "nope").string()}, {"ANDROID_SDK_ROOT", (d.path / "sdk-root").string()}}, root_sdk},
      {"ANDROID_HOME before ANDROID_SDK_ROOT",
       {{"ANDROID_HOME", (d.path / "sdk-home").string()}, {"ANDROID_SDK_ROOT", (d.path / "sdk-root").string()}}, home_sdk},
      {"empty ANDROID_HOME skipped",
       {{"ANDROID_HOME", ""}, {"ANDROID_SDK_ROOT", (d.path / "sdk-root").string()}}, root_sdk},
      {"the user's SDK", {{"HOME", (d.path / "home").string()}, {"PATH", path_var}}, user},
      // A directory called adb is not a file; relative and empty entries never count.
      {"absolute PATH entries only", {{"HOME", "/nonexistent"}, {"PATH", path_var}}, d.path / "bin" / "adb"},
      {"nothing", {{"PATH", "relative:"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the case's variables are visible to the search, so the SDK settings of the machine
    // running the test have no effect.
    orbilune::testing::FakeEnv env(c.vars);
    auto got = find_adb(env);
    // Debian's SDK package or /usr/local/bin may hold a real adb on this
    // machine; it comes before PATH and after the user's SDK.
    if (got && got->string().starts_with("/usr/") && (!c.want || c.want->parent_path() == d.path / "bin")) continue;
    EXPECT_EQ(got, c.want);
  }
}

// A line counts only if its second word is device. That drops the daemon notices, the heading
// (second word "of"), unauthorized and offline phones, a lone serial and the blank line. Tab and
// space both separate words, and further words such as product: are ignored.
TEST(AdbDevices, ReadySerials) {
  const std::string out =
      "* daemon not running; starting now at tcp:5037\r\n"
      "* daemon started successfully\n"
      "List of devices attached\n"
      "35151FDH2000B1\tdevice\r\n"
      "192.168.1.20:5555\tdevice product:husky model:Pixel_8_Pro device:husky transport_id:3\n"
      "R5CT1234ABC\tunauthorized\n"
      "emulator-5554\toffline\n"
      "adb-35151FDH2000B1-AbCdEf._adb-tls-connect._tcp\tdevice\n"
      "lonely\n"
      "\n"
      "last-without-newline device";
  // The serials keep adb's order, which the later choice between equal entries relies on. The last
  // one shows that a line without a newline is still read.
  EXPECT_EQ(parse_ready_serials(out),
            (std::vector<std::string>{"35151FDH2000B1", "192.168.1.20:5555",
                                      "adb-35151FDH2000B1-AbCdEf._adb-tls-connect._tcp", "last-without-newline"}));
  EXPECT_TRUE(parse_ready_serials("").empty());
}

TEST(AdbDevices, DeviceQuery) {
  const std::string out =
      "  35151FDH2000B1 \r\n"
      "Pixel 8\n"
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever\n"
      "1: lo    inet6 ::1/128 scope host \\       valid_lft forever\n"
      "3: wlan0    inet 192.168.1.20/24 brd 192.168.1.255 scope global wlan0\n"
      "3: wlan0    inet6 fe80::1c2d:3eff:fe4f:5a6b/64 scope link\n"
      "4: rmnet0    inet6 ::ffff:10.0.0.7/96 scope global\n"
      "5: junk    inet not-an-address/24 inet\n";
  const AdbDeviceInfo d = parse_device_query("SER", out);
  EXPECT_EQ(d.serial, "SER");
  EXPECT_EQ(d.hw_serial, "35151FDH2000B1");
  EXPECT_EQ(d.phone_model, "Pixel 8");
  // Loopback and link-local addresses are kept at this stage; parsing doesn't judge which of them
  // could identify a phone.
  EXPECT_EQ(d.addrs, (std::vector<asio::ip::address>{make_address("127.0.0.1"), make_address("::1"),
                                                      make_address("192.168.1.20"),
                                                      make_address("fe80::1c2d:3eff:fe4f:5a6b"),
                                                      make_address("10.0.0.7")}));
  // An empty answer gives an entry with just the adb serial, not a failure.
  const AdbDeviceInfo empty = parse_device_query("E", "");
  EXPECT_EQ(empty.hw_serial, "");
  EXPECT_EQ(empty.phone_model, "");
  EXPECT_TRUE(empty.addrs.empty());
  EXPECT_EQ(parse_device_query("M", "onlyserial").phone_model, "");
}

// Models are compared by a key of lowered ASCII letters and digits, so "Pixel 8" and "pixel-8"
// agree. Letters outside ASCII drop out whole: "Ünï" leaves only "n", and with the quoted x the
// key is "nx".
TEST(AdbDevices, ModelKeyAndPhoneAddress) {
  EXPECT_EQ(keep_alnum("Pixel 8"), "pixel8");
  EXPECT_EQ(keep_alnum("pixel-8"), "pixel8");
  EXPECT_EQ(keep_alnum("SM-S921B"), "sms921b");
  EXPECT_EQ(keep_alnum("Ünï \"x\""), "nx");
  EXPECT_EQ(phone_address(make_address("::ffff:192.168.1.20")), make_address("192.168.1.20"));
  for (const char* none : {"127.0.0.1", "127.4.5.6", "::1", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
    EXPECT_EQ(phone_address(make_address(none)), std::nullopt) << none;
  }
  EXPECT_EQ(phone_address(std::nullopt), std::nullopt);
}

// make_address throws on malformed text, so a mistyped address in a case fails the test instead of
// going missing.
AdbDeviceInfo dev(std::string serial, std::string hw, std::string model, std::vector<std::string> addrs = {}) {
  AdbDeviceInfo d{std::move(serial), std::move(hw), std::move(model), {}};
  for (auto& a : addrs) d.addrs.push_back(make_address(a));
  return d;
}

// Entries with the same hardware serial are one phone, even when others stand between them. An
// empty hardware serial proves nothing, so b and d stay apart. Groups follow their first member's
// place: {a, c}, {b}, {d}, {e}.
TEST(AdbDevices, Grouping) {
  const auto groups = group_devices({dev("a", "HW1", "P"), dev("b", "", "P"), dev("c", "HW1", "P"), dev("d", "", "P"),
                                     dev("e", "HW2", "Q")});
  // Must stop the test on a mismatch, since the lines below index all four groups.
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].size(), 2u);
  EXPECT_EQ(groups[0][1].serial, "c");
  EXPECT_EQ(groups[1][0].serial, "b");
  EXPECT_EQ(groups[2][0].serial, "d");
  EXPECT_EQ(groups[3][0].serial, "e");
}

// The address goes before the model. The model decides when several groups have the address, or
// when one side has no usable address; it must then fit exactly one phone. If the listed addresses
// are known and none is the session's, a fitting model isn't enough and nothing is chosen.
TEST(AdbDevices, Choice) {
  struct Case {
    const char* name;
    std::vector<AdbDeviceInfo> devices;
    std::string model;
    std::optional<std::string> addr;
    std::optional<std::string> want;
  };
  // Where the address alone should decide, the model is made not to fit, as with "x" or "Other",
  // so a match by model can't hide a broken address rule. Within a chosen phone, the USB entry is
  // preferred to the wireless one.
  const Case cases[] = {
      {"USB and wireless of one phone: USB",
       {dev("192.168.1.20:5555", "HW1", "Pixel 8", {"192.168.1.20"}), dev("HW1", "HW1", "Pixel 8", {"192.168.1.20"})},
       "Pixel 8", "192.168.1.20", "HW1"},
      {"mDNS and wireless entries only: the first",
       {dev("adb-HW1-x._adb-tls-connect._tcp", "HW1", "Pixel 8"), dev("192.168.1.20:5555", "HW1", "Pixel 8")},
       "Pixel 8", std::nullopt, "adb-HW1-x._adb-tls-connect._tcp"},
      {"address in the wireless serial", {dev("192.168.1.20:5555", "HW1", "Other"), dev("X", "HW2", "Pixel 8")},
       "Pixel 8", "192.168.1.20", "192.168.1.20:5555"},
      {"bracketed IPv6 serial", {dev("[fe80::1]:5555", "HW1", "Other")}, "Pixel 8", "fe80::1", "[fe80::1]:5555"},
      {"IPv4-mapped session address", {dev("A", "HW1", "Pixel 8", {"192.168.1.20"})}, "x", "::ffff:192.168.1.20", "A"},
      {"two phones of one model, no address", {dev("A", "HW1", "Pixel 8"), dev("B", "HW2", "Pixel 8")}, "Pixel 8",
       std::nullopt, std::nullopt},
      {"two phones of one model, one at the address",
       {dev("A", "HW1", "Pixel 8", {"10.0.0.2"}), dev("B", "HW2", "Pixel 8", {"192.168.1.20"})}, "Pixel 8",
       "192.168.1.20", "B"},
      {"addresses listed, none the phone's: never by model",
       {dev("A", "HW1", "Pixel 8", {"10.0.0.2"})}, "Pixel 8", "192.168.1.20", std::nullopt},
      {"no address known anywhere: by model", {dev("A", "HW1", "Pixel 8"), dev("B", "HW2", "Pixel 7")}, "pixel-8",
       "192.168.1.20", "A"},
      {"loopback counts as no address", {dev("A", "HW1", "Pixel 8", {"10.0.0.2"})}, "Pixel 8", "127.0.0.1", "A"},
      {"empty model matches nothing", {dev("A", "HW1", "")}, "", std::nullopt, std::nullopt},
      {"empty model, found by address", {dev("A", "HW1", "", {"192.168.1.20"})}, "", "192.168.1.20", "A"},
      {"an emulator alone in its group", {dev("emulator-5554", "EMU", "sdk_gphone64")}, "sdk_gphone64", std::nullopt,
       "emulator-5554"},
      {"two groups at the address, the model decides",
       {dev("A", "HW1", "Pixel 7", {"192.168.1.20"}), dev("B", "HW2", "Pixel 8", {"192.168.1.20"})}, "Pixel 8",
       "192.168.1.20", "B"},
      {"nothing listed", {}, "Pixel 8", "192.168.1.20", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<asio::ip::address> addr;
    if (c.addr) addr = make_address(*c.addr);
    EXPECT_EQ(choose_device(group_devices(c.devices), c.model, phone_address(addr)), c.want);
  }
}

// The expected pair is wakefulness, then power_on; nullopt means that no line gave the field. The
// two are found independently, so one can be known without the other.
TEST(PanelProbe, Parsing) {
  struct Case {
    std::string output;
    PanelProbe want;
  };
  // In "powerMode=OFF, activeMode=1" the value ends at the comma, leaving "OFF", so the panel is
  // off. "mPowerMode=2 something" matches because the key may start inside a word, and its value
  // ends at the space. Asleep and Dozing both give false, as only Awake counts as awake.
  const Case cases[] = {
      {"  mWakefulness=Awake\n  mPowerMode=2 something\n", {true, true}},
      {"mWakefulness=Asleep\r\nDisplay 0: powerMode=OFF, activeMode=1\r\n", {false, false}},
      {"mWakefulness= Awake \npowermode=Off\n", {true, false}},
      {"POWERMODE=0,\n", {std::nullopt, false}},
      {"powerMode=DOZE\n", {std::nullopt, true}},
      {"powerMode=ON\n", {std::nullopt, true}},
      {"powerMode=\n", {std::nullopt, true}},
      {"powerMode=1\n", {std::nullopt, true}},
      {"mWakefulness=Dozing\n", {false, std::nullopt}},
      {"mwakefulness=Awake\n", {std::nullopt, std::nullopt}},  // the key is case-sensitive
      // The first line that yields a field sets it.
      {"mWakefulness=Awake\nmWakefulness=Asleep\npowerMode=ON\npowerMode=OFF\n", {true, true}},
      {"", {std::nullopt, std::nullopt}},
      {"error: device offline\n", {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_panel_probe(c.output), c.want);
  }
}

// The setting's words aren't the method names: "dm" selects helper_dm, while "helper-dm" and "DM"
// fall back to helper_sc like an unset variable. The command's last two words are the mode and the
// wanted state, such as "dm off".
TEST(PanelMethods, NamesCommandsAndSelection) {
  EXPECT_EQ(method_name(PanelMethod::helper_sc), "helper-sc");
  EXPECT_EQ(method_name(PanelMethod::helper_dm), "helper-dm");
  EXPECT_EQ(method_name(PanelMethod::cmd), "cmd");
  EXPECT_EQ(agent_command(PanelMethod::helper_dm, true),
            "CLASSPATH=/data/local/tmp/orbilune-screen.jar app_process / " + std::string(kAgentEntryClass) +
                " dm off 2>&1");
  EXPECT_EQ(agent_command(PanelMethod::helper_sc, false),
            "CLASSPATH=/data/local/tmp/orbilune-screen.jar app_process / " + std::string(kAgentEntryClass) +
                " sc on 2>&1");
  EXPECT_EQ(off_method_for(std::string("dm")), PanelMethod::helper_dm);
  EXPECT_EQ(off_method_for(std::string("cmd")), PanelMethod::cmd);
  for (const char* other : {"helper-dm", "sc", "DM", ""}) EXPECT_EQ(off_method_for(std::string(other)), PanelMethod::helper_sc);
  EXPECT_EQ(off_method_for(std::nullopt), PanelMethod::helper_sc);
}

TEST(LogText, PhoneTextsAreEscaped) {
  EXPECT_EQ(log_text("Pixel \"8\"\\\n\x1b[31m"), "Pixel \\\"8\\\"\\\\\\n\\u{1b}[31m");
}

}  // namespace
