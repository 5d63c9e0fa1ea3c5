/*
 * Runs commands by name against an application built on recording fakes and checks what each one
 * leaves behind: its reply, the ordered transcript of calls to the shell, node, audio and screen,
 * and the resulting state or settings. Taking the transcript also clears it, so an expectation
 * covers the calls since the previous take. Tests edit the shared status directly to reach a
 * starting state without adding lines to the transcript, then call the command under test.
 */
#include <orbilune/commands/command_table.hpp>
#include <orbilune/commands/invoke.hpp>
#include <orbilune_base/log.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app_test_util.hpp"

namespace orbilune {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using nlohmann::json;
using test::AppRig;
using test::kEmitSettings;
using test::kEmitState;
using test::Lines;

// The pair of lines left by a status change: the tray is updated before the pages get the new
// state. The menu word is the one in force after the change.
Lines tray_and_emit(const std::string& menu) { return {"shell.update_tray " + menu + " dark=false", kEmitState}; }
Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A command with nothing to return still answers with JSON, the text null, and not with an empty
// string.
CommandReply null_reply() { return CommandReply{false, "null"}; }
CommandReply error_reply(std::string t) { return CommandReply{true, std::move(t)}; }

// Arguments are checked in the order the command declares them and the first failure is reported:
// with host 7 and port "x", the error names host. A missing key and a value of the wrong kind get
// different texts after the same prefix.
TEST(Dispatcher, RejectsBadArgumentsBeforeTheBodyRuns) {
  AppRig app;
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  } cases[] = {
      {"accept_pair", "{}", "invalid args `trust` for command `accept_pair`: command accept_pair missing required key trust"},
      {"accept_pair", "[]", "invalid args `trust` for command `accept_pair`: command accept_pair missing required key trust"},
      {"accept_pair", "{\"trust\":1}", "invalid args `trust` for command `accept_pair`: invalid type: integer `1`, expected a boolean"},
      {"accept_pair", "{\"trust\":null}", "invalid args `trust` for command `accept_pair`: invalid type: unit value, expected a boolean"},
      {"connect_manual", "{\"host\":\"h\",\"port\":65536}",
       "invalid args `port` for command `connect_manual`: invalid value: integer `65536`, expected u16"},
      {"connect_manual", "{\"host\":\"h\",\"port\":-1}",
       "invalid args `port` for command `connect_manual`: invalid value: integer `-1`, expected u16"},
      {"connect_manual", "{\"host\":\"h\",\"port\":80.5}",
       "invalid args `port` for command `connect_manual`: invalid type: floating point `80.5`, expected u16"},
      {"connect_manual", "{\"host\":\"h\",\"port\":\"80\"}",
       "invalid args `port` for command `connect_manual`: invalid type: string \"80\", expected u16"},
      {"connect_manual", "{}", "invalid args `host` for command `connect_manual`: command connect_manual missing required key host"},
      {"connect_manual", "{\"host\":7,\"port\":\"x\"}",
       "invalid args `host` for command `connect_manual`: invalid type: integer `7`, expected a string"},
      {"set_discoverable", "{\"on\":1}", "invalid args `on` for command `set_discoverable`: invalid type: integer `1`, expected a boolean"},
      {"set_discoverable", "{\"on\":\"true\"}",
       "invalid args `on` for command `set_discoverable`: invalid type: string \"true\", expected a boolean"},
      {"open_setup", "{\"step\":-1}", "invalid args `step` for command `open_setup`: invalid value: integer `-1`, expected u32"},
      {"open_setup", "{\"step\":2.5}", "invalid args `step` for command `open_setup`: invalid type: floating point `2.5`, expected u32"},
      {"open_settings", "{\"tab\":3}", "invalid args `tab` for command `open_settings`: invalid type: integer `3`, expected a string"},
      {"popover_resize", "{\"height\":\"300\"}",
       "invalid args `height` for command `popover_resize`: invalid type: string \"300\", expected f64"},
      {"set_setting", "{\"value\":1}", "invalid args `key` for command `set_setting`: command set_setting missing required key key"},
      {"set_setting", "{\"key\":\"fps\"}", "invalid args `value` for command `set_setting`: command set_setting missing required key value"},
      {"log_ui", "{\"level\":\"info\"}", "invalid args `msg` for command `log_ui`: command log_ui missing required key msg"},
      {"save_screenshot", "{\"pngBase64\":[]}",
       "invalid args `pngBase64` for command `save_screenshot`: invalid type: sequence, expected a string"},
      {"send_input", "{\"batch\":{}}", "invalid args `batch` for command `send_input`: missing field `events`"},
      {"send_input", "{\"batch\":{\"events\":[{\"Pointer\":{\"id\":0,\"act\":0,\"x\":65536,\"y\":0,\"t\":0}}]}}",
       "invalid args `batch` for command `send_input`: invalid value: integer `65536`, expected u16"},
      {"send_input", "{}", "invalid args `batch` for command `send_input`: command send_input missing required key batch"},
      {"forget_peer", "{\"id\":{}}", "invalid args `id` for command `forget_peer`: invalid type: map, expected a string"},
  };
  // One rig serves all the cases, so a body that ran for any of them would show up in the single
  // transcript check after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    EXPECT_EQ(app.call(c.name, json::parse(c.args)), error_reply(c.error));
  }
  EXPECT_THAT(app.take(), IsEmpty()) << "no body ran";
  // The settings file is first written by a command that saves, so its absence shows that no
  // refused call got that far.
  EXPECT_FALSE(std::filesystem::exists(app.rig.data_dir / "settings.json"));
}

TEST(Dispatcher, BytesPayloadAndUnknownNames) {
  AppRig app;
  auto bytes = invoke_command(app.shared(), CommandCall{"accept_pair", Payload{RawBytes{{1, 2, 3}}}, {}});
  EXPECT_EQ(bytes, error_reply("invalid args `trust` for command `accept_pair`: command accept_pair expected a value "
                               "for key trust but the IPC call used a bytes payload"));
  // A command without arguments reads none, so bytes do not matter.
  EXPECT_EQ(invoke_command(app.shared(), CommandCall{"get_settings", Payload{RawBytes{}}, {}}).error, false);

  // The two entry points treat an unknown name differently. invoke_handler returns false and
  // leaves the callback uncalled, so its caller can still answer, while invoke_command turns the
  // same case into an error reply.
  for (const char* name : {"Get_state", "get_state ", "getstate", "", "nope", "quit!"}) {
    bool answered = false;
    EXPECT_FALSE(invoke_handler(app.shared(), CommandCall{name, Payload{json::object()}, {}},
                                [&](CommandReply) { answered = true; }))
        << name;
    EXPECT_FALSE(answered);
    EXPECT_EQ(app.call(name), error_reply(std::string("Command ") + name + " not found"));
  }
  // A counter instead of a flag, so that answering twice would fail as well.
  int answers = 0;
  EXPECT_TRUE(invoke_handler(app.shared(), CommandCall{"get_state", Payload{json::object()}, {}},
                             [&](CommandReply r) {
                               ++answers;
                               EXPECT_FALSE(r.error);
                             }));
  EXPECT_EQ(answers, 1);
}

// A missing key, a null and an array payload all reach the shell as "none". The tab text is passed
// on exactly as given, quotes and brackets included, and the height arrives as a number whether it
// was sent as 412.5 or 300.
TEST(Dispatcher, OptionalArgumentsAndWindowCommands) {
  AppRig app;
  EXPECT_EQ(app.call("open_settings"), null_reply());
  EXPECT_EQ(app.call("open_settings", {{"tab", nullptr}}), null_reply());
  EXPECT_EQ(app.call("open_settings", json::array()), null_reply());
  EXPECT_EQ(app.call("open_settings", {{"tab", "about'); alert(1); ('"}}), null_reply());
  EXPECT_EQ(app.call("open_setup", {{"step", nullptr}}), null_reply());
  EXPECT_EQ(app.call("open_setup", {{"step", 3}}), null_reply());
  EXPECT_EQ(app.call("hide_popover"), null_reply());
  EXPECT_EQ(app.call("popover_resize", {{"height", 412.5}}), null_reply());
  EXPECT_EQ(app.call("popover_resize", {{"height", 300}}), null_reply());
  EXPECT_EQ(app.take(), (Lines{"shell.open_settings_window none", "shell.open_settings_window none",
                               "shell.open_settings_window none", "shell.open_settings_window about'); alert(1); ('",
                               "shell.open_setup_window none", "shell.open_setup_window 3", "shell.hide_popover",
                               "shell.resize_popover 412.5", "shell.resize_popover 300"}));
  // Keys the command doesn't declare are ignored, so a page may send more than is read.
  EXPECT_EQ(app.call("set_discoverable", {{"on", false}, {"extra", 1}}), null_reply());
}

// Follows the dial target through three commands. Connecting by id takes the name from the
// recents, or "your phone" for an id not found there; connecting by address uses the host as name
// and leaves the id empty. Retry then repeats the latest attempt.
TEST(ConnectionCommands, ConnectRetryAndManual) {
  AppRig app;
  EXPECT_EQ(app.call("connect", {{"peerId", "unknown123"}}), null_reply());
  // The new state goes out before the dial starts, so pages show "connecting" ahead of any result
  // from the node.
  EXPECT_EQ(app.take(), concat(tray_and_emit("connecting"), {"node.dial_peer unknown123"}));
  EXPECT_EQ(app.state()["peer"], (json{{"id", "unknown123"}, {"name", "your phone"}, {"model", ""}, {"os", "android"}}));

  app.shared().status.with([](AppStatus& st) {
    st.recents = {TrustedPeer{"pixelid23456", "Pixel 8", "Pixel 8", "android", 5, std::nullopt}};
  });
  app.call("connect", {{"peerId", "pixelid23456"}});
  EXPECT_EQ(app.state()["peer"]["name"], "Pixel 8");
  // Drops the lines of the second connect, so that the next check starts at connect_manual.
  app.take();

  app.call("connect_manual", {{"host", "192.168.1.20"}, {"port", 7000}});
  EXPECT_EQ(app.take(), concat(tray_and_emit("connecting"), {"node.dial 192.168.1.20 7000"}));
  EXPECT_EQ(app.state()["peer"], (json{{"id", ""}, {"name", "192.168.1.20"}, {"model", ""}, {"os", "android"}}));
  app.shared().status.with([](AppStatus& st) {
    st.menu = Menu::Error;
    st.error = ErrorInfo{"E-DIAL", "t", "s", "i", {}, ""};
  });
  // Dials the address again and not pixelid23456, because the manual attempt replaced the earlier
  // one as the target to repeat.
  app.call("retry");
  EXPECT_EQ(app.take(), concat(tray_and_emit("connecting"), {"node.dial 192.168.1.20 7000"}));
  EXPECT_EQ(app.state()["error"], nullptr);
}

// With no attempt made, or one made with an empty id, retry has no target. It then dials nothing,
// clears the error and the peer and returns to idle, so the user isn't left on an error view that
// can't be repeated.
TEST(ConnectionCommands, RetryWithNothingToRepeat) {
  for (bool empty_id : {false, true}) {
    AppRig app;
    if (empty_id) app.call("connect", {{"peerId", ""}});
    app.shared().status.with([](AppStatus& st) {
      st.menu = Menu::Error;
      st.error = ErrorInfo{"E-DIAL", "t", "s", "i", {}, ""};
      st.peer = PeerInfo{"x", "y", "", "android"};
    });
    // Removes the lines of the connect with an empty id, which only one of the two rounds has
    // made.
    app.take();
    app.call("retry");
    EXPECT_EQ(app.take(), tray_and_emit("idle"));
    json st = app.state();
    EXPECT_EQ(st["menu"], "idle");
    EXPECT_EQ(st["error"], nullptr);
    EXPECT_EQ(st["peer"], nullptr);
  }
}

// With no node and the demo flag set, accepting and connecting start a scripted session through
// the shell. The order differs: accepting spawns before the state goes out, connecting after it. A
// manual connect only changes the state, and stopping leaves out the node lines seen when a node
// exists.
TEST(ConnectionCommands, WithoutNodeTheDemoPlaysAlong) {
  testing::RigOptions o;
  o.with_node = false;
  AppRig app(o);
  app.shared().status.with([](AppStatus& st) { st.demo = true; });
  app.call("accept_pair", {{"trust", true}});
  EXPECT_EQ(app.take(), concat({"shell.spawn_demo_live_after_accept"}, tray_and_emit("idle")));
  app.call("connect", {{"peerId", "p"}});
  EXPECT_EQ(app.take(), concat(tray_and_emit("connecting"), {"shell.spawn_demo_live_after_connect"}));
  app.call("connect_manual", {{"host", "h"}, {"port", 1}});
  EXPECT_EQ(app.take(), tray_and_emit("connecting"));
  app.call("stop_session");
  EXPECT_EQ(app.take(), concat({"audio.Stop", "screen.SessionEnded", "shell.post_close_mirror_window"}, tray_and_emit("idle")));
  app.call("demo_set", {{"menu", "live"}});
  EXPECT_EQ(app.take(), (Lines{"shell.set_demo_scene live"}));
}

// A node that failed to start outside demo mode: nothing may fake a session.
TEST(ConnectionCommands, WithoutNodeOutsideDemoNothingTurnsLive) {
  // Same calls as in the demo, but with the flag unset: the state lines remain and the spawn lines
  // are gone. demo_set needs the flag too; the lack of a node isn't enough.
  AppRig app(testing::RigOptions::without_node());
  app.call("accept_pair", {{"trust", true}});
  EXPECT_EQ(app.take(), tray_and_emit("idle"));
  app.call("connect", {{"peerId", "p"}});
  EXPECT_EQ(app.take(), tray_and_emit("connecting"));
  app.call("demo_set", {{"menu", "live"}});
  EXPECT_THAT(app.take(), IsEmpty());
  EXPECT_EQ(app.state()["menu"], "connecting");
}

// The node's start failed: "Dismiss" goes back to idle like any error, and
// the idle view tells from the port 0 that no phone can reach this computer.
TEST(ConnectionCommands, DismissLeavesTheStartErrorForAnIdleThatCannotListen) {
  // Port 0 has to survive the dismissal, since it is all the idle view has left once the error is
  // gone.
  testing::RigOptions o;
  o.node_port = 0;
  AppRig app(o);
  app.shared().status.with([](AppStatus& st) {
    st.menu = Menu::Error;
    st.error = ErrorInfo{"E-LISTEN", "Another program is using port 1", "s", "lan", {}, "port 1: Address already in use"};
  });
  app.call("dismiss_error");
  json st = app.state();
  EXPECT_EQ(st["menu"], "idle");
  EXPECT_EQ(st["error"], nullptr);
  EXPECT_EQ(st["listenPort"], 0);
}

// "Try again" after a code that expired or was declined: a request the phone
// started opens the pairing step, where the phone starts it again; one this
// computer dialled is dialled again.
TEST(ConnectionCommands, RetryAfterAnExpiredCodeStartsThePairingTheWayItBegan) {
  for (const char* code : {"E-SAS-TIMEOUT", "E-DECLINED"}) {
    AppRig app;
    // Gives retry a stored target. The incoming flag must win over it, or the retry would dial
    // this phone although the failed request came from another one.
    app.call("connect", {{"peerId", "pixelid23456"}});  // an earlier attempt, elsewhere
    app.shared().status.with([&](AppStatus& st) {
      st.menu = Menu::Error;
      st.incoming = true;
      st.peer = PeerInfo{"", "Pixel 8", "", "android"};
      st.error = ErrorInfo{code, "The code expired", "s", "timer_off", {}, ""};
    });
    app.take();
    app.call("retry");
    // The setup window opens at step 2 before the error is cleared and idle is announced, and no
    // dial line appears despite the stored target.
    EXPECT_EQ(app.take(), concat({"shell.open_setup_window 2"}, tray_and_emit("idle"))) << code;
    json st = app.state();
    EXPECT_EQ(st["error"], nullptr);
    EXPECT_EQ(st["peer"], nullptr);

    app.call("connect_manual", {{"host", "192.168.1.20"}, {"port", 7000}});
    app.shared().status.with([&](AppStatus& st) {
      st.menu = Menu::Error;
      // The same error code with incoming unset now leads to a dial, so the flag decides and not
      // the code.
      st.incoming = false;
      st.error = ErrorInfo{code, "The code expired", "s", "timer_off", {}, ""};
    });
    app.take();
    app.call("retry");
    EXPECT_EQ(app.take(), concat(tray_and_emit("connecting"), {"node.dial 192.168.1.20 7000"})) << code;
  }
}

// Fills nearly every field of a live session, then checks which ones each way out resets. The
// three commands clear different sets: stopping drops the session data, dismissing acts on an
// error, and declining leaves error and stats alone.
TEST(ConnectionCommands, StopDismissDecline) {
  AppRig app;
  app.shared().status.with([](AppStatus& st) {
    st.menu = Menu::Live;
    st.peer = PeerInfo{"p", "Pixel", "", "android"};
    st.stats = LiveStats{};
    st.device = PhoneDevice{};
    st.secure = true;
    st.consentPending = true;
    st.accepted = true;
    st.elapsedStartMs = 5;
    st.expiresAtMs = 9;
    st.trusted = true;
    st.incoming = true;
    st.control = ControlView{"a11y", true, true};
  });
  app.shared().last_key_frame.set(std::vector<uint8_t>{1});
  app.call("stop_session");
  // The node is told first, then audio and screen wind down and the mirror window closes. The
  // trusted peers are read again before the state goes out, so the emitted state can carry a
  // current list.
  EXPECT_EQ(app.take(), concat({"node.stop user", "audio.Stop", "screen.SessionEnded", "shell.post_close_mirror_window",
                                "node.trusted_peers"},
                               tray_and_emit("idle")));
  json st = app.state();
  EXPECT_EQ(st["peer"], nullptr);
  EXPECT_EQ(st["stats"], nullptr);
  EXPECT_EQ(st["device"], nullptr);
  EXPECT_EQ(st["secure"], false);
  EXPECT_EQ(st["consentPending"], false);
  EXPECT_EQ(st["elapsedStartMs"], nullptr);
  // Stopping isn't a full reset: the expiry time, the trusted flag and the control view keep their
  // values, while peer, stats, device, secure, consent and start time are cleared.
  EXPECT_EQ(st["expiresAtMs"], 9) << "left as it is";
  EXPECT_EQ(st["trusted"], true);
  EXPECT_EQ(st["control"]["backend"], "a11y");
  // The stored key frame goes with the session, so a picture of the ended one isn't kept for the
  // next.
  EXPECT_FALSE(app.shared().last_key_frame.copy());

  // Outside the error state a dismissal keeps the menu as it is, yet still updates the tray and
  // emits.
  app.shared().status.with([](AppStatus& st) { st.menu = Menu::Connecting; });
  app.call("dismiss_error");
  EXPECT_EQ(app.take(), tray_and_emit("connecting"));
  app.shared().status.with([](AppStatus& st) {
    st.menu = Menu::Error;
    st.error = ErrorInfo{"E-DIAL", "t", "s", "i", {}, ""};
    st.peer = PeerInfo{"p", "Pixel", "", "android"};
    // These stats outlive both the dismissal and the decline below; the last check of this test
    // relies on that.
    st.stats = LiveStats{};
  });
  app.call("dismiss_error");
  st = app.state();
  EXPECT_EQ(st["menu"], "idle");
  EXPECT_EQ(st["error"], nullptr);
  EXPECT_EQ(st["peer"], nullptr);

  app.shared().status.with([](AppStatus& st) { st.error = ErrorInfo{"E-X", "t", "s", "i", {}, ""}; });
  app.call("decline_pair");
  st = app.state();
  EXPECT_EQ(st["error"]["code"], "E-X") << "decline keeps the error and the stats";
  EXPECT_NE(st["stats"], nullptr);
}

// Forgetting a phone removes its mirror geometry from the settings and its entry from the recents,
// and writes the settings file. With a node, the recents are taken from the node's own list after
// the removal.
TEST(ConnectionCommands, ForgetAndDiscoverable) {
  AppRig app;
  app.shared().settings.with([](Settings& s) {
    s.mirror["p1"] = MirrorGeom{1, 2, 3};
    s.mirror["p2"] = MirrorGeom{};
  });
  // The fake node reports just p2, so the one recent entry expected below comes from this list and
  // not from filtering.
  app.rig.node->set_trusted({TrustedPeer{"p2", "B", "", "android", 1, std::nullopt}});
  app.call("forget_peer", {{"id", "p1"}});
  EXPECT_EQ(app.take(), concat({"node.forget p1", "node.trusted_peers"}, tray_and_emit("idle")));
  EXPECT_EQ(app.settings()["mirror"].size(), 1u);
  EXPECT_EQ(app.state()["recents"].size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(app.rig.data_dir / "settings.json"));

  app.call("set_discoverable", {{"on", true}});
  EXPECT_EQ(app.take(), concat(concat({"node.set_discoverable true"}, tray_and_emit("idle")), {kEmitSettings}))
      << "the current value still saves and emits both";
  app.call("set_discoverable", {{"on", false}});
  EXPECT_EQ(app.state()["discoverable"], false);
  EXPECT_EQ(app.settings()["discoverable"], false);

  testing::RigOptions o;
  o.with_node = false;
  AppRig demo(o);
  demo.shared().status.with([](AppStatus& st) {
    // Without a node the recents are filtered in place. The id "a" occurs twice on purpose: both
    // entries must go, leaving one of three.
    st.recents = {TrustedPeer{"a", "A", "", "", 3, {}}, TrustedPeer{"b", "B", "", "", 2, {}}, TrustedPeer{"a", "A2", "", "", 1, {}}};
  });
  demo.call("forget_peer", {{"id", "a"}});
  json recents = demo.state()["recents"];
  ASSERT_EQ(recents.size(), 1u);
  EXPECT_EQ(recents[0]["id"], "b");
}

// The order matters here: the screen worker is asked to quit before the node stops, and the exit
// comes last because nothing can run after it. The settings are saved as well, although no setting
// was changed.
TEST(ConnectionCommands, QuitStopsWorkerNodeAndExits) {
  AppRig app;
  app.call("quit");
  // The exit waits for the stopped session to have told the phone.
  EXPECT_EQ(app.take(), (Lines{"screen.quit 4000ms", "screen.Quit", "node.stop quit", "node.wait_slot_free 2000ms",
                               "shell.exit 0"}));
  EXPECT_TRUE(std::filesystem::exists(app.rig.data_dir / "settings.json"));
}

TEST(PageCommands, InputGoesToTheNodeOnly) {
  AppRig app;
  // An empty batch is a valid call that answers without reaching the node, unlike one without the
  // events field, which is refused as a bad argument.
  app.call("send_input", {{"batch", {{"events", json::array()}}}});
  EXPECT_THAT(app.take(), IsEmpty());
  app.call("send_input", json::parse(R"({"batch":{"events":[{"Pointer":{"id":0,"act":0,"x":1,"y":2,"t":3}},
                                       {"Text":{"value":"hi","op":"insert","z":1}}]}})"));
  // A global action travels as a batch holding one Global event. Its name isn't checked on the
  // way, so NOT_A_KEY reaches the node unchanged.
  app.call("send_global", {{"action", "NOT_A_KEY"}});
  EXPECT_EQ(app.take(), (Lines{"node.send_input 2 events", "node.send_input 1 events"}));
  auto inputs = app.rig.node->inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[1].events.at(0), (orbilune_proto::InputEvent{orbilune_proto::Global{"NOT_A_KEY"}}));
}

// Each window or screen command depends on the menu in its own way. While reconnecting, the screen
// can't be switched off but the mirror can be shown; when live, both work; in idle or request,
// showing the mirror does nothing at all.
TEST(PageCommands, ScreenMirrorAndWindows) {
  AppRig app;
  app.shared().status.with([](AppStatus& st) { st.menu = Menu::Reconnecting; });
  app.call("set_screen_off", {{"off", true}});
  EXPECT_THAT(app.take(), IsEmpty());
  app.call("show_mirror");
  EXPECT_EQ(app.take(), (Lines{"shell.hide_popover", "shell.post_open_mirror_window focus=true"}));
  app.shared().status.with([](AppStatus& st) { st.menu = Menu::Live; });
  app.call("set_screen_off", {{"off", true}});
  app.call("set_screen_off", {{"off", false}});
  EXPECT_EQ(app.take(), (Lines{"screen.SetOff true", "screen.SetOff false"}));
  for (const char* menu : {"idle", "request"}) {
    app.shared().status.with([&](AppStatus& st) { st.menu = *menu_from_word(menu); });
    app.call("show_mirror");
    EXPECT_THAT(app.take(), IsEmpty()) << menu;
  }
  app.call("hide_mirror");
  app.call("close_window", {{"label", "popover"}});
  app.call("mirror_action", {{"action", "screenshot"}});
  EXPECT_EQ(app.take(), (Lines{"shell.hide_window mirror", "shell.close_window popover", "shell.emit_to mirror mirror_action"}));
  auto emits = app.rig.shell.pages->emits();
  // The payload is JSON, so the action arrives with its quotes.
  EXPECT_EQ(emits.back().payload, "\"screenshot\"");
}

TEST(PageCommands, FinishSetupAndEnableControl) {
  AppRig app;
  // Starts from values other than the expected ones, so that step 1 and remote control switched on
  // below can only come from the commands.
  app.shared().settings.with([](Settings& s) {
    s.setupStep = 4;
    s.remoteControl = false;
  });
  // Finishing marks the setup as done, puts the step back to 1 and closes the window. What opens
  // next depends on the menu: the popover when idle, the mirror when a session is live.
  app.call("finish_setup", {{"launchAtLogin", false}});
  EXPECT_EQ(app.take(), (Lines{"shell.set_launch_at_login false", kEmitSettings, "shell.close_window setup", "shell.post_show_popover"}));
  json s = app.settings();
  EXPECT_EQ(s["setupDone"], true);
  EXPECT_EQ(s["setupStep"], 1);
  EXPECT_EQ(s["launchAtLogin"], false);
  app.shared().status.with([](AppStatus& st) { st.menu = Menu::Live; });
  app.call("finish_setup", {{"launchAtLogin", true}});
  EXPECT_EQ(app.take().back(), "shell.post_open_mirror_window focus=true");

  app.call("enable_control");
  EXPECT_EQ(app.take(), (Lines{"node.send_raw ch=0 len=65", kEmitSettings}));
  EXPECT_EQ(app.settings()["remoteControl"], true);
  // The transcript shows just channel and length, so the message itself is decoded to prove that
  // it carries the new control value.
  auto msg = orbilune_proto::decode_control_msg(app.rig.node->raws().back().bytes);
  EXPECT_EQ(std::get<orbilune_proto::Settings>(msg->as_variant()).control, true);
}

// The per-key effects of set_setting and the order of what it emits.
TEST(SetSetting, EffectsByKey) {
  // Each row gives a key, a value, the menu at the time and the full transcript expected. Stream
  // settings are sent to the phone when live and only stored and emitted when connecting: compare
  // the two fps rows. Effects come before the settings emission, which ends every row, so pages
  // hear of a change after it has been applied.
  struct Case {
    const char* key;
    json value;
    const char* menu;
    Lines want;
  } cases[] = {
      {"fps", 30, "live", {"node.send_raw ch=0 len=65", kEmitSettings}},
      {"dim", true, "live", {"node.send_raw ch=0 len=65", kEmitSettings}},
      {"quality", "720p", "live", {"node.send_raw ch=0 len=65", kEmitSettings}},
      {"showTouches", false, "live", {"node.send_raw ch=0 len=65", kEmitSettings}},
      {"remoteControl", false, "live", {"node.send_raw ch=0 len=65", kEmitSettings}},
      {"fps", 30, "connecting", {kEmitSettings}},
      {"audio", true, "live", {"shell.update_tray live dark=false", kEmitState, "node.send_raw ch=0 len=65", kEmitSettings}},
      {"audio", false, "live", {"audio.Stop", "node.send_raw ch=0 len=65", kEmitSettings}},
      {"keepOnTop", false, "idle", {"shell.set_mirror_on_top false", kEmitSettings}},
      {"appearance", "Dark", "idle", {"shell.apply_theme", kEmitSettings}},
      {"discoverable", false, "idle", {"node.set_discoverable false", "shell.update_tray idle dark=false", kEmitState, kEmitSettings}},
      {"launchAtLogin", false, "idle", {"shell.set_launch_at_login false", kEmitSettings}},
      {"style", "Soft", "live", {kEmitSettings}},
      {"showStats", false, "live", {kEmitSettings}},
      {"frame", "Generic", "live", {kEmitSettings}},
      {"keysAsText", false, "live", {kEmitSettings}},
      {"trustDefault", false, "live", {kEmitSettings}},
      {"setupStep", 3, "live", {kEmitSettings}},
      {"setupDone", true, "live", {kEmitSettings}},
      {"mirror", {{"p", {{"x", 5}}}}, "live", {kEmitSettings}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump() + " in " + c.menu);
    // A new rig for each row, so no earlier setting, notice or file can satisfy a later check.
    AppRig app;
    app.shared().status.with([&](AppStatus& st) {
      st.menu = *menu_from_word(c.menu);
      // Each row starts with an audio notice. Switching audio on clears it, which is why that row
      // also has tray and state lines while switching it off has none.
      st.notice = ErrorInfo{"E-AUDIO-FAILED", "t", "s", "i", {}, ""};
    });
    CommandReply r = app.call("set_setting", {{"key", c.key}, {"value", c.value}});
    ASSERT_FALSE(r.error) << r.text;
    // The keys are char pointers, so one side becomes a std::string to compare text instead of
    // addresses. The mirror map isn't stored as sent: {"x":5} comes back with y and shortEdge
    // filled in as null.
    const json stored = c.key == std::string("mirror") ? json::parse(R"({"p":{"x":5,"y":null,"shortEdge":null}})") : c.value;
    EXPECT_EQ(json::parse(r.text)[c.key], stored);
    // The reply is the whole settings object and not just the changed key, the same text that the
    // pages receive.
    EXPECT_EQ(r.text, settings_to_json(settings_snapshot(app.shared()), false));
    EXPECT_EQ(app.take(), c.want);
    EXPECT_EQ(*app.rig.shell.pages->last_payload("settings"), r.text);
    EXPECT_TRUE(std::filesystem::exists(app.rig.data_dir / "settings.json"));
    if (c.key == std::string("audio") && c.value == true) {
      EXPECT_EQ(app.state()["notice"], nullptr);
    }
    if (c.key == std::string("discoverable")) {
      EXPECT_EQ(app.state()["discoverable"], false);
    }
  }
}

// Key names are case-sensitive, and a value of the wrong kind is refused without conversion: "30",
// null and 30.5 all fail for fps. An unknown key and a bad value share one error text, which names
// the key but not the value.
TEST(SetSetting, RefusedChangesNothing) {
  AppRig app;
  const std::string before = settings_to_json(settings_snapshot(app.shared()), false);
  for (auto [key, value] : std::vector<std::pair<std::string, json>>{
           {"FPS", 30}, {"fps", "30"}, {"fps", nullptr}, {"fps", 30.5}, {"nope", 1}, {"mirror", nullptr}}) {
    EXPECT_EQ(app.call("set_setting", {{"key", key}, {"value", value}}), error_reply("unknown setting or bad value: " + key));
  }
  EXPECT_THAT(app.take(), IsEmpty());
  // Comparing the serialized settings covers the whole object, so a refused value that landed
  // under another key would be noticed too.
  EXPECT_EQ(settings_to_json(settings_snapshot(app.shared()), false), before);
  EXPECT_FALSE(std::filesystem::exists(app.rig.data_dir / "settings.json"));
}

TEST(PageCommands, GetSettingsLogUiDevFlags) {
  AppRig app;
  EXPECT_EQ(app.call("get_settings").text, settings_to_json(Settings{}, false));
  EXPECT_EQ(app.call("get_state").text, serialize_app_state(get_state(app.shared())));

  // Captures log output from here on. Only the exact words warn and error select those levels;
  // WARN in capitals and an empty level fall back to INFO, so a message from a page is logged even
  // when its level isn't recognized.
  orbilune_log::CaptureSink logs;
  app.call("log_ui", {{"level", "warn"}, {"msg", "w"}});
  app.call("log_ui", {{"level", "error"}, {"msg", "e"}});
  app.call("log_ui", {{"level", "WARN"}, {"msg", "i1"}});
  app.call("log_ui", {{"level", ""}, {"msg", "i2"}});
  EXPECT_THAT(logs.lines(), ElementsAre("WARN orbilune::commands: [ui] w", "ERROR orbilune::commands: [ui] e",
                                        "INFO orbilune::commands: [ui] i1", "INFO orbilune::commands: [ui] i2"));

  // The flag is on for exactly "1". Other text such as "true", "11" or " 1" counts as off, the
  // same as an unset variable, which the null entry stands for.
  struct Case {
    const char* value;
    const char* reply;
  } flags[] = {{nullptr, R"({"input":false})"}, {"1", R"({"input":true})"}, {"true", R"({"input":false})"},
               {"11", R"({"input":false})"},   {" 1", R"({"input":false})"}};
  for (const auto& f : flags) {
    if (f.value) {
      ::setenv("ORBILUNE_DEV_INPUT", f.value, 1);
    } else {
      ::unsetenv("ORBILUNE_DEV_INPUT");
    }
    // The variable changes between calls on one rig and the reply follows, so it has to be read at
    // each call and not kept from startup.
    EXPECT_EQ(app.call("dev_flags").text, f.reply) << (f.value ? f.value : "(unset)");
  }
  ::unsetenv("ORBILUNE_DEV_INPUT");
  EXPECT_THAT(app.take(), IsEmpty()) << "log_ui and dev_flags touch nothing";
  app.call("demo_set", {{"menu", "live"}});
  EXPECT_THAT(app.take(), IsEmpty()) << "with a node, demo_set does nothing";
}

}  // namespace
}  // namespace orbilune
