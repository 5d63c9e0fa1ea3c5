/*
 * Reads the start-up switches and brings the application up in one fixed sequence, with the side
 * effects left to SetupOps. setup_app settles the data folder, settings and computer name, fills a
 * SharedInit, starts the node unless a demo is asked for, and registers the shared state before
 * any window, tray or thread that needs it. A node that fails to start becomes an error status and
 * set-up goes on; a missing data folder, tray or popover ends it with an error. The node helpers
 * are separate functions because restart_node goes through them again later.
 */
#include "orbilune/main/setup.hpp"

#include "orbilune/main/system.hpp"

#include <orbilune/app/error_catalogue.hpp>
#include <orbilune_base/log.hpp>

#include <fmt/format.h>

namespace orbilune {
namespace {

const orbilune_log::Logger& log() { return orbilune_log::get("orbilune"); }

}  // namespace

// Only the exact value "1" allows several instances; an unset variable or any other value keeps
// the single one.
bool single_instance(const EnvReader& env) { return env.get("ORBILUNE_DEV_MULTI") != std::optional<std::string>("1"); }

// Empty and "0" both count as no demo. Any other value is returned unchanged, since start_demo
// receives it.
std::optional<std::string> demo_value(const EnvReader& env) {
  auto v = env.get("ORBILUNE_DEMO");
  if (!v || v->empty() || *v == "0") return std::nullopt;
  return v;
}

std::optional<std::string> computer_name_override(const EnvReader& env) {
  auto v = env.get("ORBILUNE_COMPUTER_NAME");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Set-up and a later restart both get their configuration here, so a change applies to both.
orbilune_core::NodeConfig node_config() {
  orbilune_core::NodeConfig c;
  c.listen = std::nullopt;
  c.heartbeat = std::chrono::seconds(1);
  c.reconnect_window = std::chrono::seconds(30);
  c.pair_timeout = std::chrono::seconds(60);
  c.handshake_timeout = std::chrono::seconds(10);
  c.heartbeat_misses = 3;
  c.proto_version = 1;
  c.mdns = true;
  return c;
}

// Used at set-up and by restart_node. The device is moved into the node, so the caller's copy is
// spent even when the start fails. On failure the error is logged and handed back for
// apply_node_start to show.
SetupResult<StartedNode> start_node_logged(SetupOps& ops, orbilune_core::LocalDevice device,
                                           const std::string& lan_ip) {
  auto store = ops.make_key_store();
  auto started = ops.start_node(std::move(device), node_config(), std::move(store));
  if (!started) {
    log().error(fmt::format("could not start the Orbilune node: {}", started.error()));
    return started;
  }
  // Possible only after the error check, as a failed result holds no node to set the codecs on.
  started->node->set_caps(ops.audio_codecs());
  log().info(fmt::format("node started: id={} port={} ip={}", started->node->peer_id(), started->node->port(), lan_ip));
  return started;
}

// Picks the catalogue code from the wording of the error. "port 47800: in use" has its colon at
// index 9, leaving the digits "47800"[0..4], so the test below decides on them alone; other texts
// give an empty code.
std::string_view node_start_error_code(std::string_view detail) {
  // The node words a port it could not listen on as "port {}: {}".
  constexpr std::string_view head = "port ";
  if (!detail.starts_with(head)) return "";
  const std::size_t colon = detail.find(": ", head.size());
  // Without the second test "port : x" would pass, because the digit loop has nothing to reject in
  // an empty range.
  if (colon == std::string_view::npos || colon == head.size()) return "";
  for (char c : detail.substr(head.size(), colon - head.size()))
    if (c < '0' || c > '9') return "";
  return "E-LISTEN";
}

// Expects st.lanIp to be filled in already, since the error text includes it. Both callers set it
// first.
void apply_node_start(AppStatus& st, const SetupResult<StartedNode>& started, const std::string& os,
                      const std::string& host) {
  if (started) {
    st.menu = Menu::Idle;
    // A restart may follow a failed start, whose error would otherwise stay beside the idle menu.
    st.error.reset();
    st.peerId = started->node->peer_id();
    st.listenPort = started->node->port();
    st.mdnsAvailable = started->has_discovery;
    return;
  }
  // Without a node no phone can pair or connect: say so instead of showing
  // an idle, discoverable computer.
  st.menu = Menu::Error;
  st.error = describe_error(node_start_error_code(started.error()), started.error(), "",
                            fmt::format("{}:{}", st.lanIp, st.listenPort), device_word(os, host));
}

SetupResult<void> setup_app(SetupOps& ops, const EnvReader& env) {
  log().info(fmt::format("platform: host {} · ui {}", kHostWord, ui_flavour()));
  ops.make_accessory();

  std::filesystem::path data_dir;
  if (auto dir = env.get("ORBILUNE_DATA_DIR")) {
    data_dir = *dir;
  } else {
    auto app_dir = ops.app_data_dir();
    if (!app_dir) return orbilune_base::unexpected(fmt::format("app data dir: {}", app_dir.error()));
    data_dir = *app_dir;
  }
  ops.create_data_dir(data_dir);

  Settings settings = ops.load_settings(data_dir);
  // Overrides go into the loaded settings before these move into the shared state, so the windows
  // and the theme step see them.
  if (auto theme = env.get("ORBILUNE_THEME")) settings.appearance = *theme;
  if (auto style = env.get("ORBILUNE_STYLE")) settings.style = *style;

  const std::optional<std::string> demo = demo_value(env);

  std::string name;
  if (auto over = computer_name_override(env)) {
    name = *over;
  } else {
    name = ops.system_computer_name().value_or("Linux computer");  // the words the model falls back to
  }

  SharedInit init;
  init.data_dir = data_dir;
  init.status.menu = Menu::Idle;
  init.status.computerName = name;
  init.status.lanIp = ops.local_ipv4();
  init.status.control = ControlView{};
  init.status.discoverable = settings.discoverable;
  init.os = ops.dev_os();
  init.host = std::string(kHostWord);

  std::optional<orbilune_core::Receiver<orbilune_core::types::Event>> events;
  // A demo starts no node and leaves events empty, so no event thread starts either.
  if (!demo) {
    // The os word stays what phones expect; the model is only shown, so it names what this is.
    orbilune_core::LocalDevice device{name, init.os, ops.hardware_model().value_or("Linux computer"), data_dir,
                                      settings.discoverable};
    auto started = start_node_logged(ops, std::move(device), init.status.lanIp);
    apply_node_start(init.status, started, init.os, init.host);
    if (started) {
      init.node = std::move(started->node);
      // Held back until the shared state exists, because the event thread needs it.
      events.emplace(std::move(started->events));
    } else {
      // Shared still needs a node port. This one does nothing until a restart succeeds.
      init.node = ops.node_after_failed_start();
    }
  }

  init.dark = ops.system_dark();
  init.audio_tx = ops.spawn_audio_worker();
  init.screen_worker = ops.spawn_screen_worker();
  // Last use of the local settings, which are moved from here; later steps read shared.settings.
  init.settings = std::move(settings);

  Shared& shared = ops.register_shared(std::move(init));
  ops.refresh_recents(shared);
  ops.build_app_menu(shared);
  // Unlike a failed node start, a failure here or in the popover step ends set-up.
  if (auto tray = ops.create_tray(shared); !tray) return orbilune_base::unexpected(tray.error());
  if (auto pop = ops.build_popover_window(shared); !pop) return orbilune_base::unexpected(pop.error());
  if (events) ops.spawn_event_thread(shared, std::move(*events));
  if (demo) ops.start_demo(shared, *demo);

  // ORBILUNE_SHOW takes precedence over the first-start window, which opens only outside a demo
  // and while setupDone is false.
  if (auto show = env.get("ORBILUNE_SHOW")) {
    ops.show_on_start(shared, *show);
  } else if (!demo && !shared.settings.copy().setupDone) {
    ops.open_setup_window(shared);
  }
  ops.apply_theme(shared);
  ops.start_snapshots(shared);
  ops.start_dev_steps(shared);
  ops.start_dev_ctl(shared);
  ops.emit_app_state(shared);
  return {};
}

}  // namespace orbilune
