/*
 * Sends control batches through CtlRig and checks what they leave behind: transcript lines,
 * warnings, stored settings, captures, scripts and files in the control directory. Most checks
 * compare exact text, so rewording a log message in the command code also means changing it here.
 */
#include "ctl_rig.hpp"

#include <orbilune/app/snapshot.hpp>
#include <orbilune_base/log.hpp>
#include <orbilune_proto/input.hpp>

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

namespace orbilune {
namespace {

using test::CtlRig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One line at a time: what it reaches, and the only warning it may give.
TEST(CtlCommands, EachCommandReachesItsOperation) {
  struct Case {
    std::string line;
    std::vector<std::string> calls;  // transcript lines that must appear, in order
    std::string warning;             // empty: none
  } cases[] = {
      {"stop now", {"node.stop user", "shell.post_close_mirror_window"}, ""},
      {"accept", {"node.send_cmd Confirm accept=true trust=true"}, ""},
      {"decline", {"node.send_cmd Confirm accept=false trust=false", "shell.hide_popover"}, ""},
      {"connect", {"node.dial_peer newest"}, ""},
      {"screen  off", {"screen.SetOff true"}, ""},
      {"screen on", {"screen.SetOff false"}, ""},
      {"screen probe", {"screen.Probe"}, ""},
      {"screen OFF", {}, "dev ctl screen: expected off|on|probe, got \"OFF\""},
      {"screen \"x\\", {}, "dev ctl screen: expected off|on|probe, got \"\\\"x\\\\\""},
      {"popover", {"shell.post_show_popover"}, ""},
      {"enable_control", {"shell.emit settings"}, ""},
      {"set fps 30", {"shell.emit settings"}, ""},
      {"set fps", {}, "dev ctl set: unknown setting or bad value: fps"},
      {"set nope 1", {}, "dev ctl set: unknown setting or bad value: nope"},
      {"quit", {"screen.quit 4000ms", "screen.Quit", "node.stop quit", "shell.exit 0"}, ""},
      {"Stop", {}, "dev ctl: unknown command Stop"},
      {"STATE x", {}, "dev ctl: unknown command STATE"},
  };
  // Each line gets a rig of its own, so settings, transcript and the done file of one case cannot
  // satisfy the next.
  for (const auto& c : cases) {
    CtlRig r;
    r.shared().status.with([](AppStatus& st) {
      // Two recents show that connect takes the front entry, here "newest".
      st.menu = Menu::Live;
      st.recents = {TrustedPeer{"newest", "A", "", "android", 9, {}}, TrustedPeer{"older", "B", "", "android", 1, {}}};
    });
    // Opened after the rig is built, because the front record is later expected to be the echo of
    // the command.
    orbilune_log::CaptureSink logs;
    r.batch(c.line);
    const auto lines = r.take();
    // Keeps just the expected lines, in the order they were emitted. Other transcript lines are
    // ignored, while a missing, repeated or misplaced expected line fails the comparison.
    std::vector<std::string> seen;
    for (const auto& l : lines)
      if (std::find(c.calls.begin(), c.calls.end(), l) != c.calls.end()) seen.push_back(l);
    EXPECT_EQ(seen, c.calls) << c.line;
    // The target is part of the text, so a warning from any other logger fails the case too.
    std::vector<std::string> warnings;
    for (const auto& rec : logs.records())
      if (rec.level == orbilune_log::Level::warn) warnings.push_back(rec.target + ": " + rec.message);
    if (c.warning.empty()) {
      EXPECT_THAT(warnings, IsEmpty()) << c.line;
    } else {
      EXPECT_THAT(warnings, ElementsAre("orbilune: " + c.warning)) << c.line;
    }
    EXPECT_EQ(logs.texts("orbilune").front(), "dev ctl: " + c.line) << "echoed first";
    EXPECT_EQ(test::read_file(r.path / "done"), "1") << c.line;
  }
}

TEST(CtlCommands, GlobalIsOneEncodedBatchOnTheInputChannel) {
  CtlRig r;
  // The second space belongs to the argument, which is why the decoded action is " Home" and not
  // "Home".
  r.batch("global  Home");
  auto raws = r.rig.node->raws();
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(raws[0].channel, 3);
  auto batch = orbilune_proto::decode_input_batch(raws[0].bytes);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->events.size(), 1u);
  EXPECT_EQ(std::get<orbilune_proto::Global>(batch->events[0].as_variant()).action, " Home") << "passed on unchanged";

  CtlRig no_node(testing::RigOptions::without_node());
  no_node.batch("global Back\nconnect");
  EXPECT_THAT(no_node.take(), IsEmpty()) << "no node, and connect without a trusted phone: nothing";
}

TEST(CtlCommands, SetStoresGoodValuesOnly) {
  CtlRig r;
  orbilune_log::CaptureSink logs;
  // The third line splits into "fps" and "45 fps", which is not one JSON value, so the 30 stored
  // by the first line stays. The last line names a setting but gives no value.
  r.batch("set fps 30\nset appearance \"Dark\"\nset fps 45 fps\nset dim");
  const Settings s = settings_snapshot(r.shared());
  EXPECT_EQ(s.fps, 30u);
  EXPECT_EQ(s.appearance, "Dark");
  EXPECT_FALSE(s.dim);
  std::vector<std::string> warns;
  for (const auto& rec : logs.records())
    if (rec.level == orbilune_log::Level::warn) warns.push_back(rec.message);
  ASSERT_EQ(warns.size(), 2u);
  // rfind from position 0 is a prefix test; the rest of the message is the JSON library's own
  // wording.
  EXPECT_EQ(warns[0].rfind("dev ctl set: bad JSON value: [json.exception.parse_error", 0), 0u) << warns[0];
  EXPECT_EQ(warns[1], "dev ctl set: unknown setting or bad value: dim");
  // Read back from disk, to show that the value was saved and not just held in memory.
  auto saved = nlohmann::json::parse(test::read_file(r.rig.data_dir / "settings.json"));
  EXPECT_EQ(saved["fps"], 30);
}

TEST(CtlCommands, StateSnapAndJs) {
  CtlRig r;
  r.shared().status.with([](AppStatus& st) { st.peer = PeerInfo{"p", "Pixel \"8\"", "", "android"}; });
  // A snap without a name uses "ctl", further words all belong to the name, and the "../x" one
  // must not reach the capturer. The js argument is passed on whole, spaces and quotes included.
  r.batch("state\nsnap out\nsnap out two words\nsnap out ../x\njs qbDev('tap', 1)\n");
  EXPECT_EQ(test::read_file(r.path / "state.json"), serialize_app_state(get_state(r.shared()), true));
  // The comparison above uses the serializer on both sides, so this pins the layout itself:
  // two-space indentation and one field per line.
  EXPECT_NE(test::read_file(r.path / "state.json").find("\n  \"menu\": \"idle\",\n"), std::string::npos);
  EXPECT_THAT(r.capturer->calls, ElementsAre("out|ctl", "out|two words"));
  EXPECT_THAT(r.scripts, ElementsAre("qbDev('tap', 1)"));

  orbilune_log::CaptureSink logs;
  r.mirror_open = false;
  r.batch("js 1");
  EXPECT_TRUE(logs.contains("dev ctl js: no mirror window"));
}

TEST(CtlCommands, DoneAfterEveryBatchWhateverItHeld) {
  for (const char* text : {"", "\n\n \r\n", "nonsense\nset fps x", "state"}) {
    CtlRig r;
    r.batch(text);
    EXPECT_EQ(test::read_file(r.path / "done"), "1") << text;
    // Without this the second check could pass on the file left by the first batch.
    std::filesystem::remove(r.path / "done");
    r.batch(text);
    EXPECT_EQ(test::read_file(r.path / "done"), "1") << "written again: " << text;
  }
}

}  // namespace
}  // namespace orbilune
