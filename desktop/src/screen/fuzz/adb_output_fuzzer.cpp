// What adb and the phone print is outside input: the device list, a
// device's answer to the query and the panel probe, and the choice made
// from the answers, must take any bytes.
#include <orbilune/screen/adb.hpp>
#include <orbilune/screen/panel.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // One input, cut into the device list and the answers of its devices.
  const auto cut = in.find('\x01');
  const std::string_view list = in.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  std::vector<orbilune::screen::AdbDeviceInfo> devices;
  for (const auto& serial : orbilune::screen::parse_ready_serials(list)) {
    const auto end = rest.find('\x01');
    devices.push_back(orbilune::screen::parse_device_query(serial, rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const auto groups = orbilune::screen::group_devices(devices);
  (void)orbilune::screen::choose_device(groups, list.substr(0, 16), std::nullopt);
  (void)orbilune::screen::choose_device(groups, "Pixel 8", asio::ip::make_address("192.168.1.20"));
  (void)orbilune::screen::parse_panel_probe(in);
  (void)orbilune::screen::log_text(in);
  return 0;
}
