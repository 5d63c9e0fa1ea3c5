/*
 * Runs the save_screenshot and get_pair_info commands through an app rig with a fake system, a
 * settable clock and a transcript of outside calls. Screenshot tests work on real files below the
 * rig's data folder and follow a base64 text through decoding, folder lookup, naming, writing and
 * the clipboard copy. Pairing tests compare the reply with the status it draws on and updates.
 * Calling take() returns the transcript and empties it, so each check sees just the calls made
 * since the last one.
 */
#include <orbilune/commands/pair_info.hpp>
#include <orbilune/commands/pairing_commands.hpp>
#include <orbilune_base/utf8.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "app_test_util.hpp"
#include "test_time.hpp"

namespace orbilune {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using nlohmann::json;
using test::AppRig;
using test::Lines;

// "iVBORw0KGgo=" is the PNG signature's first eight bytes.
const std::string kB64 = "iVBORw0KGgo=";
const std::string kBytes = "\x89PNG\r\n\x1a\n";

// Reads in binary so that bytes compare exactly; a file that cannot be opened gives an empty
// string.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Gives each test its own home with a desktop folder and a stopped clock, which makes file names
// predictable. The app must be built before home, whose path lies inside the app's data folder.
struct ScreenshotRig {
  ScreenshotRig() {
    home = app.rig.data_dir / "home";
    fs::create_directories(home / "Desktop");
    app.rig.shell.system->set_desktop(home / "Desktop");
    // 2026-03-03 14:05:09 in the local zone of this test.
    std::tm t = test::local_tm(2026, 3, 3, 14, 5, 9);
    // mktime gives seconds and the clock wants milliseconds. The extra 250 ms must not show, as
    // names stop at whole seconds.
    app.rig.clock->set_now_ms(static_cast<uint64_t>(std::mktime(&t)) * 1000 + 250);
  }
  CommandReply save(const std::string& text) { return app.call("save_screenshot", {{"pngBase64", text}}); }
  AppRig app;
  fs::path home;
};

TEST(SaveScreenshot, WritesToTheDesktopAndCopies) {
  ScreenshotRig r;
  // The phone's name becomes the start of the file name, with "/" and ":" turned into "-".
  r.app.shared().status.with([](AppStatus& st) { st.peer = PeerInfo{"p", "Pixel 8 / Work: 2", "", "android"}; });
  const fs::path want = r.home / "Desktop" / "Pixel 8 - Work- 2 2026-03-03 at 14.05.09.png";
  CommandReply reply = r.save("data:image/png;base64," + kB64);
  // On success the reply text is the path as a JSON string, so quotes and backslashes in a name
  // arrive escaped.
  EXPECT_EQ(reply, (CommandReply{false, json(want.string()).dump()}));
  EXPECT_EQ(read(want), kBytes);
  // The order matters: look up the folder, then copy the decoded bytes, not the base64 text.
  EXPECT_EQ(r.app.take(), (Lines{"shell.desktop_dir", "shell.copy_png_to_clipboard 8 bytes"}));
  EXPECT_EQ(r.app.rig.shell.system->clipboard(), kBytes);

  // Within the same second the second takes the next free name; the first stays.
  const fs::path second = r.home / "Desktop" / "Pixel 8 - Work- 2 2026-03-03 at 14.05.09 2.png";
  // "AAAA" decodes to three zero bytes, unlike the first image, so an overwritten first file would
  // show. The clock has not moved, so both saves want the same name.
  EXPECT_EQ(r.save("data:image/png;base64,AAAA").text, json(second.string()).dump());
  EXPECT_EQ(read(want), kBytes);
  EXPECT_EQ(read(second), std::string(3, '\0'));
  EXPECT_EQ(r.app.rig.shell.system->clipboard(), std::string(3, '\0'));
}

// Someone who can write to the folder guesses the next name and plants a link there.
TEST(SaveScreenshot, APlantedLinkIsNotFollowed) {
  // Both kinds of link are needed. Opening through a link to a file would overwrite its target;
  // opening through a dangling one would create the target, although a plain existence check calls
  // that name free.
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    ScreenshotRig r;
    const fs::path victim = r.home / "victim";
    if (!dangling) std::ofstream(victim) << "precious";
    const fs::path planted = r.home / "Desktop" / "Phone 2026-03-03 at 14.05.09.png";
    fs::create_symlink(victim, planted);
    CommandReply reply = r.save(kB64);
    const fs::path want = r.home / "Desktop" / "Phone 2026-03-03 at 14.05.09 2.png";
    // The link counts as a taken name, so the image goes to the " 2" name.
    EXPECT_EQ(reply, (CommandReply{false, json(want.string()).dump()}));
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(fs::exists(victim), !dangling);
    if (!dangling) {
      EXPECT_EQ(read(victim), "precious");
    }
    // symlink_status looks at the entry itself, so this proves that a real file was made and not
    // another link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(want)));
    EXPECT_EQ(read(want), kBytes);
    EXPECT_EQ(r.app.rig.shell.system->clipboard(), kBytes);
  }
}

// A name longer than one file-name component is cut at a character, keeping the time and ".png".
TEST(SaveScreenshot, ALongPhoneNameStillSaves) {
  ScreenshotRig r;
  std::string long_name;
  while (long_name.size() < 300) long_name += "\xC3\xA9";  // "é", two bytes each
  long_name += "Z";
  r.app.shared().status.with([&](AppStatus& st) { st.peer = PeerInfo{"p", long_name, "", "android"}; });
  // The first save takes the plain name and the second needs " 2", which leaves two bytes less for
  // the phone's name. The tails are 27 and 29 bytes: 255 - 27 = 228 is 114 whole "é", and 255 - 29
  // = 226 is 113.
  for (const char* tail : {" 2026-03-03 at 14.05.09.png", " 2026-03-03 at 14.05.09 2.png"}) {
    CommandReply reply = r.save(kB64);
    ASSERT_FALSE(reply.error) << reply.text;
    const std::string file = fs::path(json::parse(reply.text).get<std::string>()).filename().string();
    EXPECT_TRUE(file.ends_with(tail)) << file;
    EXPECT_LE(file.size(), 255u);
    // A two-byte character that does not fit costs at most one spare byte, hence 254 as the lower
    // bound.
    EXPECT_GE(file.size(), 254u) << "only as much is cut as must be";
    EXPECT_TRUE(orbilune_base::is_utf8(file)) << "cut between the bytes of a character";
    EXPECT_EQ(read(r.home / "Desktop" / file), kBytes);
  }
}

TEST(SaveScreenshot, PhoneNameFallbackAndHostileNames) {
  ScreenshotRig r;
  EXPECT_EQ(r.save(kB64).text, json((r.home / "Desktop" / "Phone 2026-03-03 at 14.05.09.png").string()).dump())
      << "no comma: the whole text; no phone: Phone";
  // The explicit length of 13 keeps the part after the NUL, where a plain literal would end at
  // "../../x".
  r.app.shared().status.with([](AppStatus& st) { st.peer = PeerInfo{"p", std::string("../../x\0y\n\"q\\", 13), "", "android"}; });
  const fs::path want = r.home / "Desktop" / "..-..-x-y-\"q\\ 2026-03-03 at 14.05.09.png";
  EXPECT_EQ(r.save(kB64).text, json(want.string()).dump());
  EXPECT_EQ(read(want), kBytes);
  // The name must remain a single component; a surviving slash would change the parent folder.
  EXPECT_EQ(fs::path(want).parent_path(), r.home / "Desktop");
}

TEST(SaveScreenshot, Base64Rules) {
  ScreenshotRig r;
  EXPECT_FALSE(r.save("data:image/png;base64,\n  " + kB64 + " \r\n").error) << "trimmed at both ends";
  // Refused in turn: a space inside, missing padding twice, a last character with a spare bit set
  // ("p" is 101001, "o" is 101000), and a second comma, which stays part of the text after the
  // first.
  for (const std::string bad : {"data:,iVBO Rw0KGgo=", "data:,iVBORw0KGgo", "data:,iVBORw0KGg", "data:,iVBORw0KGgp=",
                                "data:,iVBORw0KGgo=,"}) {
    CommandReply reply = r.save(bad);
    EXPECT_TRUE(reply.error) << bad;
    EXPECT_THAT(reply.text, ::testing::HasSubstr("base64")) << bad;
  }
  // Empties the transcript of the earlier saves, so the next check covers the one bad call.
  r.app.take();
  r.save("data:,@@@@");
  EXPECT_THAT(r.app.take(), IsEmpty()) << "a bad text stops before the folder is looked up";
}

TEST(SaveScreenshot, FolderFailures) {
  ScreenshotRig r;
  r.app.rig.shell.system->set_desktop(std::nullopt);
  EXPECT_EQ(r.save(kB64), (CommandReply{true, "unknown path"}));
  std::ofstream(r.home / "file") << "x";
  // Puts the desktop below a regular file, so the folder cannot be created and the system's own
  // error text comes back.
  r.app.rig.shell.system->set_desktop(r.home / "file" / "Desktop");
  r.app.take();
  EXPECT_EQ(r.save(kB64), (CommandReply{true, "Not a directory"}));
  EXPECT_EQ(r.app.take(), (Lines{"shell.desktop_dir"})) << "no clipboard after a failed write";
}

// A home without its desktop folder yet, named in the user's language: the folder
// and its missing parents are made private to the user, existing ones keep their mode.
TEST(SaveScreenshot, MakesAMissingDesktopFolder) {
  ScreenshotRig r;
  ::chmod(r.home.c_str(), 0751);
  const fs::path desktop = r.home / "Dokumente" / "Schreibtisch";
  r.app.rig.shell.system->set_desktop(desktop);
  const fs::path want = desktop / "Phone 2026-03-03 at 14.05.09.png";
  EXPECT_EQ(r.save(kB64), (CommandReply{false, json(want.string()).dump()}));
  EXPECT_EQ(read(want), kBytes);
  // Returns the permission bits, or -1 when stat fails, so a folder that was never made cannot
  // match.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  EXPECT_EQ(mode(r.home / "Dokumente"), 0700);
  EXPECT_EQ(mode(desktop), 0700);
  // 0751 differs from the 0700 given to new folders, so a changed mode on the existing home would
  // be noticed.
  EXPECT_EQ(mode(r.home), 0751);
  EXPECT_EQ(r.app.take(), (Lines{"shell.desktop_dir", "shell.copy_png_to_clipboard 8 bytes"}));
}

TEST(PairInfoCommand, WithNode) {
  AppRig app;
  app.rig.shell.system->set_ipv4("10.0.0.7");
  // Zero means no port is known yet; with a node running, the reply then uses 47000.
  app.shared().status.with([](AppStatus& st) { st.listenPort = 0; });
  CommandReply reply = app.call("get_pair_info");
  ASSERT_FALSE(reply.error);
  json info = json::parse(reply.text);
  const std::string url = "orbilune://pair?h=10.0.0.7&p=47000&k=abcdefgh2345";
  EXPECT_EQ(info["url"], url);
  EXPECT_EQ(info["qrSvg"], qr_svg(url));
  EXPECT_EQ(info["ip"], "10.0.0.7");
  EXPECT_EQ(info["port"], 47000);
  EXPECT_EQ(info["peerId"], "abcdefgh2345");
  EXPECT_EQ(info["computerName"], "Test Mac");
  // Order is checked on the raw text because the parsed object does not keep it.
  EXPECT_EQ(reply.text.rfind("{\"url\":", 0), 0u);
  EXPECT_LT(reply.text.find("\"qrSvg\""), reply.text.find("\"ip\""));
  EXPECT_LT(reply.text.find("\"port\""), reply.text.find("\"peerId\""));
  EXPECT_LT(reply.text.find("\"peerId\""), reply.text.find("\"computerName\""));
  // The command also writes the address and port it used into the shared status, without emitting
  // an app_state event.
  json st = app.state();
  EXPECT_EQ(st["lanIp"], "10.0.0.7") << "stored for the next snapshot";
  EXPECT_EQ(st["listenPort"], 47000);
  EXPECT_EQ(app.rig.shell.pages->payloads("app_state").size(), 0u) << "nothing emitted";

  // A port from a Listening event is used as it is.
  app.shared().status.with([](AppStatus& st) { st.listenPort = 47111; });
  EXPECT_EQ(json::parse(app.call("get_pair_info").text)["port"], 47111);
}

TEST(PairInfoCommand, WithoutNode) {
  testing::RigOptions o;
  o.with_node = false;
  AppRig app(o);
  app.shared().status.with([](AppStatus& st) {
    st.listenPort = 0;
    st.peerId = "";
  });
  json info = json::parse(app.call("get_pair_info").text);
  // Without a node there is no fallback port and no key: the link keeps its form, with p=0 and an
  // empty k.
  EXPECT_EQ(info["url"], "orbilune://pair?h=192.168.1.20&p=0&k=");
  EXPECT_EQ(info["port"], 0);
  EXPECT_EQ(info["peerId"], "");
}

}  // namespace
}  // namespace orbilune
