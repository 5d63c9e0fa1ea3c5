// The set-up that runs once when the event loop starts: data directory and
// settings, the node, the workers, the shared state, the tray and popover, the
// event thread, the first window and the developer tools, in this order.
//
// Every step that reaches the outside goes through `SetupOps`, so the order
// and the environment's switches can be checked without a display.
#pragma once

#include <orbilune/app/ports.hpp>
#include <orbilune/app/settings.hpp>
#include <orbilune/app/shared.hpp>
#include <orbilune/app/workers.hpp>
#include <orbilune/context/app_context.hpp>
#include <orbilune_base/expected.hpp>
#include <orbilune_core/channel.hpp>
#include <orbilune_core/identity.hpp>
#include <orbilune_core/types.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune {

// The host word of the log line and of the pages' `__QB_HOST`.
inline constexpr std::string_view kHostWord = "linux";

struct StartedNode {
  std::shared_ptr<NodePort> node;
  orbilune_core::Receiver<orbilune_core::types::Event> events;
  // DNS-SD started, so the computer can be advertised.
  bool has_discovery = false;
};

template <class T>
using SetupResult = orbilune_base::Expected<T, std::string>;

class SetupOps {
 public:
  virtual ~SetupOps() = default;

  virtual void make_accessory() = 0;
  // The framework's application data directory.
  virtual SetupResult<std::filesystem::path> app_data_dir() = 0;
  virtual void create_data_dir(const std::filesystem::path& dir) = 0;  // failures ignored
  virtual Settings load_settings(const std::filesystem::path& dir) = 0;
  virtual std::optional<std::string> system_computer_name() = 0;
  virtual std::string local_ipv4() = 0;
  virtual std::string dev_os() = 0;
  virtual std::optional<std::string> hardware_model() = 0;
  virtual std::shared_ptr<orbilune_core::identity::SecretStore> make_key_store() = 0;
  virtual SetupResult<StartedNode> start_node(orbilune_core::LocalDevice device,
                                              const orbilune_core::NodeConfig& config,
                                              std::shared_ptr<orbilune_core::identity::SecretStore> store) = 0;
  virtual std::vector<std::string> audio_codecs() = 0;
  // What `Shared` holds as its node when the start failed: none here, the
  // program's slot that "Try again" fills.
  virtual std::shared_ptr<NodePort> node_after_failed_start() { return nullptr; }
  virtual bool system_dark() = 0;
  virtual std::shared_ptr<AudioCmdSender> spawn_audio_worker() = 0;
  virtual std::shared_ptr<ScreenCmdSender> spawn_screen_worker() = 0;
  // Adds the shell and the process's ports, builds `Shared` and registers it
  // for the life of the process.
  virtual Shared& register_shared(SharedInit init) = 0;
  virtual void refresh_recents(Shared& shared) = 0;
  virtual void build_app_menu(Shared& shared) = 0;  // failures ignored, silently
  virtual SetupResult<void> create_tray(Shared& shared) = 0;
  virtual SetupResult<void> build_popover_window(Shared& shared) = 0;
  virtual void spawn_event_thread(Shared& shared, orbilune_core::Receiver<orbilune_core::types::Event> events) = 0;
  virtual void start_demo(Shared& shared, const std::string& value) = 0;
  virtual void show_on_start(Shared& shared, const std::string& value) = 0;
  virtual void open_setup_window(Shared& shared) = 0;
  virtual void apply_theme(Shared& shared) = 0;
  virtual void start_snapshots(Shared& shared) = 0;
  virtual void start_dev_steps(Shared& shared) = 0;
  virtual void start_dev_ctl(Shared& shared) = 0;
  virtual void emit_app_state(Shared& shared) = 0;
};

// Switches read from the environment (a value that is not UTF-8 is unset).
// Single instance unless ORBILUNE_DEV_MULTI is exactly "1".
bool single_instance(const EnvReader& env);
// The demo's value: ORBILUNE_DEMO unless unset, empty or "0".
std::optional<std::string> demo_value(const EnvReader& env);
// ORBILUNE_COMPUTER_NAME when not empty.
std::optional<std::string> computer_name_override(const EnvReader& env);

// The node's start parameters for this computer.
orbilune_core::NodeConfig node_config();

// The node's start as set-up does it, also used by "Try again" after it
// failed: the key store, the node, its codecs; logs "node started: ..." or
// "could not start the Orbilune node: {}".
SetupResult<StartedNode> start_node_logged(SetupOps& ops, orbilune_core::LocalDevice device,
                                           const std::string& lan_ip);
// The error code of a failed start: "E-LISTEN" when the node could not listen
// on the port it was given, else the empty code.
std::string_view node_start_error_code(std::string_view detail);
// The status after a start: idle with the node's id, port and discovery, or
// the error that says why no node runs.
void apply_node_start(AppStatus& st, const SetupResult<StartedNode>& started, const std::string& os,
                      const std::string& host);

// Runs the set-up in order. The error ends the program.
SetupResult<void> setup_app(SetupOps& ops, const EnvReader& env);

}  // namespace orbilune
