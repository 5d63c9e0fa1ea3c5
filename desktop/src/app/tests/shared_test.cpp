/*
 * Checks the state that the app's parts share and the helpers that work on it, from menu words and
 * pairing resets to the recents list and the worker handles. Cases on the state build a Rig, edit
 * status through with(), call one helper and read a copy back. The worker cases first put a real
 * channel behind a handle and play the worker themselves, then use the Rig, whose fakes write the
 * commands to a transcript. Locks on the shared slots must not be nested, and one case expects the
 * process to end when they are.
 */
#include <orbilune/app/shared.hpp>
#include <orbilune/app/testing/fakes.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace orbilune {
namespace {

using testing::Rig;
using testing::RigOptions;

// Gives the members values other than their defaults, so that the reset test can tell a cleared
// member from one that was kept. A new member of AppStatus belongs here too, along with a check on
// the side where it falls.
AppStatus busy_status() {
  AppStatus s;
  s.menu = Menu::Error;
  s.peer = PeerInfo{"id", "Pixel", "P8", "android"};
  s.sas = "123 456";
  s.expiresAtMs = 5;
  s.stats = LiveStats{1, 2, "q", 3, 4};
  s.control = ControlView{"a11y", true, true};
  s.device = PhoneDevice{1, 2, 3.0f, 0, 4, "m", "f"};
  s.secure = true;
  s.error = ErrorInfo{"E-DIAL", "t", "s", "i", {"f"}, "d"};
  s.discoverable = true;
  s.recents = {TrustedPeer{"a", "A", "MA", "android", 1, std::nullopt}};
  s.elapsedStartMs = 9;
  s.accepted = true;
  s.consentPending = true;
  s.notice = ErrorInfo{"E-AUDIO-DENIED", "t", "s", "i", {}, ""};
  s.incoming = true;
  s.trusted = true;
  s.computerName = "Mac";
  s.peerId = "me";
  s.listenPort = 7;
  s.lanIp = "10.0.0.1";
  s.demo = true;
  s.screen = ScreenView{true, true, true, "s", "cmd", "e"};
  return s;
}

// The words are the pages' and the tray's; a word not spelled exactly names none.
TEST(MenuWord, EachStatusHasItsWordAndBack) {
  const std::pair<Menu, std::string_view> words[] = {
      {Menu::Idle, "idle"},         {Menu::Request, "request"}, {Menu::Connecting, "connecting"},
      {Menu::Live, "live"},         {Menu::Reconnecting, "reconnecting"}, {Menu::Error, "error"},
  };
  for (const auto& [menu, word] : words) {
    EXPECT_EQ(menu_word(menu), word);
    EXPECT_EQ(menu_from_word(word), menu) << word;
  }
  for (std::string_view word : {"Live", "", "live ", "cycle"}) EXPECT_EQ(menu_from_word(word), std::nullopt) << word;
}

TEST(ResetPairing, ClearsTheSessionAndKeepsTheRest) {
  AppStatus s = busy_status();
  reset_pairing(s);
  EXPECT_FALSE(s.peer || s.sas || s.expiresAtMs || s.stats || s.device || s.elapsedStartMs || s.notice);
  EXPECT_EQ(s.control, ControlView{});
  EXPECT_FALSE(s.secure || s.accepted || s.consentPending || s.trusted);

  // A second, untouched record serves as the reference for what has to survive the reset.
  AppStatus kept = busy_status();
  // The menu, the error and the incoming flag aren't part of the reset. A caller that wants to
  // leave the error status has to set the menu itself.
  EXPECT_EQ(s.menu, Menu::Error);
  EXPECT_EQ(s.error, kept.error);
  EXPECT_TRUE(s.incoming);
  EXPECT_EQ(s.recents, kept.recents);
  EXPECT_TRUE(s.discoverable);
  EXPECT_EQ(s.computerName, "Mac");
  EXPECT_EQ(s.peerId, "me");
  EXPECT_EQ(s.listenPort, 7);
  EXPECT_EQ(s.lanIp, "10.0.0.1");
  EXPECT_TRUE(s.demo);
  EXPECT_EQ(s.screen, kept.screen);
}

TEST(LanEndpoint, AddressAndPortAsFound) {
  Rig with_node;
  EXPECT_EQ(lan_endpoint(*with_node.shared), "192.168.1.20:47000");
  Rig no_node(RigOptions::without_node());
  // Without a node the address is still given, with port 0.
  EXPECT_EQ(lan_endpoint(*no_node.shared), "192.168.1.20:0");
  // The port comes from the status, so a change there shows in the next call. 65535 is the highest
  // port and must be printed in full.
  with_node.shared->status.with([](AppStatus& s) { s.listenPort = 65535; });
  EXPECT_EQ(lan_endpoint(*with_node.shared), "192.168.1.20:65535");
}

TEST(RefreshRecents, NewestFirstStableAmongEquals) {
  Rig rig;
  rig.node->set_trusted({
      TrustedPeer{"a", "A", "", "", 10, std::nullopt},
      TrustedPeer{"b", "B", "", "", 30, std::nullopt},
      TrustedPeer{"c", "C", "", "", 10, std::nullopt},
      TrustedPeer{"d", "D", "", "", 30, "1.2.3.4:5"},
      TrustedPeer{"e", "E", "", "", 0, std::nullopt},
  });
  refresh_recents(*rig.shared);
  std::string order;
  for (const auto& p : rig.shared->status.copy().recents) order += p.id;
  // The times are a 10, b 30, c 10, d 30 and e 0. Newest first puts b and d in front, then a and
  // c, then e, and equal times keep the order in which the node listed them.
  EXPECT_EQ(order, "bdace");
}

TEST(RefreshRecents, NothingWithoutANode) {
  Rig rig(RigOptions::without_node());
  rig.shared->status.with([](AppStatus& s) { s.recents = {TrustedPeer{"x", "", "", "", 0, std::nullopt}}; });
  refresh_recents(*rig.shared);
  // The old entry stays: without a node there is no list to read, and the recents aren't emptied
  // for it.
  EXPECT_EQ(rig.shared->status.copy().recents.size(), 1u);
}

TEST(ClearAudioNotice, OnlyAudioNotices) {
  Rig rig;
  // The rows show a match on the start of the code, with case: "E-AUDIOX" is cleared though it is
  // no listed code, and "e-audio-denied" is kept. The last row has no notice at all and must pass
  // without one.
  struct Case {
    std::optional<std::string> code;
    bool kept;
  } cases[] = {{"E-AUDIO-DENIED", false}, {"E-AUDIO-FAILED", false}, {"E-AUDIOX", false},
               {"E-A11Y-OFF", true},      {"e-audio-denied", true},  {std::nullopt, false}};
  for (const auto& c : cases) {
    rig.shared->status.with([&](AppStatus& s) {
      // Clears what the row before may have left, since a kept notice would otherwise carry over
      // into the row without a code.
      s.notice.reset();
      if (c.code) s.notice = ErrorInfo{*c.code, "", "", "", {}, ""};
    });
    clear_audio_notice(*rig.shared);
    EXPECT_EQ(rig.shared->status.copy().notice.has_value(), c.kept) << c.code.value_or("none");
  }
}

TEST(Shared, DarkFlagAndSlotsStartEmpty) {
  Rig rig;
  EXPECT_FALSE(rig.shared->dark());
  rig.shared->set_dark(true);
  EXPECT_TRUE(rig.shared->dark());
  // An empty slot of this kind holds a null pointer, so a reader has to check its copy before use.
  EXPECT_EQ(rig.shared->video_channel.copy(), nullptr);
  EXPECT_FALSE(rig.shared->last_key_frame.copy());
  EXPECT_FALSE(rig.shared->tray_rect.copy());
  EXPECT_FALSE(rig.shared->last_attempt.copy());
  EXPECT_FALSE(rig.shared->popover_hidden_at.copy());
  rig.shared->last_attempt.set(LastAttempt::Manual{"fe80::1", 5000});
  EXPECT_EQ(rig.shared->last_attempt.copy(), LastAttempt(LastAttempt::Manual{"fe80::1", 5000}));
}

TEST(SharedDeathTest, NestedLocksAreABrokenInvariant) {
  // This style runs the test binary again for the child process, where a plain fork would copy a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Rig rig;
  // Taking the settings while status is held ends the process, even though the two are different
  // locks. Code that needs both has to copy one, let go of it and then take the other.
  EXPECT_DEATH(rig.shared->status.with([&](AppStatus&) { (void)rig.shared->settings.copy(); }),
               "taken while another was held");
}

// ---- the real worker handles over channels ----

TEST(Workers, AudioCommandsArriveInOrderAndAnEndedWorkerDropsThem) {
  auto [tx, rx] = orbilune_core::unbounded_channel<AudioCmd>();
  AudioTx audio(tx);
  send_audio_cmd(audio, AudioCmd::Config{"aac", 44100, 2});
  send_audio_cmd(audio, AudioCmd::Packet{7, {1, 2, 3}});
  send_audio_cmd(audio, AudioCmd::Stop{});
  // try_recv doesn't wait, so each command must already be in the channel when the send returns.
  EXPECT_EQ(rx.try_recv(), AudioCmd(AudioCmd::Config{"aac", 44100, 2}));
  EXPECT_EQ(rx.try_recv(), AudioCmd(AudioCmd::Packet{7, {1, 2, 3}}));
  EXPECT_EQ(rx.try_recv(), AudioCmd(AudioCmd::Stop{}));
  { auto gone = std::move(rx); }
  send_audio_cmd(audio, AudioCmd::Stop{});  // dropped without a report
}

TEST(Workers, QuitSetsTheStopFlagAndWaitsForTheReply) {
  auto [tx, rx] = orbilune_core::unbounded_channel<ScreenCmd>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ScreenWorker worker(tx, flag);
  bool saw_flag_before_quit = false;
  std::thread fake_worker([&rx = rx, &flag, &saw_flag_before_quit] {
    pthread_setname_np(pthread_self(), "test-screen");
    while (auto cmd = rx.recv()) {
      if (auto* q = std::get_if<ScreenCmd::Quit>(&cmd->v)) {
        // The flag is read when Quit is taken from the channel, to show that it was raised before
        // the command was sent. A worker in the middle of a long step can then see it without
        // reading its channel.
        saw_flag_before_quit = flag->load(std::memory_order_acquire);
        q->reply.send(orbilune_base::Unit{});
        return;
      }
    }
  });
  // Stands in the channel ahead of Quit, so the worker has to get past another command before it
  // answers.
  send_screen_cmd(worker, ScreenCmd::SetOff{true});
  auto start = std::chrono::steady_clock::now();
  quit_screen_worker(worker, std::chrono::seconds(30));
  // The wait may last 30 seconds, so ending in under 20 means that the reply ended it and not the
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // saw_flag_before_quit is a plain bool written by the other thread, so it may be read only after
  // the join.
  fake_worker.join();
  EXPECT_TRUE(saw_flag_before_quit);
}

TEST(Workers, QuitReturnsAtTheTimeLimitOrAtOnceForAnEndedWorker) {
  auto [tx, rx] = orbilune_core::unbounded_channel<ScreenCmd>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ScreenWorker worker(tx, flag);
  // A stuck worker: the command waits in the channel unanswered.
  auto start = std::chrono::steady_clock::now();
  // Nothing reads rx here, so no reply comes and the wait runs its full 200 milliseconds.
  quit_screen_worker(worker, std::chrono::milliseconds(200));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // The flag stays raised after the timeout, so a worker that was stuck can still see it later.
  EXPECT_TRUE(flag->load());
  { auto gone = std::move(rx); }
  start = std::chrono::steady_clock::now();
  quit_screen_worker(worker, std::chrono::seconds(30));  // the reply sender is dropped at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Sending to an ended worker must return quietly, as it does for audio.
  send_screen_cmd(worker, ScreenCmd::SessionEnded{});
}

TEST(Workers, SharedRoutesToItsSenders) {
  Rig rig;
  send_audio_cmd(*rig.shared, AudioCmd::Stop{});
  send_screen_cmd(*rig.shared, ScreenCmd::SessionLive{"Pixel 8", asio::ip::make_address("192.168.1.7")});
  send_screen_cmd(*rig.shared, ScreenCmd::SessionEnded{});
  // This leaves two lines in the transcript: the wait with its limit in milliseconds, so 4 seconds
  // reads as 4000ms, and then the Quit command.
  quit_screen_worker(*rig.shared, std::chrono::seconds(4));
  EXPECT_EQ(rig.transcript->lines(),
            (std::vector<std::string>{"audio.Stop", "screen.SessionLive Pixel 8 192.168.1.7", "screen.SessionEnded",
                                      "screen.quit 4000ms", "screen.Quit"}));
  EXPECT_TRUE(rig.screen->stop_flag());
}

}  // namespace
}  // namespace orbilune
