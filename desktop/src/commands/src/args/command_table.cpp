/*
 * Holds the fixed list of commands a page can call, with the keys and kinds of their arguments,
 * and finds an entry by name. An index by name length is built from the list at compile time, so a
 * lookup needs no setup and changes no state. The entries and the argument arrays they refer to
 * are constants, so pointers and spans handed out stay valid for the whole run. The order of
 * arguments in an array is the order in which they are read and later taken by position.
 */
#include "orbilune/commands/command_table.hpp"

#include <array>

namespace orbilune {

namespace {

using K = ArgKind;

constexpr ArgSpec kNone[] = {{"", K::any_value}};  // placeholder, never read (empty span below)
constexpr ArgSpec kTrust[] = {{"trust", K::boolean}};
constexpr ArgSpec kPeerId[] = {{"peerId", K::text}};
// Order matters: the command body takes the host from position 0 and the port from position 1, so
// swapping these needs the same change where they are taken.
constexpr ArgSpec kHostPort[] = {{"host", K::text}, {"port", K::port}};
constexpr ArgSpec kId[] = {{"id", K::text}};
constexpr ArgSpec kOn[] = {{"on", K::boolean}};
constexpr ArgSpec kBatch[] = {{"batch", K::input_batch}};
constexpr ArgSpec kAction[] = {{"action", K::text}};
constexpr ArgSpec kOff[] = {{"off", K::boolean}};
constexpr ArgSpec kLabel[] = {{"label", K::text}};
constexpr ArgSpec kLaunch[] = {{"launchAtLogin", K::boolean}};
constexpr ArgSpec kKeyValue[] = {{"key", K::text}, {"value", K::any_value}};
constexpr ArgSpec kLevelMsg[] = {{"level", K::text}, {"msg", K::text}};
constexpr ArgSpec kMenu[] = {{"menu", K::text}};
constexpr ArgSpec kPng[] = {{"pngBase64", K::text}};
constexpr ArgSpec kChannel[] = {{"channel", K::page_channel}};
constexpr ArgSpec kStep[] = {{"step", K::optional_step}};
constexpr ArgSpec kTab[] = {{"tab", K::optional_text}};
constexpr ArgSpec kHeight[] = {{"height", K::height}};

// C++ has no zero-length arrays, so an empty argument list is a span of length 0 over the
// placeholder.
constexpr std::span<const ArgSpec> none() { return std::span<const ArgSpec>(kNone, 0); }

using C = CommandId;
constexpr std::array<CommandSpec, 33> kCommands = {{
    {"accept_pair", C::accept_pair, kTrust},
    {"decline_pair", C::decline_pair, none()},
    {"connect", C::connect, kPeerId},
    {"connect_manual", C::connect_manual, kHostPort},
    {"retry", C::retry, none()},
    {"stop_session", C::stop_session, none()},
    {"dismiss_error", C::dismiss_error, none()},
    {"forget_peer", C::forget_peer, kId},
    {"set_discoverable", C::set_discoverable, kOn},
    {"quit", C::quit, none()},
    {"send_input", C::send_input, kBatch},
    {"send_global", C::send_global, kAction},
    {"enable_control", C::enable_control, none()},
    {"set_screen_off", C::set_screen_off, kOff},
    {"show_mirror", C::show_mirror, none()},
    {"hide_mirror", C::hide_mirror, none()},
    {"close_window", C::close_window, kLabel},
    {"mirror_action", C::mirror_action, kAction},
    {"finish_setup", C::finish_setup, kLaunch},
    {"get_settings", C::get_settings, none()},
    {"set_setting", C::set_setting, kKeyValue},
    {"log_ui", C::log_ui, kLevelMsg},
    {"demo_set", C::demo_set, kMenu},
    {"dev_flags", C::dev_flags, none()},
    {"get_pair_info", C::get_pair_info, none()},
    {"save_screenshot", C::save_screenshot, kPng},
    {"get_state", C::get_state, none()},
    {"request_idr", C::request_idr, none()},
    {"subscribe_video", C::subscribe_video, kChannel},
    {"open_setup", C::open_setup, kStep},
    {"open_settings", C::open_settings, kTab},
    {"hide_popover", C::hide_popover, none()},
    {"popover_resize", C::popover_resize, kHeight},
}};

constexpr std::size_t kMinName = 4;
constexpr std::size_t kMaxName = 16;

// Commands grouped by name length, so a lookup compares only same-length names.
struct ByLength {
  // Row `len` holds positions in kCommands, of which the first count[len] are in use. A row has
  // room for the whole table, so it can't overflow even if all names had the same length.
  std::array<std::array<std::uint8_t, 33>, kMaxName + 1> idx{};
  std::array<std::uint8_t, kMaxName + 1> count{};
};

constexpr ByLength make_by_length() {
  ByLength b{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    const std::size_t len = kCommands[i].name.size();
    // Appends to the row, keeping table order. The position fits 8 bits as long as the table has
    // at most 256 entries.
    b.idx[len][b.count[len]++] = static_cast<std::uint8_t>(i);
  }
  return b;
}

constexpr ByLength kByLength = make_by_length();

// Ties the two limits to the table: the shortest name now is "quit" (4) and the longest
// "set_discoverable" (16). A shorter name would be indexed but never found, because find_command
// turns it away by length. Entries left blank by too large an array size fail here too.
static_assert([] {
  for (const auto& c : kCommands)
    if (c.name.size() < kMinName || c.name.size() > kMaxName) return false;
  return true;
}());

}  // namespace

std::span<const CommandSpec> command_specs() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  // Besides saving work, this keeps the length within the bounds of the index arrays.
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  const std::size_t len = name.size();
  // For "get_state" the row for length 9 holds dev_flags and get_state, so two comparisons find
  // it. The match is exact, including case.
  for (std::size_t k = 0; k < kByLength.count[len]; ++k) {
    const CommandSpec& c = kCommands[kByLength.idx[len][k]];
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace orbilune
