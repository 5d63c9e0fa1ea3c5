/*
 * Decides whether a window's page may call a framework operation, from a fixed table of names.
 * build_access_list turns every name in the table into one grant listing the four window labels,
 * and AccessList::check later looks names up in the resulting maps. The check tests the name's
 * group first and the grants second, which is how it tells an unknown name from a refused one. The
 * tables have static storage, so the spans handed out over them stay valid for the whole run.
 */
#include <orbilune/context/access_list.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace orbilune {
namespace {

// Each count is the number of names with that prefix in kOperations; window's 40 are 28 queries
// and 12 actions. in_framework_group reads the names here, so operations of a group missing from
// this table would be reported as not found.
constexpr OperationGroup kGroups[] = {
    {"app", 8},    {"event", 4}, {"image", 5},     {"menu", 22},    {"notification", 17},
    {"path", 8},   {"resources", 1}, {"tray", 12}, {"webview", 4},  {"window", 40},
};

constexpr std::string_view kOperations[] = {
    // app
    "app|name", "app|version", "app|identifier", "app|bundle_type", "app|framework_version",
    "app|supports_multiple_windows", "app|register_listener", "app|remove_listener",
    // event
    "event|listen", "event|unlisten", "event|emit", "event|emit_to",
    // image
    "image|from_bytes", "image|from_path", "image|new", "image|rgba", "image|size",
    // menu
    "menu|new", "menu|create_default", "menu|append", "menu|prepend", "menu|insert", "menu|remove",
    "menu|remove_at", "menu|items", "menu|get", "menu|popup", "menu|text", "menu|is_enabled",
    "menu|is_checked", "menu|set_text", "menu|set_enabled", "menu|set_checked", "menu|set_accelerator",
    "menu|set_icon", "menu|set_as_app_menu", "menu|set_as_window_menu", "menu|set_as_macos_window_menu",
    "menu|set_as_macos_help_menu",
    // notification
    "notification|is_permission_granted", "notification|permission_state", "notification|check_permissions",
    "notification|request_permission", "notification|show", "notification|notify", "notification|batch",
    "notification|get_pending", "notification|get_active", "notification|cancel", "notification|remove_active",
    "notification|create_channel", "notification|delete_channel", "notification|list_channels",
    "notification|register_action_types", "notification|register_listener", "notification|remove_listener",
    // path
    "path|resolve_directory", "path|resolve", "path|normalize", "path|join", "path|dirname", "path|extname",
    "path|basename", "path|is_absolute",
    // resources
    "resources|close",
    // tray
    "tray|new", "tray|get_by_id", "tray|remove_by_id", "tray|set_icon", "tray|set_icon_as_template",
    "tray|set_icon_with_as_template", "tray|set_menu", "tray|set_tooltip", "tray|set_title", "tray|set_visible",
    "tray|set_temp_dir_path", "tray|set_show_menu_on_left_click",
    // webview
    "webview|list", "webview|position", "webview|size", "webview|toggle_devtools",
    // window: queries
    "window|list", "window|scale_factor", "window|inner_position", "window|outer_position", "window|inner_size",
    "window|outer_size", "window|current_monitor", "window|primary_monitor", "window|available_monitors",
    "window|monitor_from_point", "window|cursor_position", "window|title", "window|theme",
    "window|activity_name", "window|scene_identifier", "window|is_fullscreen", "window|is_minimized",
    "window|is_maximized", "window|is_focused", "window|is_decorated", "window|is_resizable",
    "window|is_maximizable", "window|is_minimizable", "window|is_closable", "window|is_visible",
    "window|is_enabled", "window|is_always_on_top", "window|internal_toggle_maximize",
    // window: actions
    "window|close", "window|hide", "window|show", "window|minimize", "window|toggle_maximize",
    "window|set_focus", "window|set_always_on_top", "window|set_size", "window|set_position",
    "window|set_min_size", "window|set_max_size", "window|start_dragging",
};

constexpr std::size_t group_total() {
  std::size_t n = 0;
  for (const auto& g : kGroups) n += g.count;
  return n;
}
// Adding an operation takes three edits: its name, its group's count and the totals here. Just the
// sums are compared, 8+4+5+22+17+8+1+12+4+40 = 121, so a name filed under the wrong group still
// compiles.
static_assert(std::size(kOperations) == 121 && group_total() == 121);

// Compares just the text before the first '|': "window|nope" is in a group though no such
// operation exists, while "windows|close" and "close" are not.
bool in_framework_group(std::string_view name) {
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  auto group = name.substr(0, bar);
  return std::any_of(std::begin(kGroups), std::end(kGroups), [&](const OperationGroup& g) { return g.name == group; });
}

}  // namespace

std::span<const OperationGroup> framework_operation_groups() { return kGroups; }
std::span<const std::string_view> framework_operations() { return kOperations; }

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }
std::string command_not_allowed(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

orbilune_base::Expected<void, std::string> AccessList::check(std::string_view name, std::string_view label) const {
  if (!in_framework_group(name)) return orbilune_base::unexpected(command_not_found(name));
  // A grant matches through its window labels alone; webviews and scope are not consulted. The
  // map's std::less<> lets find take the string_view without building a string.
  auto matches = [&](const AccessMap& map) {
    auto it = map.find(name);
    if (it == map.end()) return false;
    for (const auto& grant : it->second)
      for (const auto& w : grant.windows)
        if (w == label) return true;
    return false;
  };
  // Denied entries win over allowed ones, and a name found in neither map is refused, so
  // "window|nope" ends here.
  if (matches(denied) || !matches(allowed)) return orbilune_base::unexpected(command_not_allowed(name));
  return {};
}

AccessList build_access_list() {
  AccessList list;
  for (auto op : kOperations) {
    AccessGrant grant;
    for (auto label : kGrantedWindowLabels) grant.windows.emplace_back(label);
    // emplace keeps the first entry when a name repeats, so a duplicate in kOperations would count
    // towards the 121 yet leave the map one short.
    list.allowed.emplace(std::string(op), std::vector<AccessGrant>{std::move(grant)});
  }
  return list;
}

}  // namespace orbilune
