// The page files compiled into the program, each one Brotli stream, and how a
// request under the app scheme is answered from them. Nothing touches the disk.
#pragma once

#include <orbilune_base/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune {

// One file of the front-end folder: key "/<path below the folder>" ("/" as
// separator), data its content as a Brotli stream (window 22 bits).
struct EmbeddedAsset {
  std::string_view key;
  std::span<const std::uint8_t> data;
};

// A content-security-policy source expression of a script file's SHA-256,
// "'sha256-<44 characters of Base64>'" (53 characters).
struct ScriptHash {
  enum class Kind { script };
  Kind kind = Kind::script;
  std::string_view source;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;        // sorted by key
  std::span<const ScriptHash> script_hashes;    // one per script file
  std::span<const ScriptHash> inline_hashes;    // per-page inline scripts: none
};

// The pages' table, built from desktop/ui/ when the program is built.
const AssetTable& ui_assets();

// The plain bytes of the record whose key equals `key` exactly (case-sensitive),
// decompressed afresh on every call; nothing when there is no such record or
// its stream does not decode.
std::optional<std::vector<std::uint8_t>> lookup_asset(const AssetTable& table, std::string_view key);
std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key);  // ui_assets()

// The content type of a record: from its content first (WOFF2 fonts), else
// from its key's extension (.html, .js, .css, .txt), else
// "application/octet-stream".
std::string_view asset_content_type(std::string_view key, std::span<const std::uint8_t> bytes);

struct AssetResponse {
  std::vector<std::uint8_t> bytes;
  std::string content_type;
  std::string key;  // the record served, e.g. "/mirror.html" for "mirror"
};

// Answers a request for `path_and_query`, the path of an app-scheme address as
// it is written in the address (still percent-encoded), with an optional query
// and fragment ("/setup.html?step=3", "mirror", "/fonts/Nunito-400.woff2"); not
// the whole address. The path is percent-decoded once, a leading "/" is
// dropped and an empty path stands for "index.html"; then the path itself,
// path + ".html", path + "/index.html" and "index.html" are tried in order,
// each fallback announced at debug level (target "orbilune::assets").
// Keys are only looked up, never resolved as file paths ("../", "%2e%2e" and
// "%00" are simply missing). Fails with "asset not found: {path}".
orbilune_base::Expected<AssetResponse, std::string> serve_asset(const AssetTable& table,
                                                                std::string_view path_and_query);
orbilune_base::Expected<AssetResponse, std::string> serve_asset(std::string_view path_and_query);  // ui_assets()

}  // namespace orbilune
