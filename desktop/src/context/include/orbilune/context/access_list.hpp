// Which framework operations a window's pages may call.
//
// Framework operations are named "<group>|<operation>"; the application's own
// commands are plain names without a '|' and are open to every window (the
// commands library recognises them, not this list).
#pragma once

#include <orbilune_base/expected.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune {

// The windows that may call framework operations; a label matches only itself.
inline constexpr std::string_view kGrantedWindowLabels[] = {"mirror", "popover", "settings", "setup"};

// One grant of an operation: window labels, web-view labels (none) and a scope (none).
struct AccessGrant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::string> scope;
};

using AccessMap = std::map<std::string, std::vector<AccessGrant>, std::less<>>;

struct AccessList {
  AccessMap allowed;  // 121 operations, each granted to the four windows
  AccessMap denied;   // none
  std::map<std::string, std::vector<std::string>, std::less<>> command_scopes;  // none
  std::vector<std::string> global_scopes;                                       // none
  bool app_manifest = false;  // the application's commands carry no permission

  // Nothing when the window `label` may call the framework operation `name`;
  // otherwise the refusal: "Command {} not allowed by ACL" for a name in one of
  // the framework's groups, "Command {} not found" for any other name.
  orbilune_base::Expected<void, std::string> check(std::string_view name, std::string_view label) const;
};

// The framework's operation groups, in order, with their sizes.
struct OperationGroup {
  std::string_view name;
  std::size_t count;
};
std::span<const OperationGroup> framework_operation_groups();

// All 121 allowed operation names, "<group>|<operation>", grouped in the order above.
std::span<const std::string_view> framework_operations();

// True for a name shaped like a framework operation (it holds a '|'). Anything
// else is an application command or unknown: ask the commands library, and
// refuse an unknown one with command_not_found().
inline bool is_framework_operation_name(std::string_view name) { return name.find('|') != std::string_view::npos; }

// "Command {} not found"
std::string command_not_found(std::string_view name);
// "Command {} not allowed by ACL"
std::string command_not_allowed(std::string_view name);

// The resolved list: every framework operation granted to exactly the four windows.
AccessList build_access_list();

}  // namespace orbilune
