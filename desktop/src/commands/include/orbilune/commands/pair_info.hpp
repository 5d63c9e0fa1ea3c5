#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace orbilune {

// What the setup page needs for a first pairing.
struct PairInfo {
  std::string url;
  std::string qrSvg;  // empty when the link does not fit any QR version
  std::string ip;
  std::uint16_t port = 0;
  std::string peerId;
  std::string computerName;
};

// "orbilune://pair?h={}&p={}&k={}"
std::string pairing_link(std::string_view host, std::uint16_t port, std::string_view peer_id);

// The QR code of `text` at level M as an SVG document without quiet zone;
// empty when it does not fit.
std::string qr_svg(std::string_view text);

nlohmann::ordered_json pair_info_to_json(const PairInfo& info);
std::string serialize_pair_info(const PairInfo& info);

}  // namespace orbilune
