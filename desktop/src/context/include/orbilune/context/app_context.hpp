// The application's whole configuration as data, fixed at build time.
#pragma once

#include <orbilune/context/access_list.hpp>
#include <orbilune/context/assets.hpp>
#include <orbilune_base/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune {

// Also the GtkApplication id and the default keychain service name.
inline constexpr std::string_view kAppIdentifier = "app.orbilune.desktop";
inline constexpr std::string_view kProductName = "Orbilune";
inline constexpr std::string_view kAppVersion = "0.1.0";
inline constexpr std::string_view kPackageDescription =
    "Orbilune for macOS and Windows: your Android phone on your computer";
inline constexpr std::string_view kPackageName = "orbilune-desktop";
inline constexpr std::string_view kFrontendDist = "../ui";

// Bundle icons and page-script sizes of another framework's packaging: carried
// as data, read by nothing here.
inline constexpr std::string_view kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                    "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
inline constexpr std::size_t kFrameworkPageScriptSizes[] = {41101, 430, 2552};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers after '-', empty when none
  std::string build;  // build metadata after '+', empty when none

  bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros; the error
// names the text.
orbilune_base::Expected<SemVer, std::string> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;         // "Orbilune"
  SemVer version;           // 0.1.0
  std::string authors;      // ""
  std::string description;  // kPackageDescription
  std::string package_name; // "orbilune-desktop"
};

// 8-bit RGBA, row by row from the top, not premultiplied.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// 32 x 32: a blue rounded square with a white cast symbol.
WindowIcon default_window_icon();

struct AppContext {
  std::string identifier;   // kAppIdentifier
  std::string product_name; // "Orbilune"
  std::string version;      // "0.1.0"
  std::string frontend_dist;  // "../ui"
  std::vector<std::string> declared_windows;  // none: every window is built in code
  std::vector<std::string> bundle_icons;
  std::optional<std::string> content_security_policy;  // none: inline scripts and styles run
  bool global_page_api = true;  // the page API is a global object in every page
  const AssetTable* assets = nullptr;  // the pages' table; never null once built
  WindowIcon default_window_icon;
  PackageInfo package;
  // Scripts run in every page before its own; the platform puts its page API
  // script first. None of the context's own.
  std::vector<std::string> global_page_scripts;
  AccessList access;
};

// Reads no file and no environment variable; aborts only on a broken constant.
AppContext build_app_context();

}  // namespace orbilune
