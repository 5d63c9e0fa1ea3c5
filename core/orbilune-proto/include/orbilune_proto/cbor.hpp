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
#include "orbilune_base/utf8.hpp"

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

using orbilune_base::is_utf8;

// Pulls CBOR items from a byte span, one head at a time, with the nesting
// count of the protocol's readers. Never reads past the span and never
// allocates more than the input can justify.
class CborReader {
 public:
  enum class Kind : uint8_t {
    Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple, False, True, Null, Undefined, Float, Break,
  };
  struct Head {
    Kind kind = Kind::Unsigned;
    uint64_t arg = 0;         // value, length, count, tag or simple number
    bool indefinite = false;  // strings, arrays and maps only
    double f = 0;             // floats, widened
    std::size_t offset = 0;   // where the item starts
  };
  using Result = orbilune_base::Expected<void, DecodeError>;

  explicit CborReader(std::span<const uint8_t> in) : in_(in) {}

  std::size_t position() const { return pos_; }
  void rewind(std::size_t pos) { pos_ = pos; }
  std::size_t remaining() const { return in_.size() - pos_; }

  // The next head; a tag is a head of its own.
  orbilune_base::Expected<Head, DecodeError> next();
  // The next head that is not a tag (tags skipped).
  orbilune_base::Expected<Head, DecodeError> next_untagged();

  // Calls sink(std::span<const uint8_t>) for each chunk of the text or byte
  // string whose head was just read; text chunks are checked as UTF-8.
  template <typename Sink>
  Result chunks(const Head& h, Sink&& sink) {
    if (!h.indefinite) return chunk(h, sink);
    for (;;) {
      auto c = next();
      if (!c) return orbilune_base::unexpected(c.error());
      if (c->kind == Kind::Break) return {};
      if (c->kind != h.kind || c->indefinite) return orbilune_base::unexpected(DecodeError::syntax(c->offset));
      if (auto r = chunk(*c, sink); !r) return r;
    }
  }
  // The whole text or byte string whose head was just read.
  orbilune_base::Expected<std::string, DecodeError> string_body(const Head& h);
  // Skips the rest of the item whose head was just read, whatever its depth;
  // fails on a simple value other than false/true/null/undefined and on a break.
  Result skip(const Head& h);
  // Reads and skips one whole item.
  Result skip_item();

  // One nesting level taken or given back.
  Result enter();
  void leave() { ++depth_left_; }

 private:
  template <typename Sink>
  Result chunk(const Head& h, Sink& sink) {
    auto b = take(h.arg);
    if (!b) return orbilune_base::unexpected(b.error());
    if (h.kind == Kind::Text && !is_utf8(*b)) return orbilune_base::unexpected(DecodeError::syntax(h.offset));
    sink(*b);
    return {};
  }
  orbilune_base::Expected<std::span<const uint8_t>, DecodeError> take(uint64_t n);

  std::span<const uint8_t> in_;
  std::size_t pos_ = 0;
  int depth_left_ = kNestingLimit;
};

// How an item refused on its initial byte is described in error texts:
// "integer `5`", "floating point `3.0`", "string", "sequence", "map", ...
std::string describe_head(const CborReader::Head& h);

using orbilune_base::lossy_utf8;

// A 64-bit float rounded to the nearest 32-bit float; beyond the 32-bit range
// it becomes infinite (never an out-of-range cast).
float round_to_f32(double d);

// Shortest decimal digits that read back as the same value, in positional
// notation, with ".0" added to whole values ("3.0", "-93.6", "0.1"); "NaN",
// "inf", "-inf" for the special values. Used by error and log texts.
std::string float_text(double v);
std::string float_text(float v);

// Text between double quotes with quotes, backslashes and control characters
// escaped by backslash, as the log forms print texts.
std::string quote_text(std::string_view s);

}  // namespace orbilune_proto
