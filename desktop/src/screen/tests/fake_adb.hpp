// The fake adb of the tests (fake_adb.py) in a folder of its own, and the
// rules of a phone's usual answers.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace orbilune::screen::testing {

using Json = nlohmann::json;
using Args = std::vector<std::string>;

class FakeAdb {
 public:
  FakeAdb();
  ~FakeAdb();
  FakeAdb(const FakeAdb&) = delete;
  FakeAdb& operator=(const FakeAdb&) = delete;

  // The program to run ("adb" in the folder).
  const std::filesystem::path& path() const { return adb_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Replaces the scenario; the state starts over and the calls are kept.
  void scenario(const Json& rules, const Json& state = Json::object());
  std::vector<Args> calls() const;
  void clear_calls();
  Json state() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path adb_;
};

// Rules, each {"args": ..., "replies": [...]}.
Json rule(Args args, Json replies, Json when = Json::object());
Json reply(std::string out, int code = 0);

// "devices" listing these lines after the header.
Json devices_rule(const std::vector<std::string>& lines);
// The per-device query of `serial`.
Json query_rule(const std::string& serial, const std::string& hw_serial, const std::string& model,
                const std::vector<std::string>& addrs);
// The probe of `serial` from the state's "wake" and "mode".
Json probe_rule(const std::string& serial);
// The agent in `mode` ("sc", "dm") switching to `state` ("off", "on"):
// answers "ok " and sets the state's "mode".
Json agent_rule(const std::string& serial, const std::string& mode, const std::string& to);
Json push_rule(const std::string& serial);

Args devices_call();
Args query_call(const std::string& serial);
Args probe_call(const std::string& serial);
Args push_call(const std::string& serial, const std::string& jar);
Args agent_call(const std::string& serial, const std::string& mode, const std::string& to);
Args cmd_call(const std::string& serial, bool off);

}  // namespace orbilune::screen::testing
