// The pairing details for the setup page, and saving the mirror's screenshots.
#pragma once

#include <orbilune/app/shared.hpp>
#include <orbilune/commands/pair_info.hpp>
#include <orbilune_base/expected.hpp>

#include <string>
#include <string_view>

namespace orbilune {

// Probes the LAN address again and builds the link and its QR code.
PairInfo get_pair_info(Shared& shared);

// Decodes a PNG data URL's base64 and writes it to the desktop folder (made
// when missing) as "{phone name} {local time}.png", then copies it to the
// clipboard. The saved path, or the decoding, folder or write error.
orbilune_base::Expected<std::string, std::string> save_screenshot(Shared& shared, std::string_view png_base64);

}  // namespace orbilune
