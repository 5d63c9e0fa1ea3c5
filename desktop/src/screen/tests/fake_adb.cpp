/*
 * Gives a test a fake adb in a folder of its own and talks to it through files there. The rules
 * and the starting state go out as scenario.json, the calls made come back from calls.jsonl and
 * the changed state from state.json. The free functions build both sides of a test: the argument
 * lists expected from the worker, and the rules that answer them. Rules such as the one from
 * query_rule take their arguments from the matching call function, so rule and expectation stay in
 * step.
 */
#include "fake_adb.hpp"

#include <orbilune/screen/adb.hpp>
#include <orbilune/screen/panel.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orbilune::screen::testing {

namespace fs = std::filesystem;

namespace {
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::trunc);
  f << text;
}
std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  // A file that doesn't exist leaves the text empty, which calls() and state() take as nothing
  // recorded yet.
  s << f.rdbuf();
  return s.str();
}
}  // namespace

FakeAdb::FakeAdb() {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test programs apart, the counter the instances within one
  // program.
  dir_ = fs::temp_directory_path() /
         ("orbilune-fake-adb-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // A folder left by an earlier process with the same id would make create_symlink throw.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  adb_ = dir_ / "adb";
  fs::create_symlink(ORBILUNE_FAKE_ADB, adb_);
  scenario(Json::array());
}

FakeAdb::~FakeAdb() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FakeAdb::scenario(const Json& rules, const Json& state) {
  std::error_code ec;
  // The old state has to go, or state() would still report values from the scenario before.
  fs::remove(dir_ / "state.json", ec);
  write_file(dir_ / "scenario.json", Json{{"rules", rules}, {"state", state}}.dump());
}

std::vector<Args> FakeAdb::calls() const {
  std::vector<Args> out;
  std::istringstream lines(read_file(dir_ / "calls.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(Json::parse(line).get<Args>());
  }
  return out;
}

void FakeAdb::clear_calls() {
  std::error_code ec;
  fs::remove(dir_ / "calls.jsonl", ec);
}

Json FakeAdb::state() const {
  const std::string text = read_file(dir_ / "state.json");
  return text.empty() ? Json::object() : Json::parse(text)["state"];
}

Json rule(Args args, Json replies, Json when) {
  return Json{{"args", std::move(args)}, {"replies", std::move(replies)}, {"when", std::move(when)}};
}

Json reply(std::string out, int code) { return Json{{"out", std::move(out)}, {"code", code}}; }

Args devices_call() { return {"devices"}; }
Args query_call(const std::string& serial) { return {"-s", serial, "shell", std::string(kDeviceQueryCommand)}; }
Args probe_call(const std::string& serial) { return {"-s", serial, "shell", std::string(kProbeCommand)}; }
Args push_call(const std::string& serial, const std::string& jar) {
  return {"-s", serial, "push", jar, std::string(kAgentPhonePath)};
}
Args agent_call(const std::string& serial, const std::string& mode, const std::string& to) {
  // Any mode but "dm" means the sc helper, and any target but "off" means on.
  return {"-s", serial, "shell",
          agent_command(mode == "dm" ? PanelMethod::helper_dm : PanelMethod::helper_sc, to == "off")};
}
Args cmd_call(const std::string& serial, bool off) {
  return {"-s", serial, "shell", std::string(off ? kDisplayOffCommand : kDisplayOnCommand)};
}

Json devices_rule(const std::vector<std::string>& lines) {
  std::string out = "List of devices attached\n";
  for (const auto& l : lines) out += l + "\n";
  out += "\n";
  return rule(devices_call(), Json::array({reply(out)}));
}

Json query_rule(const std::string& serial, const std::string& hw_serial, const std::string& model,
                const std::vector<std::string>& addrs) {
  std::string out = hw_serial + "\n" + model + "\n";
  out += "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n";
  int n = 2;
  for (const auto& a : addrs) {
    const bool v6 = a.find(':') != std::string::npos;
    out += std::to_string(n++) + ": wlan0    " + (v6 ? "inet6 " : "inet ") + a + (v6 ? "/64" : "/24") +
           " scope global wlan0\\       valid_lft forever preferred_lft forever\n";
  }
  return rule(query_call(serial), Json::array({reply(out)}));
}

Json probe_rule(const std::string& serial) {
  // The placeholders take the state's current values, so one rule serves probes before and after a
  // switch.
  return rule(probe_call(serial),
              Json::array({reply("  mWakefulness=${wake}\nDisplay 4619827259835644672 (HWC display 0): "
                                 "port=0 pnpId=GGL displayName=\"EMU_display_0\" powerMode=${mode}, activeMode=1\n")}));
}

Json agent_rule(const std::string& serial, const std::string& mode, const std::string& to) {
  Json r = reply("ok " + to + "\n");
  // Upper case, as the probe prints this value after "powerMode=".
  r["set"] = {{"mode", to == "off" ? "OFF" : "ON"}};
  return rule(agent_call(serial, mode, to), Json::array({r}));
}

Json push_rule(const std::string& serial) {
  return rule({"-s", serial, "push", "*", std::string(kAgentPhonePath)},
              Json::array({reply("x.jar: 1 file pushed, 0 skipped. 0.4 MB/s (2038 bytes in 0.005s)\n")}));
}

}  // namespace orbilune::screen::testing
