/*
 * Carries out what the pages ask for: input to the phone, window changes, settings and setup,
 * logging and demo scenes. The bodies work on the state in Shared and pass effects on to the node,
 * windows, system or pages it holds. Changes to settings follow one order: alter the stored
 * settings, save them, apply the effects, then emit the settings to the pages. Commands that make
 * no sense in the current state return quietly, and the page still gets a successful reply.
 */
#include "orbilune/commands/page_commands.hpp"

#include <orbilune/app/settings_push.hpp>
#include <orbilune/app/snapshot.hpp>
#include <orbilune_base/log.hpp>

#include <fmt/format.h>

namespace orbilune {

namespace {

// The answer holds for the moment of the call; the menu may change before the caller acts on it.
bool menu_is(Shared& shared, std::initializer_list<Menu> menus) {
  return shared.status.with([&](const AppStatus& st) {
    for (Menu m : menus)
      if (st.menu == m) return true;
    return false;
  });
}

}  // namespace

// Empty batches and input without a node are dropped without an error.
void send_input(Shared& shared, orbilune_proto::InputBatch batch) {
  if (batch.events.empty()) return;
  if (shared.node) shared.node->send_input(std::move(batch));
}

// Wraps the action as a batch of one event, so it takes the same way to the node as other input.
// The action's text is not checked here.
void send_global(Shared& shared, const std::string& action) {
  if (!shared.node) return;
  orbilune_proto::InputBatch batch;
  batch.events.push_back(orbilune_proto::InputEvent{orbilune_proto::Global{action}});
  shared.node->send_input(std::move(batch));
}

// Has the same effects as set_setting with "remoteControl" and true, but returns no settings.
void enable_control(Shared& shared) {
  shared.settings.with([](Settings& s) { s.remoteControl = true; });
  save_settings(shared);
  push_settings(shared);
  emit_settings(shared);
}

void set_screen_off(Shared& shared, bool off) {
  // Reconnecting is not enough here, unlike in show_mirror: the request is dropped unless the
  // session is live.
  if (!menu_is(shared, {Menu::Live})) return;
  send_screen_cmd(shared, ScreenCmd{ScreenCmd::SetOff{off}});
}

void show_mirror(Shared& shared) {
  if (!menu_is(shared, {Menu::Live, Menu::Reconnecting})) return;
  shared.windows->hide_popover();
  shared.windows->post_open_mirror_window(true);
}

void hide_mirror(Shared& shared) { shared.windows->hide_window("mirror"); }

void close_window(Shared& shared, const std::string& label) { shared.windows->close_window(label); }

// Passes the action to the mirror page as a JSON string, with invalid UTF-8 replaced instead of
// throwing. The result of the emit is ignored.
void mirror_action(Shared& shared, const std::string& action) {
  (void)shared.pages->emit_to("mirror", "mirror_action",
                              nlohmann::json(action).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void finish_setup(Shared& shared, bool launch_at_login) {
  shared.settings.with([&](Settings& s) {
    s.setupDone = true;
    // The step goes back to 1 along with the done flag, so no half-way step stays stored.
    s.setupStep = 1;
    s.launchAtLogin = launch_at_login;
  });
  save_settings(shared);
  shared.system->set_launch_at_login(launch_at_login);
  emit_settings(shared);
  shared.windows->close_window("setup");
  // With a session running the user goes on to the mirror, otherwise to the popover.
  if (menu_is(shared, {Menu::Live, Menu::Reconnecting})) {
    shared.windows->post_open_mirror_window(true);
  } else {
    shared.windows->post_show_popover();
  }
}

Settings get_settings(Shared& shared) { return settings_snapshot(shared); }

orbilune_base::Expected<Settings, std::string> set_setting(Shared& shared, const std::string& key, nlohmann::json value) {
  // A refused key or value ends the call before anything is saved, applied or emitted.
  const bool ok = shared.settings.with([&](Settings& s) { return s.set(key, std::move(value)); });
  if (!ok) return orbilune_base::unexpected(fmt::format("unknown setting or bad value: {}", key));
  save_settings(shared);
  // The effects read this snapshot: a change made by another thread since the
  // set is what they apply, and what the page gets back.
  Settings snap = settings_snapshot(shared);
  // Keys without a branch in this chain have no immediate effect, but are still saved and emitted.
  if (key == "fps" || key == "dim" || key == "quality" || key == "showTouches" || key == "remoteControl") {
    push_settings(shared);
  } else if (key == "audio") {
    // Turning audio on clears an earlier audio notice, and turning it off stops playback here.
    // Both directions then push the settings.
    if (snap.audio) {
      clear_audio_notice(shared);
      emit_app_state(shared);
    } else {
      send_audio_cmd(shared, AudioCmd{AudioCmd::Stop{}});
    }
    push_settings(shared);
  } else if (key == "keepOnTop") {
    shared.windows->set_mirror_on_top(snap.keepOnTop);
  } else if (key == "appearance") {
    shared.windows->apply_theme();
  } else if (key == "discoverable") {
    if (shared.node) shared.node->set_discoverable(snap.discoverable);
    // The status keeps its own copy of this flag, so it is updated even when there is no node.
    shared.status.with([&](AppStatus& st) { st.discoverable = snap.discoverable; });
    emit_app_state(shared);
  } else if (key == "launchAtLogin") {
    shared.system->set_launch_at_login(snap.launchAtLogin);
  }
  emit_settings(shared);
  return snap;
}

void log_ui(const std::string& level, const std::string& msg) {
  auto& log = orbilune_log::get("orbilune::commands");
  // The page's text is passed as an argument, so braces in it are not read as format fields.
  const std::string text = fmt::format("[ui] {}", msg);
  if (level == "warn") {
    log.warn(text);
  } else if (level == "error") {
    log.error(text);
  } else {
    // Any other level, including a misspelt one, is logged as info.
    log.info(text);
  }
}

void demo_set(Shared& shared, const std::string& menu) {
  if (shared.node) return;
  // The flag is read out first, so the scene change runs after the access to the status has ended.
  if (shared.status.with([](const AppStatus& st) { return st.demo; })) shared.demo->set_demo_scene(menu);
}

DevFlags dev_flags() {
  const auto v = ProcessEnv{}.get("ORBILUNE_DEV_INPUT");
  // Exactly "1" turns the flag on; "true" or an unset variable leaves it off.
  return DevFlags{v && *v == "1"};
}

std::string serialize_dev_flags(const DevFlags& flags) {
  nlohmann::ordered_json j;
  j["input"] = flags.input;
  return j.dump();
}

}  // namespace orbilune
