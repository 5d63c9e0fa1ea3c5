// The worker's commands, ticks and restores, step by step against the fake
// adb: the exact calls of a session, and the edge cases as one table.
#include "worker_rig.hpp"

#include <gtest/gtest.h>

// Rows leave their trailing fields out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <sstream>

namespace {

using namespace orbilune::screen;
using namespace orbilune::screen::testing;
using namespace std::chrono_literals;
using orbilune::ScreenView;

// The USB entry's adb serial is also the hardware serial. The wireless entry has an address and
// port instead, and is known as the same phone only because its query answers "HW1" too.
const std::string kUsb = "HW1";
const std::string kWifi = "192.168.1.20:5555";

// The worker sends this once, before its first device list; lists read later in the same rig come
// without it.
Json start_server_rule() { return rule({"start-server"}, Json::array({reply("")})); }

// One phone by USB and by wireless debugging, awake with its panel on.
Json one_phone_rules() {
  // Both entries can be queried, but the probe, push and agent rules exist only for the USB
  // serial, the one the worker is expected to choose. A tab separates serial and state in the
  // device lines.
  return Json::array({start_server_rule(), devices_rule({kUsb + "\tdevice", kWifi + "\tdevice"}),
                      query_rule(kUsb, "HW1", "Pixel 8", {"192.168.1.20"}),
                      query_rule(kWifi, "HW1", "Pixel 8", {"192.168.1.20"}), probe_rule(kUsb), push_rule(kUsb),
                      agent_rule(kUsb, "sc", "off"), agent_rule(kUsb, "sc", "on"), agent_rule(kUsb, "dm", "off"),
                      agent_rule(kUsb, "dm", "on")});
}
// Starting values for the placeholders of probe_rule; the "set" of an agent reply changes "mode"
// from here.
Json awake_on() { return Json{{"wake", "Awake"}, {"mode", "ON"}}; }

// One JSON array per line, so that an argument with spaces, such as a whole shell command, can
// still be told from several arguments.
std::string show(const std::vector<Args>& calls) {
  std::ostringstream s;
  for (const auto& c : calls) s << Json(c).dump() << "\n";
  return s.str();
}

// Follows one session through live, off, on, off again and end. Each stage clears the records
// first, so its expected lists hold that stage's calls and views alone, in exact order.
TEST(ScreenWorker, SessionGoingLiveAndThePanelOffAndOn) {
  WorkerRig rig;
  rig.adb.scenario(one_phone_rules(), awake_on());
  const std::string jar = rig.jar.string();

  rig.live("Pixel 8", "192.168.1.20");
  // Both entries are queried before one is chosen, and the chosen one is probed at once to learn
  // whether its panel is on.
  EXPECT_EQ(rig.adb.calls(), (std::vector<Args>{{"start-server"}, devices_call(), query_call(kUsb), query_call(kWifi),
                                                probe_call(kUsb)}))
      << show(rig.adb.calls());
  EXPECT_EQ(rig.host->emitted(), (std::vector<ScreenView>{view(true, false, false, kUsb)}));

  rig.adb.clear_calls();
  rig.host->clear();
  rig.set_off(true);
  // The agent's "ok" isn't enough: the probe after it has to show the panel off before the view
  // says so.
  EXPECT_EQ(rig.adb.calls(),
            (std::vector<Args>{push_call(kUsb, jar), agent_call(kUsb, "sc", "off"), probe_call(kUsb)}))
      << show(rig.adb.calls());
  // The busy view still has off as false and no method yet. Both change in the second view, once
  // the probe has agreed.
  EXPECT_EQ(rig.host->emitted(), (std::vector<ScreenView>{view(true, false, true, kUsb),
                                                         view(true, true, false, kUsb, "helper-sc")}));
  // A single wait, because agent_rule changes the mode at once and the first probe after it
  // already reads OFF.
  EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{300ms}));

  rig.adb.clear_calls();
  rig.host->clear();
  rig.set_off(false);
  // Back on with the method that worked; the archive is not copied again.
  EXPECT_EQ(rig.adb.calls(), (std::vector<Args>{probe_call(kUsb), agent_call(kUsb, "sc", "on"), probe_call(kUsb)}))
      << show(rig.adb.calls());
  // Here too off keeps its old value while busy. The method stays in the view after the panel is
  // on, since it is the one to use next time.
  EXPECT_EQ(rig.host->emitted(), (std::vector<ScreenView>{view(true, true, true, kUsb, "helper-sc"),
                                                         view(true, false, false, kUsb, "helper-sc")}));

  // Switched off before the records are cleared, so that what follows shows only what ending the
  // session does.
  rig.set_off(true);
  rig.adb.clear_calls();
  rig.host->clear();
  rig.ended();
  // The panel comes back on before the view says so.
  EXPECT_EQ(rig.adb.calls(), (std::vector<Args>{probe_call(kUsb), agent_call(kUsb, "sc", "on"), probe_call(kUsb)}));
  // One view only: the restore at the end of a session publishes no busy view of its own.
  EXPECT_EQ(rig.host->emitted(), (std::vector<ScreenView>{view(false, false, false, std::nullopt)}));
  // Read from the fake's own state, so it holds whatever the worker believes about the panel.
  EXPECT_EQ(rig.adb.state()["mode"], "ON");

  const auto logs = rig.logs();
  // Each line must be there somewhere; their order and further lines aren't checked.
  for (const char* line : {"screen: phone \"Pixel 8\" (Some(192.168.1.20)) is adb device HW1",
                           "screen: phone panel off (helper-sc)", "screen: phone panel on (helper-sc)",
                           "screen: phone panel back on"}) {
    EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end()) << line;
  }
  // The path differs from run to run, so only the start is compared. A count of 1 shows adb is
  // looked up and reported once, not for every command.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with("screen: adb at "); }),
            1);
}

// One row: the adb scenario, the environment, the steps, and what must hold
// afterwards. Steps: "live:<model>[:<addr>]", "off", "on", "ended", "probe",
// "tick", "later" (10 s pass, then a tick), "quit", "clear" (forget the calls,
// views and sleeps so far).
struct Row {
  const char* name;
  Json rules;
  // Where the phone starts. A "mode" of OFF stands for a panel left off by an earlier run.
  Json state;
  // Set over the rig's own values, so a row names only what it changes. An empty string counts as
  // a value here: the variable stays set.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> steps;
  // Compared with the worker's state rather than the last published view, so it can be checked
  // even after a quit, when nothing is published.
  ScreenView final_view;
  // Leaving it empty skips the check, while an empty list demands that adb wasn't called at all.
  // Without a "clear" it covers the whole row, "start-server" included.
  std::optional<std::vector<Args>> calls;  // after the last "clear"
  // Lines that must occur; others may too. "clear" doesn't drop log lines, so these can come from
  // any step.
  std::vector<std::string> logs;
  // 0 is a real expectation, as in the row that switches on a panel already on: the view is
  // published but changes nothing. Left out, the number isn't checked.
  std::optional<std::size_t> emits;  // after the last "clear"
};

// FAIL() needs a function returning void, which is why the quit result comes back through a
// reference. It leaves only this function, so the row's later steps still run.
void run_step(WorkerRig& rig, const std::string& step, bool& answered) {
  if (step.starts_with("live:")) {
    const std::string rest = step.substr(5);
    const auto colon = rest.find(':');
    if (colon == std::string::npos) rig.live(rest);
    else rig.live(rest.substr(0, colon), rest.substr(colon + 1));
  } else if (step == "off") rig.set_off(true);
  else if (step == "on") rig.set_off(false);
  else if (step == "ended") rig.ended();
  else if (step == "probe") rig.probe();
  else if (step == "tick") screen_tick(rig.st);
  else if (step == "later") {
    // The fake clock has to move first. A plain "tick" leaves the time as it is, so work that
    // waits for an interval isn't due again.
    rig.clock->advance(10s);
    screen_tick(rig.st);
  } else if (step == "quit") answered = rig.quit() && answered;
  else if (step == "clear") {
    rig.adb.clear_calls();
    rig.host->clear();
    rig.sleeps.clear();
  } else FAIL() << "unknown step " << step;
}

// Puts a row's special answers in front of the usual ones. A rule for the sc agent's "off", for
// example, hides the one from one_phone_rules, while probes and pushes still get their usual
// answers. The rules are taken by value, so the caller's list is unchanged.
Json with(Json rules, std::initializer_list<Json> more) {
  // Earlier rules win: the row's own go first.
  Json out = Json::array();
  for (const auto& r : more) out.push_back(r);
  for (const auto& r : rules) out.push_back(r);
  return out;
}

// The status may be 0 as well: an agent that prints "done" and exits with 0 has still failed,
// because its answer lacks "ok ".
Json failing(const Args& args, std::string out, int code) { return rule(args, Json::array({reply(out, code)})); }

TEST(ScreenWorker, EdgeCases) {
  // Exits with 0 but names neither wakefulness nor power mode. After a successful agent call the
  // worker then accepts the switch and doesn't probe again.
  const Json probe_unreadable = rule(probe_call(kUsb), Json::array({reply("dumpsys: not found\n", 0)}));
  // Different hardware serials make these two phones, and the model alone can't decide between
  // them, so neither is chosen. In the row with ticks, two device lists are read without queries
  // as long as the entries stay the same; the explicit probe then reads the list a third time and
  // queries A and B again.
  const Json two_pixels = Json::array({start_server_rule(), devices_rule({"A\tdevice", "B\tdevice"}),
                                       query_rule("A", "HWA", "Pixel 8", {}), query_rule("B", "HWB", "Pixel 8", {})});
  // Added at the end rather than through with(), since one_phone_rules has no rules for these
  // calls that could hide them.
  Json cmd_rules = one_phone_rules();
  {
    // An empty answer counts as success for the display command, unlike the agent, which has to
    // say "ok ". Output such as "Error: bad display" is a failure even with status 0.
    Json off = reply("");
    off["set"] = {{"mode", "OFF"}};
    Json on = reply("");
    on["set"] = {{"mode", "ON"}};
    cmd_rules.push_back(rule(cmd_call(kUsb, true), Json::array({off})));
    cmd_rules.push_back(rule(cmd_call(kUsb, false), Json::array({on})));
  }
  // The agent's answer also puts the phone to sleep. When "on" follows, the probe reads Asleep, so
  // no switch command is sent and the view simply goes back to on.
  Json asleep_after_off = reply("ok off\n");
  asleep_after_off["set"] = {{"mode", "OFF"}, {"wake", "Asleep"}};

  // Each row gets a new rig, so their order doesn't matter. Where a rule lists several replies,
  // successive calls use them in turn: in the row about the phone's own button, going live reads
  // ON, the probe after switching off reads OFF, and the tick reads 2, which counts as on. In the
  // row of the phone that goes away, the first device list has HW1 and the second is empty. Fields
  // left out at the end of a row aren't checked.
  const Row rows[] = {
      {"wireless entry whose query fails: no group, no serial",
       with(Json::array({start_server_rule(), devices_rule({kWifi + "\tdevice"})}),
            {failing(query_call(kWifi), "error: closed\n", 1)}),
       awake_on(), {}, {"live:Pixel 8:192.168.1.20"}, view(false, false, false, std::nullopt), std::nullopt,
       {"screen: no adb device matches \"Pixel 8\" (Some(192.168.1.20)) among [\"192.168.1.20:5555\"]"}},
      {"two phones of one model: no match, then nothing queried until a probe",
       two_pixels, awake_on(), {}, {"live:Pixel 8", "clear", "tick", "later", "later", "probe"},
       view(false, false, false, std::nullopt),
       std::vector<Args>{devices_call(), devices_call(), devices_call(), query_call("A"), query_call("B")},
       {"screen: no adb device matches \"Pixel 8\" (None) among [\"A\", \"B\"]"}, 0},
      {"a repeated live for the same model keeps the unmatched list",
       two_pixels, awake_on(), {}, {"live:Pixel 8", "clear", "live:Pixel 8"}, view(false, false, false, std::nullopt),
       std::vector<Args>{devices_call()}, {}},
      {"a live for another model queries again",
       two_pixels, awake_on(), {}, {"live:Pixel 8", "clear", "live:Pixel 7"}, view(false, false, false, std::nullopt),
       std::vector<Args>{devices_call(), query_call("A"), query_call("B")}, {}},
      {"loopback session address: the model decides",
       Json::array({start_server_rule(), devices_rule({kUsb + "\tdevice"}), query_rule(kUsb, "HW1", "pixel-8", {"10.0.0.2"}),
                    probe_rule(kUsb)}),
       awake_on(), {}, {"live:Pixel 8:127.0.0.1"}, view(true, false, false, kUsb), std::nullopt,
       {"screen: phone \"Pixel 8\" (Some(127.0.0.1)) is adb device HW1"}},
      {"unauthorised device: not queried, no no-match line",
       Json::array({start_server_rule(), devices_rule({kUsb + "\tunauthorized", "X\toffline"})}), awake_on(), {},
       {"live:Pixel 8"}, view(false, false, false, std::nullopt),
       std::vector<Args>{{"start-server"}, devices_call()}, {}},
      {"device gone while off: off and method forgotten",
       with(one_phone_rules(),
            {rule(devices_call(), Json::array({reply("List of devices attached\nHW1\tdevice\n"),
                                               reply("List of devices attached\n\n")}))}),
       awake_on(), {}, {"live:Pixel 8", "off", "clear", "later"}, view(false, false, false, std::nullopt),
       std::vector<Args>{probe_call(kUsb), devices_call()}, {"screen: adb device HW1 went away"}},
      {"stored method: cmd off, and cmd again to switch on",
       cmd_rules, awake_on(), {{"ORBILUNE_SCREEN_METHOD", "cmd"}}, {"live:Pixel 8", "clear", "off", "on"},
       view(true, false, false, kUsb, "cmd"),
       std::vector<Args>{cmd_call(kUsb, true), probe_call(kUsb), probe_call(kUsb), cmd_call(kUsb, false),
                         probe_call(kUsb)},
       {"screen: phone panel off (cmd)", "screen: phone panel on (cmd)"}},
      {"only dm selects helper-dm", one_phone_rules(), awake_on(), {{"ORBILUNE_SCREEN_METHOD", "helper-dm"}},
       {"live:Pixel 8", "off"}, view(true, true, false, kUsb, "helper-sc"), std::nullopt,
       {"screen: phone panel off (helper-sc)"}},
      {"dm", one_phone_rules(), awake_on(), {{"ORBILUNE_SCREEN_METHOD", "dm"}}, {"live:Pixel 8", "off"},
       view(true, true, false, kUsb, "helper-dm"), std::nullopt, {"screen: phone panel off (helper-dm)"}},
      {"switching on a phone that fell asleep: nothing but the probe",
       with(one_phone_rules(), {rule(agent_call(kUsb, "sc", "off"), Json::array({asleep_after_off}))}), awake_on(), {},
       {"live:Pixel 8", "off", "clear", "on"}, view(true, false, false, kUsb, "helper-sc"),
       std::vector<Args>{probe_call(kUsb)}, {"screen: phone panel on (helper-sc)"}},
      {"a panel left off by an earlier run, both helpers failing",
       with(one_phone_rules(), {failing(agent_call(kUsb, "sc", "on"), "boom\n", 1),
                                failing(agent_call(kUsb, "dm", "on"), "Exception in thread main\n", 0)}),
       Json{{"wake", "Awake"}, {"mode", "OFF"}}, {}, {"live:Pixel 8"}, view(true, false, false, kUsb),
       std::vector<Args>{{"start-server"}, devices_call(), query_call(kUsb), query_call(kWifi), probe_call(kUsb),
                         probe_call(kUsb), push_call(kUsb, "*"), agent_call(kUsb, "sc", "on"), push_call(kUsb, "*"),
                         agent_call(kUsb, "dm", "on")},
       {"screen: the phone's panel was left off; turning it back on",
        "screen: couldn't turn the panel back on: helper-sc: helper exit 1: boom; helper-dm: helper exit 0: Exception "
        "in thread main"}},
      {"a panel left off by an earlier run, turned back on",
       one_phone_rules(), Json{{"wake", "Awake"}, {"mode", "OFF"}}, {}, {"live:Pixel 8"},
       view(true, false, false, kUsb, "helper-sc"), std::nullopt,
       {"screen: the phone's panel was left off; turning it back on"}},
      {"agent without \"ok \": failure, and the archive is copied again",
       with(one_phone_rules(), {failing(agent_call(kUsb, "sc", "off"), "done\n", 0)}), awake_on(), {},
       {"live:Pixel 8", "clear", "off", "off"}, view(true, false, false, kUsb, std::nullopt, "Couldn't turn the phone screen off"),
       std::vector<Args>{push_call(kUsb, "*"), agent_call(kUsb, "sc", "off"), push_call(kUsb, "*"),
                         agent_call(kUsb, "sc", "off")},
       {"screen: couldn't turn the phone screen off: helper-sc: helper exit 0: done"}},
      {"display command errors with status 0",
       with(one_phone_rules(), {rule(cmd_call(kUsb, true), Json::array({reply("Error: bad display\n"),
                                                                           reply("Unknown command: power-off\n")}))}),
       awake_on(), {{"ORBILUNE_SCREEN_METHOD", "cmd"}}, {"live:Pixel 8", "off", "off"},
       view(true, false, false, kUsb, std::nullopt, "Couldn't turn the phone screen off"), std::nullopt,
       {"screen: couldn't turn the phone screen off: cmd: exit 0: Error: bad display",
        "screen: couldn't turn the phone screen off: cmd: exit 0: Unknown command: power-off"}},
      {"a panel that never changes: five probes, then the panel is still on",
       with(one_phone_rules(), {rule(agent_call(kUsb, "sc", "off"), Json::array({reply("ok\u0020\n")}))}), awake_on(), {},
       {"live:Pixel 8", "clear", "off"}, view(true, false, false, kUsb, std::nullopt, "Couldn't turn the phone screen off"),
       std::nullopt, {"screen: couldn't turn the phone screen off: helper-sc: the panel is still on"}},
      {"unreadable probe after a successful command: done",
       with(one_phone_rules(), {probe_unreadable}), awake_on(), {}, {"live:Pixel 8", "clear", "off"},
       view(true, true, false, kUsb, "helper-sc"),
       std::vector<Args>{push_call(kUsb, "*"), agent_call(kUsb, "sc", "off"), probe_call(kUsb)}, {}},
      {"the phone's own button turned the panel back on",
       with(one_phone_rules(), {rule(probe_call(kUsb), Json::array({reply("mWakefulness=Awake\npowerMode=ON\n"),
                                                                     reply("mWakefulness=Awake\npowerMode=OFF\n"),
                                                                     reply("mWakefulness=Awake\npowerMode=2\n")}))}),
       awake_on(), {}, {"live:Pixel 8", "off", "clear", "tick"}, view(true, false, false, kUsb, "helper-sc"),
       std::vector<Args>{probe_call(kUsb)}, {"screen: the phone's panel was turned back on on the phone"}, 1},
      {"no archive anywhere", one_phone_rules(), awake_on(), {{"ORBILUNE_SCREEN_JAR", ""}}, {"live:Pixel 8", "off"},
       view(true, false, false, kUsb, std::nullopt, "Couldn't turn the phone screen off"), std::nullopt,
       {"screen: couldn't turn the phone screen off: helper-sc: helper jar not found"}},
      {"adb switched off", one_phone_rules(), awake_on(), {{"ORBILUNE_ADB", "none"}, {"PATH", ""}},
       {"live:Pixel 8", "off", "live:Pixel 8"},
       view(false, false, false, std::nullopt, std::nullopt, std::nullopt), std::vector<Args>{},
       {"screen: adb not found; true screen-off unavailable (Dim phone only)"}},
      {"off without adb: the debugging hint", one_phone_rules(), awake_on(), {{"ORBILUNE_ADB", "0"}},
       {"live:Pixel 8", "off"},
       view(false, false, false, std::nullopt, std::nullopt, "Turn on USB or Wireless debugging for true screen-off"),
       std::vector<Args>{}, {}},
      {"off to the value it has: published, not emitted", one_phone_rules(), awake_on(), {},
       {"live:Pixel 8", "clear", "on"}, view(true, false, false, kUsb), std::vector<Args>{}, {}, 0},
      {"off and probe outside a session: ignored", one_phone_rules(), awake_on(), {}, {"off", "probe", "tick", "later"},
       view(false, false, false, std::nullopt), std::vector<Args>{}, {}, 0},
      {"two quits: both answered, the second switches nothing", one_phone_rules(), awake_on(), {},
       {"live:Pixel 8", "off", "clear", "quit", "quit"}, view(true, false, false, kUsb, "helper-sc"),
       std::vector<Args>{probe_call(kUsb), agent_call(kUsb, "sc", "on"), probe_call(kUsb)},
       {"screen: phone panel back on"}, 0},
      {"after quit, commands run unpublished", one_phone_rules(), awake_on(), {},
       {"quit", "clear", "live:Pixel 8", "off"}, view(true, true, false, kUsb, "helper-sc"),
       std::vector<Args>{{"start-server"}, devices_call(), query_call(kUsb), query_call(kWifi), probe_call(kUsb),
                         push_call(kUsb, "*"), agent_call(kUsb, "sc", "off"), probe_call(kUsb)},
       {"screen: phone panel off (helper-sc)"}, 0},
      {"a model with quotes and control characters is escaped in the log",
       Json::array({start_server_rule(), devices_rule({"Z\tdevice"}), query_rule("Z", "HWZ", "Other", {})}), awake_on(),
       {}, {"live:Evil \"8\"\n\x1b[2J"}, view(false, false, false, std::nullopt), std::nullopt,
       {"screen: no adb device matches \"Evil \\\"8\\\"\\n\\u{1b}[2J\" (None) among [\"Z\"]"}},
  };
  // The checks inside don't stop the test, so one failing row doesn't hide the results of the
  // others; the trace names the row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WorkerRig rig;
    // The worker's setup has already run in the rig's constructor, so a row depends on these
    // variables being read later, when a command needs them.
    for (const auto& [k, v] : row.env) rig.env->set(k, v);
    rig.adb.scenario(row.rules, row.state);
    // Stays true only if every quit was answered. run_step calls quit() before looking at the old
    // value, so a second quit is carried out even when the first got no reply.
    bool answered = true;
    for (const auto& s : row.steps) run_step(rig, s, answered);
    EXPECT_TRUE(answered);
    const ScreenView v = screen_view(rig.st);
    EXPECT_EQ(v, row.final_view) << "view: available=" << v.available << " off=" << v.off << " busy=" << v.busy
                                 << " serial=" << v.serial.value_or("-") << " method=" << v.method.value_or("-")
                                 << " error=" << v.error.value_or("-");
    if (row.calls) {
      auto got = rig.adb.calls();
      // A "*" in an expected call stands for the archive's path.
      bool same = got.size() == row.calls->size();
      // The counts are compared first, and same ends the loop at the first difference, so neither
      // list is read past its end.
      for (std::size_t i = 0; same && i < got.size(); ++i) {
        const Args& want = (*row.calls)[i];
        same = want.size() == got[i].size();
        // "*" replaces one whole argument, not part of one: "push", "*" fits "push" followed by
        // any path, but the serial and the target still have to agree.
        for (std::size_t k = 0; same && k < want.size(); ++k) same = want[k] == "*" || want[k] == got[i][k];
      }
      EXPECT_TRUE(same) << "calls:\n" << show(got);
    }
    const auto logs = rig.logs();
    for (const auto& line : row.logs) {
      EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end()) << "missing log line: " << line;
    }
    if (row.emits) {
      EXPECT_EQ(rig.host->emitted().size(), *row.emits);
    }
  }
}

// Going live logs the line once. The ticks after it see the same two devices, and a repeated line
// each time would fill the log.
TEST(ScreenWorker, NoMatchLineLoggedOnceWhileTheListStays) {
  WorkerRig rig;
  rig.adb.scenario(Json::array({start_server_rule(), devices_rule({"A\tdevice", "B\tdevice"}),
                                query_rule("A", "HWA", "Pixel 8", {}), query_rule("B", "HWB", "Pixel 8", {})}),
                   awake_on());
  rig.live("Pixel 8");
  for (int i = 0; i < 3; ++i) {
    // Ten seconds each time, as in the step "later", so every round is due to read the device list
    // again.
    rig.clock->advance(10s);
    screen_tick(rig.st);
  }
  const auto logs = rig.logs();
  // Compared by its start, so a repeat naming other devices would be counted too.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.starts_with("screen: no adb device matches"); }),
            1);
}

// Without a path in the environment, the archive comes from the host's resource directory under
// its fixed name, orbilune-screen.jar.
TEST(ScreenWorker, ArchiveFromTheResourceDirectory) {
  WorkerRig rig;
  // The rig's constructor sets this to its own file, which would otherwise be the one pushed.
  rig.env->unset("ORBILUNE_SCREEN_JAR");
  // Inside the fake adb's folder, so it is removed together with it.
  const auto res = rig.adb.dir() / "resources";
  std::filesystem::create_directories(res);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // worker looks for it.
  std::ofstream(res / "orbilune-screen.jar") << "PK";
  // Set after the worker's setup, so the test also shows that the host is asked when the archive
  // is needed.
  rig.host->set_resource_dir(res);
  rig.adb.scenario(one_phone_rules(), awake_on());
  rig.live("Pixel 8");
  rig.set_off(true);
  const auto calls = rig.adb.calls();
  // Looks for this one call instead of comparing the whole list, as only the source of the archive
  // matters here. The full path is given, since "*" has no special meaning in a plain comparison.
  EXPECT_NE(std::find(calls.begin(), calls.end(), push_call(kUsb, (res / "orbilune-screen.jar").string())), calls.end())
      << show(calls);
  const auto logs = rig.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "screen: pushing " + (res / "orbilune-screen.jar").string() + " to HW1"),
            logs.end());
}

}  // namespace
