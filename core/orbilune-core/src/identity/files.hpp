// File helpers shared by the identity and the trust store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orbilune_base/expected.hpp"
#include "orbilune_core/error.hpp"

namespace orbilune_core::identity::detail {

// The whole file, nothing when it does not exist, or "read {path}" with the
// system error (permissions, I/O, a directory …).
orbilune_base::Expected<std::optional<std::string>, CoreError> read_file(const std::filesystem::path& path);

// data_dir / "{name}.unreadable-{now_ms}".
std::filesystem::path aside_path(const std::filesystem::path& file);

// Overwrites a string's bytes before it is freed.
void cleanse(std::string& s);

}  // namespace orbilune_core::identity::detail
