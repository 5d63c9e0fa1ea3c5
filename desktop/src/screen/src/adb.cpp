/*
 * Turns adb's text output into a decision about which serial to talk to. The serials listed as
 * ready are each combined with their query output into a record, records of the same hardware are
 * merged into a group, and the choice is made between groups, so a phone connected by cable and by
 * network counts once. Addresses are brought to one form before they are compared, and models are
 * compared by a reduced key. Where the evidence fits several phones or none, the answer is no
 * serial.
 */
#include <orbilune/screen/adb.hpp>

#include <orbilune_proto/cbor.hpp>

#include "text.hpp"

#include <algorithm>
#include <map>
#include <system_error>

namespace orbilune::screen {

namespace {

namespace fs = std::filesystem;
using text::is_space;
using text::lines_of;
using text::trim;

// The error code overload makes a missing or unreadable path count as "no" instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The words are views into `line`, so the text behind it must outlive them.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

asio::ip::address canonical(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  asio::error_code ec;
  const auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return canonical(a);
}

bool is_usb_serial(std::string_view serial) {
  return serial.find(':') == std::string_view::npos && serial.find("._adb") == std::string_view::npos &&
         !serial.starts_with("emulator-");
}

// Needs a non-empty group, which `group_devices` guarantees. Without a USB record the first one
// listed wins.
std::string choose_within(const DeviceGroup& group) {
  for (const auto& d : group) {
    if (is_usb_serial(d.serial)) return d.serial;
  }
  return group.front().serial;
}

std::optional<std::string> pick_adb_device(const std::vector<const DeviceGroup*>& groups) {
  if (groups.size() != 1) return std::nullopt;
  return choose_within(*groups.front());
}

std::vector<const DeviceGroup*> filter_groups_by_model(const std::vector<const DeviceGroup*>& groups,
                                                       std::string_view phone_model) {
  const std::string key = keep_alnum(phone_model);
  std::vector<const DeviceGroup*> kept;
  // An empty key would equal that of every device whose model is unknown, so it matches nothing.
  if (key.empty()) return kept;
  for (const auto* g : groups) {
    // Whole keys are compared: "Pixel 8" matches "pixel_8" (both "pixel8") but not "Pixel 8 Pro"
    // ("pixel8pro").
    if (std::any_of(g->begin(), g->end(), [&](const AdbDeviceInfo& d) { return keep_alnum(d.phone_model) == key; })) {
      kept.push_back(g);
    }
  }
  return kept;
}

// The address in a wireless serial ("192.168.1.20:5555", "[fe80::1]:5555").
std::optional<asio::ip::address> serial_address(std::string_view serial) {
  // The last colon, since an IPv6 host has colons of its own: "[fe80::1]:5555" gives "[fe80::1]",
  // then "fe80::1" without the brackets.
  const auto colon = serial.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = serial.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return parse_ip(host);
}

bool group_at_address(const DeviceGroup& g, const asio::ip::address& addr) {
  return std::any_of(g.begin(), g.end(), [&](const AdbDeviceInfo& d) {
    if (std::find(d.addrs.begin(), d.addrs.end(), addr) != d.addrs.end()) return true;
    const auto in_serial = serial_address(d.serial);
    return in_serial && *in_serial == addr;
  });
}

}  // namespace

std::optional<fs::path> find_adb(const EnvReader& env) {
  std::vector<fs::path> candidates;
  if (auto v = env.get("ORBILUNE_ADB"); v && !v->empty()) {
    if (*v == "0" || *v == "none") return std::nullopt;
    // Only the first candidate: if it is not a file, the search goes on with the places below.
    candidates.emplace_back(*v);
  }
  for (const char* var : {"ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
    if (auto v = env.get(var); v && !v->empty()) candidates.push_back(fs::path(*v) / "platform-tools" / "adb");
  }
  if (auto home = env.get("HOME"); home && !home->empty()) {
    candidates.push_back(fs::path(*home) / "Android/Sdk/platform-tools/adb");
  }
  candidates.emplace_back("/usr/lib/android-sdk/platform-tools/adb");
  candidates.emplace_back("/usr/local/bin/adb");
  if (auto path = env.get("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // Relative entries (and the empty one, the current directory) would
      // run whatever "adb" lies where the program was started.
      if (!entry.empty() && entry.front() == '/') candidates.push_back(fs::path(entry) / "adb");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& c : candidates) {
    if (is_file(c)) return c;
  }
  return std::nullopt;
}

std::vector<std::string> parse_ready_serials(std::string_view devices_output) {
  std::vector<std::string> serials;
  for (auto line : lines_of(devices_output)) {
    if (line.starts_with("List of devices") || line.starts_with("*")) continue;
    const auto w = words_of(line);
    // Drops states such as "offline" and "unauthorized"; further words after the state do no harm.
    if (w.size() >= 2 && w[1] == "device") serials.emplace_back(w[0]);
  }
  return serials;
}

AdbDeviceInfo parse_device_query(std::string serial, std::string_view output) {
  AdbDeviceInfo d;
  d.serial = std::move(serial);
  const auto lines = lines_of(output);
  if (!lines.empty()) d.hw_serial = std::string(trim(lines[0]));
  if (lines.size() > 1) d.phone_model = std::string(trim(lines[1]));
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auto w = words_of(lines[i]);
    for (std::size_t k = 0; k + 1 < w.size(); ++k) {
      if (w[k] != "inet" && w[k] != "inet6") continue;
      const std::string_view word = w[k + 1];
      if (auto a = parse_ip(word.substr(0, word.find('/')))) d.addrs.push_back(*a);
    }
  }
  return d;
}

std::string keep_alnum(std::string_view model) {
  std::string key;
  for (char c : model) {
    if (c >= 'A' && c <= 'Z') key.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key.push_back(c);
  }
  return key;
}

std::optional<asio::ip::address> phone_address(const std::optional<asio::ip::address>& addr) {
  if (!addr) return std::nullopt;
  const auto a = canonical(*addr);
  if (a.is_loopback() || a.is_unspecified()) return std::nullopt;
  return a;
}

std::vector<DeviceGroup> group_devices(std::vector<AdbDeviceInfo> devices) {
  std::vector<DeviceGroup> groups;
  std::map<std::string, std::size_t> by_hw;
  for (auto& d : devices) {
    if (!d.hw_serial.empty()) {
      // Stores the index the new group gets from the `push_back` below. Serials A, none, A give
      // two groups: the third record finds index 0 and joins the first.
      auto [it, fresh] = by_hw.emplace(d.hw_serial, groups.size());
      if (!fresh) {
        groups[it->second].push_back(std::move(d));
        continue;
      }
    }
    groups.push_back(DeviceGroup{std::move(d)});
  }
  return groups;
}

std::optional<std::string> choose_device(const std::vector<DeviceGroup>& groups, std::string_view phone_model,
                                         const std::optional<asio::ip::address>& phone_addr) {
  std::vector<const DeviceGroup*> all;
  for (const auto& g : groups) all.push_back(&g);
  if (!phone_addr) return pick_adb_device(filter_groups_by_model(all, phone_model));

  std::vector<const DeviceGroup*> at;
  for (const auto* g : all) {
    if (group_at_address(*g, *phone_addr)) at.push_back(g);
  }
  // A single group at the address is taken without looking at its model.
  if (at.size() == 1) return choose_within(*at.front());
  if (at.size() > 1) return pick_adb_device(filter_groups_by_model(at, phone_model));

  std::vector<const DeviceGroup*> no_addr;
  for (const auto* g : all) {
    // Nobody is at the phone's address, so a group that reported other addresses is ruled out;
    // only those that reported none may still match by model.
    if (std::all_of(g->begin(), g->end(), [](const AdbDeviceInfo& d) { return d.addrs.empty(); })) {
      no_addr.push_back(g);
    }
  }
  return pick_adb_device(filter_groups_by_model(no_addr, phone_model));
}

std::string log_text(std::string_view s) {
  std::string q = orbilune_proto::quote_text(s);
  // Strips the surrounding quotes that `quote_text` adds, leaving the escaped text.
  return q.substr(1, q.size() - 2);
}

}  // namespace orbilune::screen
