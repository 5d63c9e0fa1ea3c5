// The CBOR subset of the wire protocol: a writer that emits only definite
// lengths and shortest forms, a pull reader with the protocol's limits, and
// the decoding error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbilune_base/expected.hpp"

namespace orbilune_proto {

// Limits of every message reader.
inline constexpr std::size_t kScratchSize = 4096;  // longest variant or field name
inline constexpr int kNestingLimit = 256;          // unions, maps and arrays

struct DecodeError {
  enum class Kind {
    Eof,             // the input ended in the middle of an item
    Syntax,          // malformed item at `offset`
    Semantic,        // well-formed but not what the message allows; see `message`
    RecursionLimit,  // nesting deeper than kNestingLimit
  };
  Kind kind = Kind::Eof;
  std::optional<std::size_t> offset;
  std::string message;  // the semantic text, e.g. "missing field `caps`"

  static DecodeError eof() { return {Kind::Eof, std::nullopt, {}}; }
  static DecodeError syntax(std::size_t at) { return {Kind::Syntax, at, {}}; }
  static DecodeError semantic(std::string text, std::optional<std::size_t> at = std::nullopt) {
    return {Kind::Semantic, at, std::move(text)};
  }
  static DecodeError recursion_limit() { return {Kind::RecursionLimit, std::nullopt, {}}; }

  // The log text; it names the kind ("failed to fill whole buffer",
  // "syntax error at byte 3", "semantic error: missing field `caps`",
  // "nesting limit exceeded").
  std::string to_string() const;

  bool operator==(const DecodeError&) const = default;
};

// Appends CBOR items to a byte buffer. Only definite lengths, shortest forms.
class CborWriter {
 public:
  CborWriter() { out_.reserve(64); }

  void uint(uint64_t v) { head(0, v); }
  void text(std::string_view s);
  void array(std::size_t n) { head(4, n); }
  void map(std::size_t n) { head(5, n); }
  void boolean(bool v) { out_.push_back(v ? 0xF5 : 0xF4); }
  void null() { out_.push_back(0xF6); }
  // Widened to 64 bits, then the shortest of half, single or double that
  // holds exactly the same value (a 32-bit float never needs a double).
  void f32(float v) { f64(static_cast<double>(v)); }
  void f64(double v);

  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  void head(uint8_t major, uint64_t arg);
  std::vector<uint8_t> out_;
};

// Shortest decimal digits that read back as the same value, in positional
// notation, with ".0" added to whole values ("3.0", "-93.6", "0.1"); "NaN",
// "inf", "-inf" for the special values. Used by error and log texts.
std::string float_text(double v);
std::string float_text(float v);

// Text between double quotes with quotes, backslashes and control characters
// escaped by backslash, as the log forms print texts.
std::string quoted(std::string_view s);

}  // namespace orbilune_proto
