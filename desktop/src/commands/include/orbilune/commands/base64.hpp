#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orbilune_base/expected.hpp"

namespace orbilune {

// Standard-alphabet base64 (RFC 4648) read strictly: exact padding, no white
// space, no non-zero bits after the last whole byte. The error is its reason.
orbilune_base::Expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text);

}  // namespace orbilune
