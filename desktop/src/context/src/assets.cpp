/*
 * Answers page requests from Brotli records held in memory. serve_asset turns the request into up
 * to four candidate keys and passes each to lookup_asset, which finds the record and decompresses
 * it into a new buffer; the first that decodes is returned with its content type. A record with a
 * broken stream counts as missing, so the search moves on to the next candidate. Apart from the
 * logger reference, which is set once, no state is kept between calls.
 */
#include <orbilune/context/assets.hpp>
#include <orbilune_base/log.hpp>

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

namespace orbilune {
namespace {

constexpr std::size_t kPiece = 4096;

const orbilune_log::Logger& log() {
  static const auto& logger = orbilune_log::get("orbilune::assets");
  return logger;
}

// Feeds the stream in pieces of at most 4,096 bytes, so 5,000 bytes go in as 4,096 and 904. A
// stream of no bytes gives nothing; even an empty file needs a real stream.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::array<std::uint8_t, kPiece> piece;
  std::size_t offset = 0;
  for (;;) {
    std::size_t chunk = std::min(kPiece, stream.size() - offset);
    const std::uint8_t* next_in = stream.data() + offset;
    std::size_t avail_in = chunk;
    BrotliDecoderResult r;
    // One input piece can fill the output buffer many times. next_in and avail_in carry on between
    // rounds, while the output buffer is emptied into out and reused.
    do {
      std::uint8_t* next_out = piece.data();
      std::size_t avail_out = piece.size();
      r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), piece.data(), next_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += chunk - avail_in;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean a damaged record.
      if (offset != stream.size()) return std::nullopt;
      return out;
    }
    // A decoder error ends here, and so does a truncated stream: once the input is used up, the
    // loop would otherwise go on forever with empty pieces.
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || offset == stream.size()) return std::nullopt;
  }
}

const EmbeddedAsset* find(const AssetTable& table, std::string_view key) {
  for (const auto& a : table.assets)
    if (a.key == key) return &a;
  return nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the '%', so a final "%2" is copied as it is. Decoded output is
    // not scanned again: "%252e" becomes "%2e".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> lookup_asset(const AssetTable& table, std::string_view key) {
  const auto* asset = find(table, key);
  if (!asset) return std::nullopt;
  return decompress(asset->data);
}

std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) { return lookup_asset(ui_assets(), key); }

std::string_view asset_content_type(std::string_view key, std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kWoff2[] = {'w', 'O', 'F', '2'};
  if (bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, kWoff2)) return "application/font-woff";
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".txt")) return "text/plain";
  return "application/octet-stream";
}

orbilune_base::Expected<AssetResponse, std::string> serve_asset(const AssetTable& table,
                                                                std::string_view path_and_query) {
  // The query is cut before decoding, so an encoded "%3F" stays part of the path instead of
  // starting a query.
  auto path = percent_decode(path_and_query.substr(0, path_and_query.find_first_of("?#")));
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    if (i > 0) {
      if (i + 1 == std::size(candidates))
        log().debug(fmt::format("Asset `{}` not found; fallback to index.html", path));
      else
        log().debug(fmt::format("Asset `{}` not found; fallback to {}", path, candidates[i]));
    }
    auto key = "/" + candidates[i];
    if (auto bytes = lookup_asset(table, key)) {
      // The type is taken before the bytes are moved out, and from the key that was found:
      // "mirror" served as "/mirror.html" is text/html.
      auto type = asset_content_type(key, *bytes);
      return AssetResponse{std::move(*bytes), std::string(type), std::move(key)};
    }
  }
  return orbilune_base::unexpected(fmt::format("asset not found: {}", path));
}

orbilune_base::Expected<AssetResponse, std::string> serve_asset(std::string_view path_and_query) {
  return serve_asset(ui_assets(), path_and_query);
}

}  // namespace orbilune
