// Hex helpers for the protocol tests: "A1 64 50" <-> bytes.
#pragma once

#include <cctype>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace proto_test {

// Pairs digits as it goes, with hi holding the first digit of a pair or -1 between pairs.
// Whitespace is skipped anywhere, even inside a pair.
inline std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    // The cast matters because the cctype functions are undefined for negative char values.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (v < 0 || v > 15) throw std::invalid_argument("bad hex");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  // A digit left without a partner is an error, not a half byte.
  if (hi >= 0) throw std::invalid_argument("odd hex");
  return out;
}

inline std::string to_hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// CBOR text item for s (definite, shortest length form).
inline std::vector<uint8_t> ctext(std::string_view s) {
  std::vector<uint8_t> out;
  // The length goes into the first byte up to 23, then into one or two bytes after it, high byte
  // first. "events" has six letters and starts with 0x66.
  if (s.size() < 24) {
    out.push_back(static_cast<uint8_t>(0x60 + s.size()));
  } else if (s.size() < 256) {
    out = {0x78, static_cast<uint8_t>(s.size())};
  } else {
    out = {0x79, static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())};
  }
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Joins byte ranges in argument order, so calls read like the encoded item.
template <typename... P>
std::vector<uint8_t> cat(const P&... parts) {
  std::vector<uint8_t> out;
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}

}  // namespace proto_test
