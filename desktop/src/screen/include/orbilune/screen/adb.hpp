// Finding adb and the live phone among adb's devices: the pure parts, kept
// apart from the worker so that each rule can be tested on its own.
#pragma once

#include <orbilune/app/ports.hpp>

#include <asio/ip/address.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune::screen {

// The executable, first match of: `ORBILUNE_ADB` ("0" or "none": adb off,
// empty: skipped), `$ANDROID_HOME` and `$ANDROID_SDK_ROOT` platform-tools,
// ~/Android/Sdk/platform-tools/adb, /usr/lib/android-sdk/platform-tools/adb,
// /usr/local/bin/adb, then "adb" in each absolute `PATH` entry. A candidate
// counts when it is a regular file (links followed).
std::optional<std::filesystem::path> find_adb(const EnvReader& env);

// The serials of "adb devices" output whose state is exactly "device", in
// the order listed.
std::vector<std::string> parse_ready_serials(std::string_view devices_output);

// One listed device after its query.
struct AdbDeviceInfo {
  std::string serial;
  std::string hw_serial;    // may be empty
  std::string phone_model;  // may be empty
  std::vector<asio::ip::address> addrs;
  bool operator==(const AdbDeviceInfo&) const = default;
};

// The shell command of the per-device query.
inline constexpr std::string_view kDeviceQueryCommand =
    "getprop ro.serialno; getprop ro.product.model; ip -o addr show 2>/dev/null";

// Reads the query's output: serial number, model, then the "inet"/"inet6"
// addresses of the remaining lines.
AdbDeviceInfo parse_device_query(std::string serial, std::string_view output);

// ASCII letters (lower-cased) and digits of a model text.
std::string keep_alnum(std::string_view model);

// The address in canonical form (IPv4-mapped IPv6 as IPv4); loopback and
// unspecified addresses count as none.
std::optional<asio::ip::address> phone_address(const std::optional<asio::ip::address>& addr);

using DeviceGroup = std::vector<AdbDeviceInfo>;

// Records sharing one non-empty hardware serial, in list order; a record
// without one is a group of its own.
std::vector<DeviceGroup> group_devices(std::vector<AdbDeviceInfo> devices);

// The serial of the phone of the session among `groups`, or none.
std::optional<std::string> choose_device(const std::vector<DeviceGroup>& groups, std::string_view phone_model,
                                         const std::optional<asio::ip::address>& phone_addr);

// Texts from adb or the phone as they go into a log line: quotes,
// backslashes and control characters escaped.
std::string log_text(std::string_view s);

}  // namespace orbilune::screen
