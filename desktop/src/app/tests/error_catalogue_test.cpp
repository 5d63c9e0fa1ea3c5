/*
 * Pins the exact words, icons and fixes that describe_error returns for each error code, and the
 * device word that device_word picks. One table of expected rows, built for three device words,
 * drives both the full check and the check that Linux texts name no Mac. The other tests pass a
 * detail or an empty peer name, which the table leaves out, to cover the entries whose text
 * depends on them. The expectations are literal, so a change of wording in the catalogue has to be
 * made here too.
 */
#include <orbilune/app/error_catalogue.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbilune {
namespace {

// One expected result: code and device are the input, the rest is compared field by field with the
// ErrorInfo.
struct Row {
  std::string code;
  std::string device;  // "Mac", "PC" or "computer"
  std::string title;
  std::string sub;
  std::string icon;
  std::vector<std::string> fixes;
};

// The fixes for the fallback entry, used for unknown codes and for an E-LISTEN whose detail isn't
// recognised.
const std::vector<std::string> kGeneral = {"Check both devices are on the same Wi-Fi", "Reopen Orbilune on the phone",
                                           "Try again"};
// Shared by the four codes that mean the phone was dialled and not reached. E-NET-LOST gives
// similar advice in another order and wording, so it has its own list.
const std::vector<std::string> kReach = {"Orbilune is open on the phone", "Both devices are on the same Wi-Fi",
                                         "The phone isn't on a guest network"};

std::vector<Row> rows() {
  std::vector<Row> out;
  for (std::string dev : {"Mac", "PC", "computer"}) {
    for (std::string c : {"E-DIAL", "E-CONNECT", "E-TIMEOUT", "E-UNREACHABLE"})
      out.push_back({c, dev, "Couldn't reach Pixel 8", "The phone didn't answer.", "wifi_find", kReach});
    // Nothing was dialled: no Wi-Fi checks, the ways the phone shows where it is.
    out.push_back({"E-NO-ADDR", dev, "This " + dev + " doesn't know where Pixel 8 is",
                   "It hasn't seen the phone on this Wi-Fi, and no address is saved for it.", "location_searching",
                   {"Open Orbilune on the phone: it finds this " + dev + " and connects",
                    "Or scan the QR code under Pair a new phone\u2026 with the phone",
                    "Both devices need to be on the same Wi-Fi"}});
    out.push_back({"E-NET-LOST", dev, "Lost connection to Pixel 8", "Tried to reconnect for 30 seconds.", "wifi_off",
                   {"Both devices are on the same Wi-Fi", "The phone isn't on a guest network",
                    "Orbilune is still open on the phone"}});
    // The address passed to describe_error appears in the last fix, port included, for the user to
    // type into the phone.
    out.push_back({"E-NET-ISOLATED", dev, "This Wi-Fi keeps devices apart",
                   "Your phone and this " + dev + " can't see each other here.", "wifi_off",
                   {"Use another network, or turn off guest mode", "Turn off VPN on both devices",
                    "On the phone, connect by IP: 192.168.1.20:47000"}});
    out.push_back({"E-BUSY", dev, "Already connected to another device",
                   "Only one phone and one computer can be connected at a time.", "devices",
                   {"Stop the other session on the phone or this " + dev, "Then try again"}});
    out.push_back({"E-HANDSHAKE", dev, "Couldn't set up a secure connection",
                   "The phone and this " + dev + " couldn't agree on keys.", "gpp_maybe",
                   {"Try again", "If you reset Orbilune on the phone, forget it in Settings \u2192 Phones and pair again"}});
    // The one entry whose wording, and not just its device word, changes: a Mac gets "Update this
    // Mac app", the others "Update Orbilune on this PC" or "this computer".
    out.push_back({"E-VERSION", dev, "Update Orbilune on your phone",
                   "This " + dev + " and your phone use different versions.", "system_update",
                   {"Update Orbilune from Google Play",
                    dev == "Mac" ? "Update this Mac app if it's older" : "Update Orbilune on this " + dev + " if it's older",
                    "Then connect again"}});
    out.push_back({"E-DECLINED", dev, "Pairing was declined", "One side didn't confirm the code.", "block",
                   {"Start again from your phone", "Check that the codes match before accepting"}});
    out.push_back({"E-SAS-TIMEOUT", dev, "The code expired", "Codes are valid for 60 seconds.", "timer_off",
                   {"Start again from your phone", "Confirm the code on both devices within a minute"}});
    out.push_back({"E-CONSENT-DENIED", dev, "Screen sharing wasn't allowed",
                   "Android asks every time you start mirroring.", "cancel_presentation",
                   {"Tap Start now when your phone asks to share its screen",
                    "Keep the phone unlocked while connecting"}});
    out.push_back({"E-A11Y-OFF", dev, "Remote control is off",
                   "You can still watch. Turn on Orbilune Control to use your mouse and keyboard.", "touch_app",
                   {"Open Accessibility settings on your phone", "Choose Installed apps \u2192 Orbilune Control",
                    "Turn it on and tap Allow"}});
    out.push_back({"E-A11Y-KILLED", dev, "Your phone stopped Orbilune control",
                   "Battery saving on some phones turns it off.", "battery_alert",
                   {"Set Orbilune's battery use to Unrestricted",
                    "Turn Orbilune Control back on in Accessibility settings"}});
    out.push_back({"E-AUDIO-DENIED", dev, "Audio wasn't allowed", "Pixel 8 didn't allow Orbilune to share its sound.",
                   "volume_off",
                   {"Turn on Play audio again and tap Allow on the phone",
                    "Or allow Microphone for Orbilune in the phone's app settings"}});
    // This sub is the one used for an empty detail; a detail that isn't empty takes its place.
    out.push_back({"E-AUDIO-FAILED", dev, "Couldn't play the phone's audio", "The phone couldn't start audio capture.",
                   "volume_off", {"Turn Play audio off and on again", "Some apps don't allow their sound to be shared"}});
    // Codes are matched exactly, so lower case or a trailing space lands in the fallback like an
    // unknown code. With no detail, the fallback shows the code itself as its sub, which for the
    // empty code leaves the sub empty. E-LISTEN belongs here because its special text needs a
    // detail.
    for (std::string c : {"E-LISTEN", "E-WHATEVER", "e-dial", "E-DIAL ", ""})
      out.push_back({c, dev, "Something went wrong", c, "error", kGeneral});
  }
  return out;
}

// A dial to a trusted phone that another device answered says so, not that
// the keys failed; any other handshake detail keeps the general words.
TEST(ErrorCatalogue, AnotherDeviceAtTheTrustedPhonesAddress) {
  ErrorInfo e = describe_error(
      "E-HANDSHAKE",
      "the device at 10.0.0.7:47000 is not Ada's Pixel; if it is a new phone, pair it with the code from the phone",
      "Ada's Pixel", "10.0.0.2:47000", "computer");
  EXPECT_EQ(e.title, "This isn't Ada's Pixel");
  EXPECT_EQ(e.sub, "Another device answered at Ada's Pixel's address.");
  EXPECT_EQ(e.fixes, (std::vector<std::string>{"Check that Ada's Pixel is on and on this Wi-Fi, then try again",
                                               "If it is a new phone, pair it with the code from the phone"}));
  // The special text keeps the original code, so callers that look at the code see a plain
  // handshake error.
  EXPECT_EQ(e.code, "E-HANDSHAKE");
  EXPECT_EQ(describe_error("E-HANDSHAKE", "IK refused", "Ada's Pixel", "", "computer").title,
            "Couldn't set up a secure connection");
}

TEST(ErrorCatalogue, EveryCodeWithEachDeviceWord) {
  for (const auto& r : rows()) {
    // Every row fails at the same lines below, so the trace is what tells which code and device
    // went wrong.
    SCOPED_TRACE(r.code + " / " + r.device);
    ErrorInfo e = describe_error(r.code, "", "Pixel 8", "192.168.1.20:47000", r.device);
    EXPECT_EQ(e.code, r.code);
    EXPECT_EQ(e.title, r.title);
    EXPECT_EQ(e.sub, r.sub);
    EXPECT_EQ(e.icon, r.icon);
    EXPECT_EQ(e.fixes, r.fixes);
    EXPECT_EQ(e.detail, "");
    // Holds any row added later to three fixes at most, even if its expected list is longer.
    EXPECT_LE(e.fixes.size(), 3u);
  }
}

// "windows" in exactly that spelling gives PC on any host. Any other value, "mac" included, leaves
// the choice to the host: exactly "mac" gives Mac and anything else gives computer. So {"Windows",
// "mac"} reads Mac, because the capital W fails the first match.
TEST(ErrorCatalogue, DeviceWordFollowsOsWordExactlyThenTheHost) {
  const struct {
    const char* os;
    const char* host;
    const char* want;
  } cases[] = {
      {"windows", "linux", "PC"},       {"windows", "mac", "PC"},       {"mac", "linux", "computer"},
      {"Windows", "linux", "computer"}, {"", "linux", "computer"},      {"mac", "mac", "Mac"},
      {"Windows", "mac", "Mac"},        {"mac", "Linux", "computer"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_word(c.os, c.host), c.want) << c.os << " on " << c.host;
  EXPECT_EQ(describe_error("E-VERSION", "", "", "", device_word("windows", "linux")).fixes[1],
            "Update Orbilune on this PC if it's older");
}

// What a Linux desktop reads: no word names a Mac or its menu bar.
TEST(ErrorCatalogue, LinuxHostTextsNameNoMac) {
  // Comes out as "computer", which picks the matching third of the table below.
  const std::string dev(device_word("mac", "linux"));
  for (const auto& r : rows()) {
    if (r.device != dev) continue;
    ErrorInfo e = describe_error(r.code, "", "Pixel 8", "192.168.1.20:47000", dev);
    // The texts are joined with line breaks so that a word can't be found across the end of one
    // and the start of the next. The whole string is printed on failure.
    std::string all = e.title + "\n" + e.sub;
    for (const auto& f : e.fixes) all += "\n" + f;
    // The search is case-sensitive, so "Mac" doesn't find "macOS" and both are listed.
    for (const char* word : {"Mac", "macOS", "menu bar"}) EXPECT_EQ(all.find(word), std::string::npos) << r.code << ": " << all;
  }
  EXPECT_EQ(describe_error("E-NET-ISOLATED", "", "", "", dev).sub, "Your phone and this computer can't see each other here.");
  EXPECT_EQ(describe_error("E-VERSION", "", "", "", dev).fixes[1], "Update Orbilune on this computer if it's older");
}

// The port that ORBILUNE_PORT asked for is taken: what holds it and the two
// ways out, not the Wi-Fi; any other listening detail keeps the general words.
TEST(ErrorCatalogue, ListeningPortTakenByAnotherProgram) {
  // The address passed in ends in port 0, so the 45123 expected in the texts can only come from
  // the detail.
  ErrorInfo e = describe_error("E-LISTEN", "port 45123: Address already in use", "", "192.168.1.20:0", "computer");
  EXPECT_EQ(e.title, "Another program is using port 45123");
  EXPECT_EQ(e.sub, "ORBILUNE_PORT asks for that port, so phones can't connect to this computer.");
  EXPECT_EQ(e.icon, "lan");
  EXPECT_EQ(e.fixes, (std::vector<std::string>{
                         "Quit the program that holds port 45123 (ss -ltnp 'sport = :45123' names it), then Try again",
                         "Or unset ORBILUNE_PORT and reopen Orbilune: it then picks a free port"}));
  EXPECT_EQ(e.detail, "port 45123: Address already in use");
  // Each detail breaks one part of the expected form: another reason, no digits, a letter among
  // the digits, no port at all, and 123456, which is above the highest port, 65535. All of them
  // fall back to the general title with the detail as the sub.
  for (std::string detail : {"port 80: Permission denied", "port : Address already in use",
                             "port 4x: Address already in use", "Address already in use",
                             "port 123456: Address already in use"}) {
    ErrorInfo other = describe_error("E-LISTEN", detail, "", "", "Mac");
    EXPECT_EQ(other.title, "Something went wrong") << detail;
    EXPECT_EQ(other.sub, detail);
  }
  // The same detail under another code isn't enough: the special text needs E-LISTEN as well.
  EXPECT_EQ(describe_error("", "port 45123: Address already in use", "", "", "Mac").title, "Something went wrong");
}

TEST(ErrorCatalogue, EmptyPeerNameReadsYourPhone) {
  EXPECT_EQ(describe_error("E-DIAL", "", "", "1.2.3.4:1", "Mac").title, "Couldn't reach your phone");
  EXPECT_EQ(describe_error("E-NET-LOST", "", "", "1.2.3.4:1", "Mac").title, "Lost connection to your phone");
  EXPECT_EQ(describe_error("E-AUDIO-DENIED", "", "", "", "Mac").sub,
            "your phone didn't allow Orbilune to share its sound.");
}

// The detail is always carried in its own field. It also becomes the sub for the fallback entry
// and for E-AUDIO-FAILED, but not for E-DIAL. "address in use" lacks the port form, so E-LISTEN
// gets the general words here.
TEST(ErrorCatalogue, DetailIsKeptAndFillsSubOnlyWhereTheEntrySaysSo) {
  ErrorInfo listen = describe_error("E-LISTEN", "address in use", "Pixel", "1.2.3.4:5", "Mac");
  EXPECT_EQ(listen.code, "E-LISTEN");
  EXPECT_EQ(listen.title, "Something went wrong");
  EXPECT_EQ(listen.sub, "address in use");
  EXPECT_EQ(listen.icon, "error");
  EXPECT_EQ(listen.fixes, kGeneral);
  EXPECT_EQ(listen.detail, "address in use");

  ErrorInfo audio = describe_error("E-AUDIO-FAILED", "codec busy", "Pixel", "", "Mac");
  EXPECT_EQ(audio.sub, "codec busy");
  EXPECT_EQ(audio.detail, "codec busy");

  // Elsewhere the detail is carried but the sub stays fixed.
  ErrorInfo dial = describe_error("E-DIAL", "connection refused", "Pixel", "", "Mac");
  EXPECT_EQ(dial.sub, "The phone didn't answer.");
  EXPECT_EQ(dial.detail, "connection refused");
}

// A peer name is user text and may hold braces. It has to be inserted as a value; if it were taken
// as part of a format string, the {} would be filled in or rejected.
TEST(ErrorCatalogue, NamesWithBracesAreFilledInLiterally) {
  ErrorInfo e = describe_error("E-NET-LOST", "", "My {} phone", "", "Mac");
  EXPECT_EQ(e.title, "Lost connection to My {} phone");
}

}  // namespace
}  // namespace orbilune
