/*
 * Decodes base64 text in its strict form: padded to a multiple of four, without whitespace, and
 * with one accepted spelling for given bytes. Empty text decodes to no bytes.
 */
#include "orbilune/commands/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace orbilune {

namespace {

// Characters outside the alphabet map to -1, and "=" is among them, so padding before the end is
// caught by the same test as a bad symbol.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kTable = make_table();

std::string symbol_text(unsigned char c) {
  if (c >= 0x21 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("0x{:02x}", c);
}

}  // namespace

orbilune_base::Expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text) {
  using orbilune_base::unexpected;
  if (text.size() % 4 != 0) return unexpected(fmt::format("invalid base64 length {}", text.size()));
  std::size_t pad = 0;
  // At most two trailing "=" count as padding. In "====" the first two stay in the body and fail
  // at offset 0.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  const std::size_t body = text.size() - pad;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = kTable[c];
    if (v < 0) {
      if (c == '=') return unexpected(fmt::format("invalid base64 padding at offset {}", i));
      return unexpected(fmt::format("invalid base64 symbol {} at offset {}", symbol_text(c), i));
    }
    // "QQ==" gives 16 and 16: acc becomes 1040 with 12 bits, 1040 >> 4 is the byte 65, and the 4
    // bits left are zero. "QR==" would leave 1 and be rejected below.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // What is left after the last whole byte must be zero bits.
  if (acc != 0) return unexpected(fmt::format("invalid base64 last symbol at offset {}", body - 1));
  return out;
}

}  // namespace orbilune
