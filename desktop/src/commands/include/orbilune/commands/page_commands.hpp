// Bodies of the mirror window's and the other pages' commands.
#pragma once

#include <orbilune/app/settings.hpp>
#include <orbilune/app/shared.hpp>
#include <orbilune_base/expected.hpp>
#include <orbilune_proto/input.hpp>

#include <nlohmann/json.hpp>

#include <string>

namespace orbilune {

void send_input(Shared& shared, orbilune_proto::InputBatch batch);
void send_global(Shared& shared, const std::string& action);
void enable_control(Shared& shared);
void set_screen_off(Shared& shared, bool off);
void show_mirror(Shared& shared);
void hide_mirror(Shared& shared);
void close_window(Shared& shared, const std::string& label);
void mirror_action(Shared& shared, const std::string& action);
void finish_setup(Shared& shared, bool launch_at_login);
Settings get_settings(Shared& shared);
// The new settings, or "unknown setting or bad value: {key}".
orbilune_base::Expected<Settings, std::string> set_setting(Shared& shared, const std::string& key,
                                                          nlohmann::json value);
// "[ui] {msg}" at warn, error or info, target orbilune::commands.
void log_ui(const std::string& level, const std::string& msg);
void demo_set(Shared& shared, const std::string& menu);

struct DevFlags {
  bool input = false;
};
// ORBILUNE_DEV_INPUT read from the process environment at each call.
DevFlags dev_flags();
std::string serialize_dev_flags(const DevFlags& flags);

}  // namespace orbilune
