/*
 * Turns pairing details into what the page shows: a link carrying host, port and peer id, a QR
 * drawing of text as a complete SVG document, and one JSON object holding the finished record. The
 * functions share no state, so a caller builds the link first, passes it to the drawing, then
 * fills the record and serializes it.
 */
#include "orbilune/commands/pair_info.hpp"

#include <fmt/format.h>
#include <qrcodegen/qrcodegen.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace orbilune {

std::string pairing_link(std::string_view host, std::uint16_t port, std::string_view peer_id) {
  return fmt::format("orbilune://pair?h={}&p={}&k={}", host, port, peer_id);
}

std::string qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  // makeSegments reads up to a terminating null, which a string_view does not promise, hence the
  // owned copy.
  std::string content(text);
  std::optional<QrCode> qr;
  try {
    // encodeText would raise the level on its own; the level stays M.
    auto segs = QrSegment::makeSegments(content.c_str());
    qr.emplace(QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM, 1, 40, -1, false));
  } catch (const std::length_error&) {
    // Text too long for version 40 at level M yields an empty string instead of an exception.
    return {};
  }
  const int n = qr->getSize();
  // Division rounding up: n = 29 gives 236 / 37 = 6 units per module, so px is 174.
  const int module = std::max(1, (200 + (n + 8) - 1) / (n + 8));
  const int px = n * module;

  std::string path;
  path.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 6);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (qr->getModule(x, y)) path += fmt::format("M{},{}h{}v{}h-{}z", x * module, y * module, module, module, module);
    }
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" "
      "shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
      "<path fill=\"#000000\" d=\"{1}\"/></svg>",
      px, path);
}

nlohmann::ordered_json pair_info_to_json(const PairInfo& info) {
  nlohmann::ordered_json j;
  j["url"] = info.url;
  j["qrSvg"] = info.qrSvg;
  j["ip"] = info.ip;
  j["port"] = info.port;
  j["peerId"] = info.peerId;
  j["computerName"] = info.computerName;
  return j;
}

std::string serialize_pair_info(const PairInfo& info) {
  // Invalid UTF-8, say in a computer name, becomes U+FFFD; the default handler would throw.
  return pair_info_to_json(info).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orbilune
