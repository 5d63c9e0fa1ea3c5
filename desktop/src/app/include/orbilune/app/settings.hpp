// The user's settings, their JSON forms and the file settings.json.
#pragma once

#include <orbilune_base/expected.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orbilune {

// Where a phone's mirror window was last placed.
struct MirrorGeom {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> shortEdge;
  bool operator==(const MirrorGeom&) const = default;
};

// Fields in key order; the names are the JSON keys.
struct Settings {
  std::string appearance = "System";
  std::string style = "Native";
  bool launchAtLogin = true;
  bool discoverable = true;
  bool showStats = true;
  std::string quality = "Auto";
  uint32_t fps = 60;
  std::string frame = "Auto";
  bool keepOnTop = true;
  bool audio = false;
  bool dim = false;
  bool remoteControl = true;
  bool keysAsText = true;
  bool showTouches = true;
  bool trustDefault = true;
  uint32_t setupStep = 1;
  bool setupDone = false;
  std::map<std::string, MirrorGeom> mirror;  // by phone peer identifier

  static Settings defaults() { return Settings{}; }

  // Replaces one key with `value` when the whole record still reads; false
  // (record untouched) for an unknown key or an unacceptable value.
  bool set(std::string_view key, nlohmann::json value);

  bool operator==(const Settings&) const = default;
};

// The record as a JSON object with the eighteen keys in order.
nlohmann::ordered_json settings_to_value(const Settings& s);
// Compact (no white space) or the pretty form of settings.json.
std::string settings_to_json(const Settings& s, bool pretty);

// Strict reading of settings.json's text: object or array form, every key
// typed, a repeated key rejects the whole record.
orbilune_base::Expected<Settings, std::string> settings_from_json(std::string_view text);
// The same rules on an already parsed value.
orbilune_base::Expected<Settings, std::string> settings_from_value(const nlohmann::json& value);

// settings.json in `data_dir`, or the defaults for a missing, unreadable or
// invalid file. Never writes.
Settings load_settings(const std::filesystem::path& data_dir);
// Writes settings.json through settings.json.tmp; silent on failure.
void save_settings_file(const Settings& s, const std::filesystem::path& data_dir);
// Takes the copy to save while holding the settings-file lock, so that of two
// concurrent saves the later copy is always the one that lands last.
void save_settings_file_from(const std::function<Settings()>& take_copy, const std::filesystem::path& data_dir);
// Returns once no save is under way (one that started has renamed its file).
void wait_for_settings_save();

}  // namespace orbilune
