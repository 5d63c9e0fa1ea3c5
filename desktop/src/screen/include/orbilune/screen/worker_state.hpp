// The worker thread's own state and the steps of its loop. Only the worker
// thread touches a `ScreenWorkerState`; tests drive the steps directly.
#pragma once

#include <orbilune/screen/panel.hpp>
#include <orbilune/screen/screen_worker.hpp>

#include <orbilune_base/expected.hpp>
#include <orbilune_core/channel.hpp>

#include <asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orbilune::screen {

struct ScreenWorkerState {
  std::shared_ptr<ScreenBinding> binding;
  ScreenDeps deps;
  // The last place to look for the agent archive ("resources/" under it).
  std::optional<std::filesystem::path> source_dir;

  std::string phone_model;
  std::optional<asio::ip::address> addr;
  std::optional<std::filesystem::path> adb_path;
  std::optional<std::string> serial;
  std::optional<PanelMethod> method;
  std::optional<std::string> error;
  std::optional<std::vector<std::string>> unmatched;
  std::chrono::steady_clock::time_point last_lookup;
  std::set<std::string> pushed_serials;
  bool session_live = false;
  bool server_started = false;
  bool off = false;
  bool busy = false;
  std::shared_ptr<std::atomic<bool>> stop_flag;
};

// The source folder of the desktop application, fixed at build time.
std::optional<std::filesystem::path> build_source_dir();

ScreenWorkerState screen_worker_setup(std::shared_ptr<ScreenBinding> binding, ScreenDeps deps,
                                      std::shared_ptr<std::atomic<bool>> stop_flag);
// Until the channel closes. A pipe reader that cannot start ends it too.
void run_screen_worker(ScreenWorkerState state, orbilune_core::Receiver<ScreenCmd> rx);

// One command, and one tick (2 s without a command).
void handle_screen_cmd(ScreenWorkerState& st, ScreenCmd cmd);
void screen_tick(ScreenWorkerState& st);

ScreenView screen_view(const ScreenWorkerState& st);
void publish_screen_state(ScreenWorkerState& st);
void restore_panel_at_end(ScreenWorkerState& st);
void restore_panel_if_off(ScreenWorkerState& st);
void find_adb_for(ScreenWorkerState& st);
void find_phone_device(ScreenWorkerState& st, bool restore);

orbilune_base::Expected<void, std::string> set_panel_power(ScreenWorkerState& st, bool off);
PanelProbe probe_panel_state(ScreenWorkerState& st);
// The agent archive on this computer, or none.
std::optional<std::filesystem::path> find_agent_jar(ScreenWorkerState& st);

}  // namespace orbilune::screen
