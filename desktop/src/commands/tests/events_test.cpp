/*
 * Drives the app with core events and checks what comes out. Most tests hand events straight to
 * handle_core_event on the test thread, while the EventPump tests queue them on a channel and let
 * the event thread take them. The rig's fakes write their calls into one shared transcript, so an
 * expected list of lines checks the order of calls across node, audio, screen and shell as well as
 * their content. take() empties that transcript, so each check sees just what happened since the
 * last one, and a test discards its setup lines the same way. The state is read back as the JSON
 * the pages get, and the clock and environment are set by hand. Tests with helper threads wait for
 * a log line or a counter before they check.
 */
#include <orbilune/app/events.hpp>
#include <orbilune/app/worker_thread.hpp>
#include <orbilune/commands/connection_commands.hpp>
#include <orbilune_base/log.hpp>
#include <orbilune_core/channel.hpp>
#include <orbilune_proto/control.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>

#include <fstream>

#include "app_test_util.hpp"

namespace orbilune {
namespace {

using namespace orbilune_core::types;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using nlohmann::json;
namespace proto = orbilune_proto;
using test::AppRig;
using test::kEmitSettings;
using test::kEmitState;
using test::Lines;

// Shares its identifier, name and model with pixel_request(), so a Live after that request is the
// same phone going on.
const PeerInfo kPixel{"pixelid23456", "Pixel 8", "Pixel 8", "android"};

// The identifier goes last and does not show up as the peer's id in the state, which stays empty
// until Live. It serves to tell the phone from the trusted ones.
PairRequest pixel_request(bool incoming = true) {
  return PairRequest{"Pixel 8", "Pixel 8", "android", "123 456", 1'700'000'060'000ULL, incoming, "pixelid23456"};
}

// The two lines a pushed snapshot leaves, tray first and then the pages. Their absence from an
// expected list is a check too: it shows that the event pushed nothing.
Lines tray_and_emit(const std::string& menu) { return {"shell.update_tray " + menu + " dark=false", kEmitState}; }

// Takes the first list by value, so a braced list can be passed and extended in place.
Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reports bad bytes with EXPECT because ASSERT needs a function that returns void. The default
// message returned then lets the caller's comparison run without touching an empty result.
proto::ControlMsg decode(const std::vector<uint8_t>& bytes) {
  auto m = proto::decode_control_msg(bytes);
  EXPECT_TRUE(m);
  return m ? *m : proto::ControlMsg{};
}

// Gives each test its own rig, so status, settings, transcript and the time of the last
// notification start fresh.
class EventsTest : public ::testing::Test {
 protected:
  AppRig app;
  // Runs the handler on the calling thread, so its direct effects can be checked as soon as this
  // returns. Work handed to a helper thread, such as auto-accept, still has to be waited for.
  void apply(Event ev) { handle_core_event(app.shared(), std::move(ev)); }
  // Drops the lines that going live wrote, so a test's first take() starts with its own event.
  void go_live(bool trusted = true) {
    apply(Live{kPixel, trusted});
    app.take();
  }
};

// Walks one session from listening to its end, checking after each step both the calls made and
// the fields that were set, kept or cleared.
TEST_F(EventsTest, PairingAcceptLiveReconnectEnd) {
  orbilune_log::CaptureSink logs;
  apply(Listening{47001});
  EXPECT_EQ(app.take(), tray_and_emit("idle"));
  EXPECT_EQ(app.state()["listenPort"], 47001);

  apply(pixel_request());
  // The setup window is asked about before the popover is posted, because a visible setup window
  // takes the popover's place.
  EXPECT_EQ(app.take(), concat({"shell.window_is_visible setup", "shell.post_show_popover",
                                "shell.notify Connection request | Pixel 8 wants to mirror to this computer. Check the code matches."},
                               tray_and_emit("request")));
  json st = app.state();
  EXPECT_EQ(st["menu"], "request");
  // The id is empty although the request carried one; it is filled in by Live.
  EXPECT_EQ(st["peer"], (json{{"id", ""}, {"name", "Pixel 8"}, {"model", "Pixel 8"}, {"os", "android"}}));
  EXPECT_EQ(st["sas"], "123 456");
  EXPECT_EQ(st["expiresAtMs"], 1'700'000'060'000ULL);
  EXPECT_EQ(st["incoming"], true);
  EXPECT_EQ(st["error"], nullptr);

  // The page accepts; the node hears it, the choice is remembered.
  EXPECT_EQ(app.call("accept_pair", {{"trust", false}}), (CommandReply{false, "null"}));
  // Accepting only tells the node and sets the accepted flag. The menu word stays "request" until
  // the node reports Live.
  EXPECT_EQ(app.take(), concat({"node.send_cmd Confirm accept=true trust=false"}, tray_and_emit("request")));
  EXPECT_EQ(app.state()["accepted"], true);
  // The trust answer becomes the default for the next request, also when it is false.
  EXPECT_EQ(app.settings()["trustDefault"], false);

  // Caps and address must be in the fake node before Live is applied, since the handler asks for
  // both while it runs: the caps go to the log, the address to the screen.
  app.rig.node->set_peer_caps({"opus", "aac"});
  app.rig.node->set_peer_ip(asio::ip::make_address("192.168.1.31"));
  app.rig.clock->set_now_ms(1'700'000'001'000ULL);
  apply(Live{kPixel, true});
  // Going live sends two control messages on channel 0, first the settings and then the request
  // for a key frame. The transcript shows just their lengths, 65 and 11, so the bytes are decoded
  // below.
  EXPECT_EQ(app.take(), concat({"node.peer_caps", "node.trusted_peers", "node.send_raw ch=0 len=65",
                                "node.send_raw ch=0 len=11", "node.peer_ip", "screen.SessionLive Pixel 8 192.168.1.31",
                                "shell.hide_popover", "shell.post_open_mirror_window focus=true"},
                               tray_and_emit("live")));
  auto raws = app.rig.node->raws();
  ASSERT_EQ(raws.size(), 2u);
  EXPECT_EQ(decode(raws[0].bytes), (proto::ControlMsg{proto::Settings{"Auto", 60, false, false, true, true}}));
  EXPECT_EQ(decode(raws[1].bytes), (proto::ControlMsg{proto::RequestIdr{}}));
  st = app.state();
  EXPECT_EQ(st["menu"], "live");
  EXPECT_EQ(st["peer"]["id"], "pixelid23456");
  EXPECT_EQ(st["trusted"], true);
  // Live clears what belonged to the request: the accepted flag, the code and its expiry. The
  // incoming flag is kept.
  EXPECT_EQ(st["accepted"], false);
  EXPECT_EQ(st["sas"], nullptr);
  EXPECT_EQ(st["expiresAtMs"], nullptr);
  EXPECT_EQ(st["elapsedStartMs"], 1'700'000'001'000ULL);
  EXPECT_EQ(st["incoming"], true);
  // The phone's identifier is remembered as the attempt that can be repeated.
  EXPECT_EQ(app.shared().last_attempt.copy(), (LastAttempt{LastAttempt::Peer{"pixelid23456"}}));

  apply(Reconnecting{});
  EXPECT_EQ(app.take(), tray_and_emit("reconnecting"));
  // Eight seconds after the first Live. If the second one restarted the running time, the state
  // would show this value instead of the earlier one.
  app.rig.clock->set_now_ms(1'700'000'009'000ULL);
  apply(Live{kPixel, true});
  app.take();
  EXPECT_EQ(app.state()["elapsedStartMs"], 1'700'000'001'000ULL) << "running time kept across a reconnection";

  // Put in by hand, since no video came in this test, so that the end of the session has a key
  // frame to clear.
  app.shared().last_key_frame.set(std::vector<uint8_t>{1, 2, 3});
  apply(Ended{"user"});
  // The end reads the trusted phones again, which an error does not do; see ErrorPaths.
  EXPECT_EQ(app.take(), concat({"audio.Stop", "screen.SessionEnded", "node.trusted_peers", "shell.post_close_mirror_window"},
                               tray_and_emit("idle")));
  st = app.state();
  EXPECT_EQ(st["menu"], "idle");
  EXPECT_EQ(st["peer"], nullptr);
  EXPECT_EQ(st["elapsedStartMs"], nullptr);
  EXPECT_FALSE(app.shared().last_key_frame.copy());

  // The whole list is compared, so an extra line fails the test too. The caps are logged at both
  // Lives, the one after the reconnection included.
  EXPECT_THAT(logs.texts("orbilune::app"),
              ElementsAre("listening on port 47001", "pair request from Pixel 8 (Pixel 8), incoming=true",
                          "live with Pixel 8 (pixelid23456), trusted=true", "phone caps: [\"opus\", \"aac\"]",
                          "reconnecting", "live with Pixel 8 (pixelid23456), trusted=true",
                          "phone caps: [\"opus\", \"aac\"]", "session ended: user"));
}

// With the setup window open the request is announced by the notification alone. Declining goes to
// idle at once, without waiting for the node to report an end.
TEST_F(EventsTest, RequestWhileSetupVisibleShowsNoPopoverAndDeclineGoesIdle) {
  app.rig.shell.windows->set_visible("setup", true);
  apply(pixel_request(false));
  EXPECT_EQ(app.take(), concat({"shell.window_is_visible setup",
                                "shell.notify Connection request | Pixel 8 wants to mirror to this computer. Check the code matches."},
                               tray_and_emit("request")));
  EXPECT_EQ(app.call("decline_pair").text, "null");
  EXPECT_EQ(app.take(), concat({"node.send_cmd Confirm accept=false trust=false", "shell.hide_popover"}, tray_and_emit("idle")));
  json st = app.state();
  EXPECT_EQ(st["menu"], "idle");
  EXPECT_EQ(st["peer"], nullptr);
  EXPECT_EQ(st["sas"], nullptr);
  EXPECT_EQ(st["expiresAtMs"], nullptr);
  EXPECT_EQ(st["incoming"], false);
}

// The operating system is set in the options before the rig is built, and it changes just the word
// for the machine: "PC" in place of "computer".
TEST(EventsOs, WindowsWordsInNotification) {
  testing::RigOptions o;
  o.os = "windows";
  AppRig app(o);
  handle_core_event(app.shared(), pixel_request());
  EXPECT_THAT(app.take(), ::testing::Contains("shell.notify Connection request | Pixel 8 wants to mirror to this PC. "
                                              "Check the code matches."));
}

// A device is told from a trusted phone by its key: one that gives a trusted
// phone's name is marked new in the state and in the notification.
TEST(EventsLookalike, NewDeviceUnderATrustedNameIsMarked) {
  const std::string kNew = "A new device named Pixel 8 wants to mirror to this computer. It isn't the phone you "
                           "trusted by that name. Check the code matches.";
  const std::string kPlain = "Pixel 8 wants to mirror to this computer. Check the code matches.";
  // The mark needs an equal name and a different identifier. Names are compared after invisible
  // marks, controls and outer spaces are taken off, so the third case comes down to "Pixel 8";
  // letter case still counts, so "pixel 8" is another name.
  const struct {
    const char* name;
    std::string peer_name;
    std::string peer_id;
    bool marked;
    std::string body;
  } cases[] = {
      {"stranger with the trusted name", "Pixel 8", "strangerid99", true, kNew},
      {"the trusted phone pairing again", "Pixel 8", "pixelid23456", false, kPlain},
      {"the name behind controls and spaces", "\u202E Pixel 8\u200F\t", "strangerid99", true, kNew},
      {"another name", "Pixel 9", "strangerid99", false,
       "Pixel 9 wants to mirror to this computer. Check the code matches."},
      {"a name that differs in case", "pixel 8", "strangerid99", false,
       "pixel 8 wants to mirror to this computer. Check the code matches."},
  };
  // A new rig for each case, because a second unanswered request within five seconds in the same
  // rig would give no notification to check.
  for (const auto& c : cases) {
    AppRig app;
    // The phone in question is second in the list, so a comparison with the first entry alone
    // would fail here.
    app.shared().status.with([](AppStatus& st) {
      st.recents = {TrustedPeer{"galaxyid0001", "Galaxy", "SM-S921B", "android", 1, std::nullopt},
                    TrustedPeer{"pixelid23456", "Pixel 8", "Pixel 8", "android", 2, std::nullopt}};
    });
    handle_core_event(app.shared(), PairRequest{c.peer_name, "Pixel 8", "android", "123 456", 1, true, c.peer_id});
    EXPECT_EQ(app.state()["sameNameAsTrusted"], c.marked) << c.name;
    EXPECT_THAT(app.take(), ::testing::Contains("shell.notify Connection request | " + c.body)) << c.name;
    // Answered or gone, the request takes the mark with it.
    handle_core_event(app.shared(), Ended{"peer"});
    EXPECT_EQ(app.state()["sameNameAsTrusted"], false) << c.name;
  }
}

// A name's direction marks and control characters never reach the
// notification, nor raw into the log.
TEST_F(EventsTest, NotificationAndLogCarryNoControlsOfTheName) {
  orbilune_log::CaptureSink logs;
  apply(PairRequest{"\u202Eenohp\x1b[2J\u2066 Ada", "m\u202Bx", "android", "123 456", 1, true, "strangerid99"});
  // Only the control characters themselves go. The escape character is dropped but the "[2J"
  // behind it is plain text and stays.
  EXPECT_THAT(app.take(), ::testing::Contains("shell.notify Connection request | enohp[2J Ada wants to mirror to this "
                                              "computer. Check the code matches."));
  // The log keeps the same characters in written-out form, so a reader can see what the name held
  // while the terminal does not act on it.
  EXPECT_THAT(logs.texts("orbilune::app"),
              ::testing::Contains("pair request from \\u{202e}enohp\\u{1b}[2J\\u{2066} Ada (m\\u{202b}x), incoming=true"));
}

// Requests nobody answers give one notification in a few seconds; the popover
// still comes for each. An answer lets the next one through at once.
TEST_F(EventsTest, RequestFloodGivesFewNotifications) {
  // (notifications, popovers) since the last look
  const auto shown = [&] {
    // Counts by adding the results of comparisons, each 0 or 1. Because take() empties the
    // transcript, every call gives the numbers since the call before.
    std::pair<int, int> n;
    for (const auto& line : app.take()) {
      n.first += line.starts_with("shell.notify ");
      n.second += line == "shell.post_show_popover";
    }
    return n;
  };
  apply(pixel_request());
  apply(Ended{"peer"});
  EXPECT_EQ(shown(), std::pair(1, 1));
  // Twenty steps of 200 ms bring the clock to 4000 ms after the notification shown. Each request
  // is ended by the phone's side, not by the user, so the quiet time goes on.
  for (int i = 0; i < 20; ++i) {
    app.rig.clock->advance(std::chrono::milliseconds(200));
    apply(pixel_request());
    apply(Ended{"peer"});
  }
  EXPECT_EQ(shown(), std::pair(0, 20)) << "twenty more within four seconds";
  // Now 5000 ms after the last notification shown, though just one second after the last request.
  // The quiet time is therefore counted from what was shown; counted from requests, a steady flood
  // would hold it off for good.
  app.rig.clock->advance(std::chrono::seconds(1));
  apply(pixel_request());
  EXPECT_EQ(shown(), std::pair(1, 1)) << "five seconds after the last one shown";
  // The clock does not move from here on, so the notification that follows can only be due to the
  // answer.
  EXPECT_EQ(app.call("decline_pair").text, "null");
  apply(Ended{"declined"});
  app.take();
  apply(pixel_request());
  EXPECT_EQ(shown(), std::pair(1, 1)) << "the user answered the last one";
}

TEST_F(EventsTest, ConnectingKeepsTheSamePhoneAndReplacesAnother) {
  // Starts from a failed attempt with a code and an error left over, both of which Connecting has
  // to clear.
  app.shared().status.with([](AppStatus& st) {
    st.peer = PeerInfo{"pixelid23456", "Pixel 8", "Pixel 8", "android"};
    st.sas = "111 222";
    st.error = ErrorInfo{"E-DIAL", "t", "s", "i", {}, ""};
    st.menu = Menu::Error;
  });
  // Connecting carries a name and nothing else. When it equals the current peer's name, the
  // identifier and model already known are kept.
  apply(Connecting{"Pixel 8"});
  EXPECT_EQ(app.take(), tray_and_emit("connecting"));
  json st = app.state();
  EXPECT_EQ(st["menu"], "connecting");
  EXPECT_EQ(st["peer"]["id"], "pixelid23456");
  EXPECT_EQ(st["peer"]["model"], "Pixel 8");
  EXPECT_EQ(st["error"], nullptr);
  EXPECT_EQ(st["sas"], nullptr);

  apply(Connecting{"Galaxy"});
  st = app.state();
  // Another name must not inherit the old phone's identifier, so the peer is built anew with id
  // and model empty.
  EXPECT_EQ(st["peer"], (json{{"id", ""}, {"name", "Galaxy"}, {"model", ""}, {"os", "android"}}));

  // Connecting then Live sets the running time anew.
  app.rig.clock->set_now_ms(5000);
  apply(Live{kPixel, false});
  EXPECT_EQ(app.state()["elapsedStartMs"], 5000);
  // Live from "reconnecting" with no running time sets it.
  app.shared().status.with([](AppStatus& st) {
    // A Live from "reconnecting" normally keeps the start time. With none to keep, the current
    // time is taken, so a live session does not end up without one.
    st.menu = Menu::Reconnecting;
    st.elapsedStartMs.reset();
  });
  app.rig.clock->set_now_ms(6000);
  apply(Live{kPixel, false});
  EXPECT_EQ(app.state()["elapsedStartMs"], 6000);
}

TEST_F(EventsTest, LiveKeepsStatsDeviceNoticeAndConsent) {
  // Fields that may be set before Live arrives. Live changes the status field by field, and a full
  // reset there would lose these.
  app.shared().status.with([](AppStatus& st) {
    st.stats = LiveStats{35, 60, "1080p", 80, 9000};
    st.device = PhoneDevice{1080, 2400, 2.75f, 0, 40, "Pixel 8", "Google"};
    st.notice = ErrorInfo{"E-A11Y-OFF", "t", "s", "i", {}, ""};
    st.consentPending = true;
  });
  apply(Live{PeerInfo{"", "Unknown", "M", "android"}, false});
  json st = app.state();
  EXPECT_EQ(st["stats"]["latency_ms"], 35);
  EXPECT_EQ(st["device"]["w"], 1080);
  EXPECT_EQ(st["notice"]["code"], "E-A11Y-OFF");
  EXPECT_EQ(st["consentPending"], true);
  // Without an identifier there is no phone to go back to, so the record stays empty instead of
  // holding an empty string.
  EXPECT_FALSE(app.shared().last_attempt.copy()) << "an empty identifier is not an attempt to repeat";
}

TEST_F(EventsTest, ErrorPaths) {
  // The popover is wanted when the error interrupts something, so not from "idle" or "error", and
  // when the setup window is not visible to show it.
  struct Case {
    const char* menu;
    bool setup_visible;
    bool popover;
  } cases[] = {
      {"idle", false, false},        {"error", false, false},      {"request", false, true},
      {"connecting", false, true},   {"reconnecting", false, true}, {"live", false, true},
      {"live", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.menu) + (c.setup_visible ? " setup visible" : ""));
    app.rig.shell.windows->set_visible("setup", c.setup_visible);
    app.shared().status.with([&](AppStatus& st) {
      // The result is dereferenced unchecked, so the table must use words that menu_from_word
      // knows.
      st.menu = *menu_from_word(c.menu);
      st.peer = kPixel;
      st.sas = "123 456";
      st.accepted = true;
      st.stats = LiveStats{};
    });
    // Set again on each round, because the error before it cleared the key frame.
    app.shared().last_key_frame.set(std::vector<uint8_t>{9});
    app.take();
    apply(Error{"E-HANDSHAKE", "bad mac"});
    Lines want = {"audio.Stop", "screen.SessionEnded", "shell.post_close_mirror_window"};
    // From "idle" and "error" the window is not even asked about, so that line is missing from the
    // transcript as well.
    if (std::string(c.menu) != "idle" && std::string(c.menu) != "error") want.push_back("shell.window_is_visible setup");
    if (c.popover) want.push_back("shell.post_show_popover");
    EXPECT_EQ(app.take(), concat(want, tray_and_emit("error")));
    json st = app.state();
    EXPECT_EQ(st["menu"], "error");
    EXPECT_EQ(st["error"]["code"], "E-HANDSHAKE");
    EXPECT_EQ(st["error"]["detail"], "bad mac");
    EXPECT_EQ(st["peer"]["name"], "Pixel 8") << "the phone survives the reset";
    EXPECT_EQ(st["sas"], nullptr);
    EXPECT_EQ(st["accepted"], false);
    EXPECT_EQ(st["stats"], nullptr);
    EXPECT_FALSE(app.shared().last_key_frame.copy());
  }
}

// The node uses one code for a lost connection and for one never made; the menu word at that
// moment tells them apart. The log keeps the node's own code, the state gets the translated one.
TEST_F(EventsTest, NetLostWhileConnectingIsUnreachable) {
  orbilune_log::CaptureSink logs;
  apply(Connecting{"Pixel 8"});
  apply(Error{"E-NET-LOST", "timed out"});
  json st = app.state();
  EXPECT_EQ(st["error"]["code"], "E-UNREACHABLE");
  // Compared with describe_error itself, so a new wording of the text does not break this test.
  EXPECT_EQ(st["error"]["title"], describe_error("E-UNREACHABLE", "timed out", "Pixel 8", "192.168.1.20:47000", "computer").title);
  EXPECT_TRUE(logs.contains("core error E-NET-LOST: timed out"));
  // The same code outside "connecting" stays as it is.
  apply(Live{kPixel, true});
  apply(Error{"E-NET-LOST", ""});
  EXPECT_EQ(app.state()["error"]["code"], "E-NET-LOST");
}

// A trusted phone the node has no address for: nothing was dialled, so the
// error says where the address has to come from, in any status word.
TEST_F(EventsTest, NoKnownAddressIsNotAPhoneThatDidNotAnswer) {
  // The code is the same as in the test before, so the detail text decides here, and it wins over
  // the "connecting" rule that would give E-UNREACHABLE.
  for (const char* menu : {"connecting", "idle"}) {
    app.shared().status.with([&](AppStatus& st) {
      st.menu = *menu_from_word(menu);
      st.peer = PeerInfo{"k3v9", "Pixel 8", "", "android"};
    });
    apply(Error{"E-NET-LOST", "no known address for Pixel 8"});
    json st = app.state();
    EXPECT_EQ(st["error"]["code"], "E-NO-ADDR") << menu;
    EXPECT_EQ(st["error"]["title"], "This computer doesn't know where Pixel 8 is") << menu;
    EXPECT_EQ(st["error"]["detail"], "no known address for Pixel 8");
  }
}

// An end often follows the error that caused it. The clean-up runs a second time and must do no
// harm, while the menu word and the error stay for the user to read.
TEST_F(EventsTest, EndedDuringErrorKeepsTheErrorButCleansUp) {
  go_live();
  apply(Error{"E-NET-LOST", ""});
  app.take();
  json before = app.state();
  apply(Ended{"timeout"});
  EXPECT_EQ(app.take(), concat({"audio.Stop", "screen.SessionEnded", "node.trusted_peers", "shell.post_close_mirror_window"},
                               tray_and_emit("error")));
  EXPECT_EQ(app.state(), before);
}

TEST_F(EventsTest, DeviceInfoAndStats) {
  go_live();
  struct Q {
    uint32_t w, h;
    const char* label;
  } qs[] = {{1080, 2400, "1080p"}, {720, 1600, "720p"}, {480, 854, "480p"}, {0, 0, "\u2014"},
            {1260, 100, "720p"},   {100, 1259, "100p"}, {1900, 1, "1080p"}};
  // The longer side picks the label and the shorter one is the fallback: 1260x100 gives 720p, but
  // 100x1259 falls just short and gives 100p. Sizes of zero give a dash.
  for (const auto& q : qs) EXPECT_EQ(quality_label(q.w, q.h), q.label) << q.w << "x" << q.h;

  // Device information means the phone has gone past the consent step, so it must clear this flag.
  app.shared().status.with([](AppStatus& st) { st.consentPending = true; });
  apply(Control{proto::DeviceInfo{1080, 2400, 2.75f, 1, std::nullopt, "Pixel 8", "Google"}});
  EXPECT_EQ(app.take(), tray_and_emit("live"));
  json st = app.state();
  // With no statistics yet, the device report creates them for the sake of the quality label.
  // Latency and battery stay null, not 0, until something reports them.
  EXPECT_EQ(st["stats"], (json{{"latency_ms", nullptr}, {"fps", 0}, {"quality", "1080p"}, {"battery_pct", nullptr}, {"bitrate_kbps", 0}}));
  EXPECT_EQ(st["device"], (json{{"w", 1080}, {"h", 2400}, {"density", 2.75}, {"rotation", 1}, {"corner_radius_px", nullptr},
                                {"model", "Pixel 8"}, {"manufacturer", "Google"}}));
  EXPECT_EQ(st["consentPending"], false);

  // The fields are latency, frames per second, bitrate and battery. A battery value up to 100 is
  // taken; 101 and 255 further down become null.
  apply(Control{proto::Stats{0, 30, 4000, 100}});
  st = app.state();
  EXPECT_EQ(st["stats"]["latency_ms"], 0) << "with no latency known a 0 is taken";
  EXPECT_EQ(st["stats"]["battery_pct"], 100);
  apply(Rtt{35});
  EXPECT_EQ(app.state()["stats"]["latency_ms"], 35);
  // Everything but the latency is replaced by this report. The quality label stays too, since it
  // comes from the device report.
  apply(Control{proto::Stats{0, 60, 8000, 101}});
  st = app.state();
  EXPECT_EQ(st["stats"]["latency_ms"], 35) << "a 0 never overwrites a known latency";
  EXPECT_EQ(st["stats"]["fps"], 60);
  EXPECT_EQ(st["stats"]["bitrate_kbps"], 8000);
  EXPECT_EQ(st["stats"]["battery_pct"], nullptr);
  EXPECT_EQ(st["stats"]["quality"], "1080p");
  apply(Control{proto::Stats{12, 60, 8000, 255}});
  EXPECT_EQ(app.state()["stats"]["latency_ms"], 12);
  EXPECT_EQ(app.state()["stats"]["battery_pct"], nullptr);
  apply(Rtt{0});
  EXPECT_EQ(app.state()["stats"]["latency_ms"], 0) << "Rtt sets the latency also when it is 0";
}

// A round trip time can come first, even while idle. It creates the statistics with an empty
// quality, and the snapshot is pushed all the same.
TEST_F(EventsTest, RttCreatesStats) {
  apply(Rtt{7});
  EXPECT_EQ(app.take(), tray_and_emit("idle"));
  EXPECT_EQ(app.state()["stats"], (json{{"latency_ms", 7}, {"fps", 0}, {"quality", ""}, {"battery_pct", nullptr}, {"bitrate_kbps", 0}}));
}

TEST_F(EventsTest, PhoneSettingsAudioFlag) {
  go_live();
  orbilune_log::CaptureSink logs;
  app.shared().status.with([](AppStatus& st) { st.notice = ErrorInfo{"E-AUDIO-DENIED", "t", "s", "i", {}, ""}; });

  // Unchanged flag: nothing saved or emitted but the snapshot.
  apply(Control{proto::Settings{"720p", 30, false, true, false, false}});
  EXPECT_EQ(app.take(), tray_and_emit("live"));
  EXPECT_FALSE(std::filesystem::exists(app.rig.data_dir / "settings.json"));

  apply(Control{proto::Settings{"720p", 30, true, true, false, false}});
  EXPECT_EQ(app.take(), concat({kEmitSettings}, tray_and_emit("live")));
  EXPECT_EQ(app.settings()["audio"], true);
  EXPECT_EQ(app.settings()["quality"], "Auto") << "only the audio flag is taken";
  // Audio working again makes the notice about denied audio out of date, so turning it on clears
  // it.
  EXPECT_EQ(app.state()["notice"], nullptr);
  // Reads the file back, to show that the change was saved and not just held in memory.
  std::ifstream f(app.rig.data_dir / "settings.json");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(f), {}).find("\"audio\": true"), std::string::npos);

  apply(Control{proto::Settings{"720p", 30, false, true, false, false}});
  // The player is stopped before the pages hear of the new setting.
  EXPECT_EQ(app.take(), concat({"audio.Stop", kEmitSettings}, tray_and_emit("live")));
  EXPECT_EQ(app.settings()["audio"], false);
  EXPECT_THAT(logs.texts("orbilune::app"), ElementsAre("phone turned audio on", "phone turned audio off"));
}

TEST_F(EventsTest, SecureControlStateConsentForget) {
  go_live();
  apply(Control{proto::SecureWindow{true}});
  EXPECT_EQ(app.state()["secure"], true);
  apply(Control{proto::SecureWindow{false}});
  EXPECT_EQ(app.state()["secure"], false);

  app.shared().status.with([](AppStatus& st) { st.notice = ErrorInfo{"E-AUDIO-DENIED", "t", "s", "i", {}, ""}; });
  apply(Control{proto::ControlState{"a11y", true}});
  EXPECT_EQ(app.state()["control"], (json{{"backend", "a11y"}, {"enabled", true}, {"known", true}}));
  // An enabled control clears the notice about control being off and leaves one about anything
  // else alone.
  EXPECT_EQ(app.state()["notice"]["code"], "E-AUDIO-DENIED");
  app.shared().status.with([](AppStatus& st) { st.notice = ErrorInfo{"E-A11Y-OFF", "t", "s", "i", {}, ""}; });
  apply(Control{proto::ControlState{"a11y", false}});
  EXPECT_EQ(app.state()["notice"]["code"], "E-A11Y-OFF") << "only an enabled control clears it";
  apply(Control{proto::ControlState{"a11y", true}});
  EXPECT_EQ(app.state()["notice"], nullptr);

  apply(Control{proto::ConsentPending{}});
  EXPECT_EQ(app.state()["consentPending"], true);
  app.take();
  apply(Control{proto::Forget{}});
  // Forget makes the app read the trusted phones again. The session itself goes on, so the menu
  // word is still "live".
  EXPECT_EQ(app.take(), concat({"node.trusted_peers"}, tray_and_emit("live")));
}

TEST_F(EventsTest, PhoneErrorsNoticeOrError) {
  go_live();
  // This code leaves the session running and becomes a notice beside it. A missing detail turns
  // into an empty string, not null.
  apply(Control{proto::Error{"E-A11Y-KILLED", std::nullopt}});
  json st = app.state();
  EXPECT_EQ(st["menu"], "live");
  EXPECT_EQ(st["notice"]["code"], "E-A11Y-KILLED");
  EXPECT_EQ(st["notice"]["detail"], "");
  EXPECT_EQ(st["notice"]["title"], describe_error("E-A11Y-KILLED", "", "Pixel 8", "192.168.1.20:47000", "computer").title);

  for (const char* code : {"E-VERSION", "E-CONSENT-DENIED"}) {
    // Going live again on each round, because the round before ended in "error".
    go_live();
    apply(Control{proto::Error{code, std::string("old")}});
    // The setup window is not asked about either, unlike with an error from the node that
    // interrupts a live session.
    EXPECT_EQ(app.take(), concat({"audio.Stop", "screen.SessionEnded", "shell.post_close_mirror_window"}, tray_and_emit("error")))
        << "no popover for the phone's own errors";
    EXPECT_EQ(app.state()["error"]["code"], code);
    EXPECT_EQ(app.state()["error"]["detail"], "old");
  }
}

// The configuration reaches the player whatever the setting says, while packets pass only with
// audio on. Packets come many times a second, so they push no snapshot in either case.
TEST_F(EventsTest, AudioConfigAndPacketsFollowTheSetting) {
  apply(Control{proto::AudioConfig{"opus", 48000, 2}});
  EXPECT_EQ(app.take(), concat({"audio.Config opus 48000 2"}, tray_and_emit("idle"))) << "sent with audio off";
  apply(Audio{5, {1, 2, 3}});
  EXPECT_THAT(app.take(), IsEmpty()) << "dropped with audio off; no snapshot";
  // Changed directly and not through set_setting, so no other line gets into the transcript.
  app.shared().settings.with([](Settings& s) { s.audio = true; });
  apply(Audio{6, {1, 2, 3, 4}});
  EXPECT_EQ(app.take(), (Lines{"audio.Packet pts=6 len=4"}));
  // The transcript shows just the length, so the bytes are compared here.
  auto cmds = app.rig.audio->cmds();
  EXPECT_EQ(cmds.back(), (AudioCmd{AudioCmd::Packet{6, {1, 2, 3, 4}}}));
}

TEST_F(EventsTest, IgnoredAndSilentEvents) {
  // The ignored message is logged at debug level, so the level is lowered for this test. It
  // outlives the test and has to be put back at the end.
  orbilune_log::init("debug", orbilune_log::Style::never);
  orbilune_log::CaptureSink logs;
  apply(Control{proto::RequestIdr{}});
  EXPECT_EQ(app.take(), tray_and_emit("idle")) << "an ignored message still emits";
  EXPECT_TRUE(logs.contains("control msg ignored: RequestIdr"));
  apply(Input{proto::InputBatch{}});
  apply(Congestion{});
  apply(Video{1, false, {}});
  EXPECT_THAT(app.take(), IsEmpty());
  orbilune_log::init("info", orbilune_log::Style::never);
}

TEST(AutoAccept, ParsesOnlyWholeDecimalMilliseconds) {
  // One leading plus is allowed and nothing else around the digits. The largest 64-bit number is
  // still accepted; one more overflows and gives no value, instead of wrapping round to 0.
  struct Case {
    std::optional<std::string_view> in;
    std::optional<uint64_t> out;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},     {"+", std::nullopt},   {"-", std::nullopt},
      {"-1", std::nullopt},         {"12ms", std::nullopt}, {" 5", std::nullopt},  {"5 ", std::nullopt},
      {"++5", std::nullopt},        {"18446744073709551616", std::nullopt},        {"0", 0},
      {"+250", 250},                {"250", 250},           {"18446744073709551615", 18446744073709551615ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_auto_accept_ms(c.in), c.out) << (c.in ? *c.in : "(unset)");
}

// Each way a request ends takes its notification off the desktop; the
// request itself and what follows it do not.
TEST(PairNotification, WithdrawnWhenTheRequestEnds) {
  // The end of a request is a function on the rig, since some ways go through a page command and
  // others through a core event.
  struct Case {
    const char* name;
    std::function<void(AppRig&)> end;
  };
  const std::vector<Case> cases = {
      {"accepted", [](AppRig& a) { a.call("accept_pair", {{"trust", true}}); }},
      {"declined", [](AppRig& a) { a.call("decline_pair"); }},
      {"live", [](AppRig& a) { handle_core_event(a.shared(), Live{PeerInfo{"pixelid23456", "Pixel", "Pixel 8", "android"}, true}); }},
      {"expired", [](AppRig& a) { handle_core_event(a.shared(), Error{"E-SAS-TIMEOUT", "the code expired"}); }},
      {"phone gone", [](AppRig& a) { handle_core_event(a.shared(), Ended{"peer"}); }},
  };
  for (const auto& c : cases) {
    AppRig app;
    handle_core_event(app.shared(), pixel_request());
    // An unrelated report while the request is open pushes a snapshot but must leave the
    // notification where it is.
    handle_core_event(app.shared(), Rtt{12});
    EXPECT_EQ(app.rig.shell.notifications->withdrawn(), std::vector<std::string>{}) << c.name;
    c.end(app);
    // The list must hold exactly one entry, so withdrawing twice fails as well. The notification
    // is named by its title.
    EXPECT_EQ(app.rig.shell.notifications->withdrawn(), std::vector<std::string>{"Connection request"}) << c.name;
  }
}

// A global, because the handler is a plain function pointer and its lambda can capture nothing. It
// is atomic since helper threads add to it while the test thread reads it.
std::atomic<int> g_accepts{0};

TEST(AutoAccept, AcceptsWithTrustAndWarnsEachTime) {
  orbilune_log::CaptureSink logs;
  AppRig app;
  // Wrap the real body so the test knows when the helper thread is done with the rig.
  set_auto_accept_handler(app.shared(), +[](Shared& s, bool trust) {
    accept_pair(s, trust);
    // Counted after accept_pair returns. Counted before, the test could go on and take the rig
    // down while a helper thread still used it.
    g_accepts.fetch_add(1);
  });
  // Parses as 0, so each accept comes without a wait, and the plus sign is tried on the way.
  app.rig.env->set("ORBILUNE_DEV_AUTO_ACCEPT_MS", "+0");
  handle_core_event(app.shared(), pixel_request());
  handle_core_event(app.shared(), pixel_request());
  ASSERT_TRUE(test::eventually([&] { return g_accepts.load() == 2; }));
  set_auto_accept_handler(app.shared(), &accept_pair);
  // Two requests give two accepts; the second is not swallowed because the first was already
  // answered.
  EXPECT_EQ(app.rig.transcript->count("node.send_cmd Confirm accept=true trust=true"), 2u);
  EXPECT_EQ(app.state()["accepted"], true);
  EXPECT_EQ(app.settings()["trustDefault"], true);
  int warnings = 0;
  // Adds 1 for each line that begins with the warning; a find result of 0 means the start of the
  // line.
  for (const auto& l : logs.lines()) warnings += l.find("WARN orbilune::app: developer auto-accept") == 0;
  EXPECT_EQ(warnings, 2) << "a warning for every accept";
}

TEST(AutoAccept, WaitsTooLongForASignedDurationStillWait) {
  AppRig app;
  // The test before leaves its own count here, so it has to start from zero.
  g_accepts.store(0);
  set_auto_accept_handler(app.shared(), +[](Shared& s, bool trust) {
    accept_pair(s, trust);
    g_accepts.fetch_add(1);
  });
  // The first value is 2^63, one more than a signed 64-bit count can hold. Converted as it is, it
  // would turn negative, and a negative wait ends at once, accepting the request immediately.
  for (const char* ms : {"9223372036854775808", "18446744073709551615"}) {
    app.rig.env->set("ORBILUNE_DEV_AUTO_ACCEPT_MS", ms);
    handle_core_event(app.shared(), pixel_request());
  }
  // A later request that accepts at once shows the earlier threads had their turn.
  app.rig.env->set("ORBILUNE_DEV_AUTO_ACCEPT_MS", "0");
  handle_core_event(app.shared(), pixel_request());
  ASSERT_TRUE(test::eventually([&] { return g_accepts.load() >= 1; }));
  // Time for a wrong early accept to show up, as the wait above is already satisfied by the first
  // one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_accepts.load(), 1);
  // The waiting threads never wake within the test, so the rig can go.
  set_auto_accept_handler(app.shared(), &accept_pair);
}

TEST(AutoAccept, BadValueDoesNothing) {
  AppRig app;
  app.rig.env->set("ORBILUNE_DEV_AUTO_ACCEPT_MS", "12ms");
  handle_core_event(app.shared(), pixel_request());
  // Something that must not happen cannot be waited for, so the test sleeps. 100 ms is well past
  // 12 ms, so a value read as 12 would have shown itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(app.rig.transcript->count("node.send_cmd"), 0u);
}

// Looks through the names Linux lists for this process's threads. Such a name holds at most 15
// characters, which "orbilune-events" just fits; a longer one would never match.
bool thread_named(const std::string& name) {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    // A thread can end between the listing and the read. Its file then gives no line, and the
    // entry is skipped.
    if (std::getline(comm, n) && n == name) found = true;
  }
  ::closedir(d);
  return found;
}

TEST(EventPump, AppliesInOrderAndEndsWhenTheChannelCloses) {
  orbilune_log::CaptureSink logs;
  AppRig app;
  WorkerThread events;  // joined before the rig goes
  {
    // The sender lives in this block, so leaving it closes the channel. That is what ends the
    // thread after the queued events are applied.
    auto [tx, rx] = orbilune_core::unbounded_channel<Event>();
    start_event_thread(events, app.shared(), std::move(rx));
    EXPECT_TRUE(test::eventually([] { return thread_named("orbilune-events"); }));
    tx.send(Listening{5000});
    tx.send(Connecting{"Pixel 8"});
    tx.send(Video{1, true, {0}});
    tx.send(Reconnecting{});
  }
  ASSERT_TRUE(test::eventually([&] { return logs.contains("core event channel closed"); }));
  // Listening, Connecting and Reconnecting push one snapshot each; the video frame pushes none.
  EXPECT_EQ(app.rig.shell.pages->payloads("app_state").size(), 3u);
  EXPECT_EQ(app.state()["menu"], "reconnecting");
  EXPECT_EQ(app.state()["listenPort"], 5000);
  EXPECT_TRUE(app.shared().last_key_frame.copy());
  EXPECT_TRUE(test::eventually([] { return !thread_named("orbilune-events"); }));
  EXPECT_EQ(app.rig.shell.pages->payloads("app_state").size(), 3u) << "nothing after the channel closed";
}

// Events queued before the thread looks are taken together but applied one
// by one, in order, each change of status with its own snapshot.
TEST(EventPump, QueuedEventsAreAppliedOneByOneInOrder) {
  orbilune_log::CaptureSink logs;
  AppRig app;
  WorkerThread events;
  {
    // Everything is sent before the thread starts, so the thread finds all seven events waiting.
    auto [tx, rx] = orbilune_core::unbounded_channel<Event>();
    tx.send(Listening{5000});
    tx.send(Connecting{"Pixel 8"});
    tx.send(Video{1, true, {0}});
    tx.send(Reconnecting{});
    tx.send(Audio{2, {1}});
    tx.send(Ended{"user"});
    tx.send(Connecting{"Pixel 9"});
    start_event_thread(events, app.shared(), std::move(rx));
  }
  ASSERT_TRUE(test::eventually([&] { return logs.contains("core event channel closed"); }));
  std::vector<std::string> menus;
  for (const auto& p : app.rig.shell.pages->payloads("app_state")) menus.push_back(json::parse(p)["menu"]);
  // Seven events give five snapshots, as video and audio push none. "idle" between two others
  // shows that the end was not skipped in favour of the newest status.
  EXPECT_EQ(menus, (std::vector<std::string>{"idle", "connecting", "reconnecting", "idle", "connecting"}));
  EXPECT_FALSE(app.shared().last_key_frame.copy()) << "the key frame came before the session's end";
}

// A stop asked for while a batch is being applied ends the thread after the
// event at hand: the rest of the batch is not applied.
TEST(EventPump, StopEndsTheBatchAtTheEventAtHand) {
  AppRig app;
  WorkerThread events;
  // The hook runs in the middle of applying an event, on the event thread itself. stop() may
  // therefore only ask for the end; waiting for it there would wait for itself.
  app.rig.shell.pages->set_after_emit([&](std::string_view event) {
    if (event == "app_state") events.stop();
  });
  // This sender stays alive to the end of the test, so the thread can only end because of the stop
  // and not because the channel closed.
  auto [tx, rx] = orbilune_core::unbounded_channel<Event>();
  tx.send(Listening{5000});
  tx.send(Connecting{"Pixel 8"});
  tx.send(Reconnecting{});
  tx.send(Ended{"user"});
  start_event_thread(events, app.shared(), std::move(rx));
  ASSERT_TRUE(test::eventually([&] { return !app.rig.shell.pages->payloads("app_state").empty(); }));
  // After this no more events can be applied, so the list read next is final.
  events.join();
  std::vector<std::string> menus;
  for (const auto& p : app.rig.shell.pages->payloads("app_state")) menus.push_back(json::parse(p)["menu"]);
  EXPECT_EQ(menus, (std::vector<std::string>{"idle"}));
  EXPECT_EQ(app.state()["menu"], "idle") << "the events after the stop were not applied";
}

// A phone's long texts reach the state, the notification and the recents cut.
TEST_F(EventsTest, PhoneTextsAreCutForThePages) {
  // Seven MiB of one-byte letters, so a size in bytes is also a number of characters.
  const std::string huge(7 << 20, 'x');
  apply(PairRequest{huge, huge, huge, "123 456", 1'700'000'060'000ULL, true, ""});
  json st = app.state();
  EXPECT_EQ(st["peer"]["name"].get<std::string>().size(), 256u);
  EXPECT_EQ(st["peer"]["model"].get<std::string>().size(), 256u);
  EXPECT_EQ(st["peer"]["os"].get<std::string>().size(), 256u);
  // The limit covers every line, so an uncut text in any call would be found, not just one in the
  // notification.
  for (const auto& line : app.take()) EXPECT_LT(line.size(), 2000u) << line.substr(0, 100);
  apply(Live{PeerInfo{"pixelid23456", huge, huge, "android"}, true});
  apply(Control{proto::DeviceInfo{1080, 2400, 2.75f, 0, std::nullopt, huge, huge}});
  apply(Control{proto::ControlState{huge, true}});
  apply(Control{proto::Error{"E-A11Y-KILLED", huge}});
  st = app.state();
  EXPECT_EQ(st["peer"]["name"].get<std::string>().size(), 256u);
  EXPECT_EQ(st["device"]["model"].get<std::string>().size(), 256u);
  EXPECT_EQ(st["device"]["manufacturer"].get<std::string>().size(), 256u);
  EXPECT_EQ(st["control"]["backend"].get<std::string>().size(), 256u);
  EXPECT_EQ(st["notice"]["detail"].get<std::string>().size(), 256u);
  // Each text is cut by itself; this checks the sum, so a long text in some other field would
  // still be noticed.
  EXPECT_LT(serialize_app_state(get_state(app.shared())).size(), 16'000u);
  apply(orbilune_core::types::Error{"E-NET-LOST", huge});  // the node names the lost phone
  EXPECT_EQ(app.state()["error"]["detail"].get<std::string>().size(), 256u);
}

// A flood of phone reports costs a few snapshots, not one each, and the
// newest is what the pages end with; a change of status is still pushed.
TEST(EventPump, BurstOfReportsIsPushedAsFewSnapshots) {
  orbilune_log::CaptureSink logs;
  AppRig app;
  WorkerThread events;  // joined before the rig goes
  constexpr uint32_t kReports = 20000;
  {
    auto [tx, rx] = orbilune_core::unbounded_channel<Event>();
    tx.send(Live{kPixel, true});
    for (uint32_t i = 1; i <= kReports; ++i) {
      // Odd numbers go into statistics and even ones into round trip times, so both kinds of
      // report mix and the last values can be told apart.
      tx.send(i % 2 ? Event(Control{proto::Stats{i, i, i, 50}}) : Event(Rtt{i}));
    }
    tx.send(Control{proto::DeviceInfo{1080, 2400, 2.75f, 0, std::nullopt, "Pixel 8", "Google"}});
    start_event_thread(events, app.shared(), std::move(rx));
  }
  // Taken once the queue is full and the thread started, so the time covers the applying and not
  // the sending.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::eventually([&] { return logs.contains("core event channel closed"); }, std::chrono::seconds(60)));
  const auto took = std::chrono::steady_clock::now() - start;
  const auto pushes = app.rig.shell.pages->payloads("app_state");
  ASSERT_FALSE(pushes.empty());
  // Live and the last report, and at most one snapshot per 50 ms between.
  EXPECT_LE(pushes.size(), 3u + static_cast<std::size_t>(took / std::chrono::milliseconds(50)));
  EXPECT_LT(pushes.size(), kReports / 10);
  const json last = json::parse(pushes.back());
  EXPECT_EQ(last["menu"], "live");
  // The last statistics were number 19999 and the last round trip time number 20000, so the final
  // snapshot must hold one of each.
  EXPECT_EQ(last["stats"]["fps"], kReports - 1);
  EXPECT_EQ(last["stats"]["latency_ms"], kReports);
  // The device report was the last event before the channel closed. Finding it here shows that a
  // snapshot still held back is pushed before the thread ends.
  EXPECT_EQ(last["device"]["w"], 1080);
}

}  // namespace
}  // namespace orbilune
