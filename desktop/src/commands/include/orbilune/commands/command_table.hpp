// The 33 page commands and the arguments each reads, in reading order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "orbilune/commands/args.hpp"

namespace orbilune {

enum class CommandId : std::uint8_t {
  accept_pair, decline_pair, connect, connect_manual, retry, stop_session, dismiss_error,
  forget_peer, set_discoverable, quit,
  send_input, send_global, enable_control, set_screen_off, show_mirror, hide_mirror,
  close_window, mirror_action, finish_setup, get_settings, set_setting, log_ui, demo_set, dev_flags,
  get_pair_info, save_screenshot,
  get_state, request_idr, subscribe_video,
  open_setup, open_settings, hide_popover, popover_resize,
};

struct CommandSpec {
  std::string_view name;
  CommandId id;
  std::span<const ArgSpec> args;
};

// Every command, in the order above.
std::span<const CommandSpec> command_specs();

// Exact, case-sensitive match; nullptr for an unknown name.
const CommandSpec* find_command(std::string_view name);

}  // namespace orbilune
