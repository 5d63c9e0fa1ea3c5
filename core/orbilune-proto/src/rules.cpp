/*
 * Reads single CBOR items into C++ values and words the errors for items that do not fit. A reader
 * typically takes a head from CborReader, checks its kind, then reads the body if there is one,
 * and returns failures as results. Names are matched as bytes by find_name(), while one_of() and
 * describe_value() build text for messages.
 */
#include "rules.hpp"

#include <algorithm>
#include <cstring>

namespace orbilune_proto::detail {

orbilune_base::Expected<std::span<const uint8_t>, DecodeError> read_key(CborReader& r) {
  auto h = r.next_untagged();
  if (!h) return unexpected(h.error());
  // The callback below keeps just the last chunk, so a key has to come in one piece: strings of
  // indefinite length and those above kScratchSize are refused.
  if ((h->kind != Kind::Text && h->kind != Kind::Bytes) || h->indefinite || h->arg > kScratchSize)
    return unexpected(invalid_type(describe_head(*h), "str or bytes"));
  std::span<const uint8_t> key;
  auto c = r.chunks(*h, [&](std::span<const uint8_t> s) { key = s; });
  if (!c) return unexpected(c.error());
  return key;
}

std::string one_of(std::span<const std::string_view> names) {
  std::string s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

// Returns names.size() for no match. Lengths are compared first, so a mere prefix does not match.
std::size_t find_name(std::span<const std::string_view> names, std::span<const uint8_t> name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == name.size() && std::memcmp(names[i].data(), name.data(), name.size()) == 0) return i;
  }
  return names.size();
}

// Looks one head ahead: a break is consumed, anything else is put back by rewinding, so that the
// caller reads it next.
orbilune_base::Expected<bool, DecodeError> at_break(CborReader& r) {
  const std::size_t pos = r.position();
  auto h = r.next();
  if (!h) return unexpected(h.error());
  if (h->kind == Kind::Break) return true;
  r.rewind(pos);
  return false;
}

Res read_uint(CborReader& r, uint64_t max, std::string_view width, uint64_t& out) {
  for (;;) {
    auto h = r.next();
    if (!h) return unexpected(h.error());
    switch (h->kind) {
      case Kind::Tag:
        // Tags 2 and 3 leave the switch for the bignum code below; other tags are passed over by
        // restarting the loop.
        if (h->arg != 2 && h->arg != 3) continue;
        break;
      case Kind::Unsigned:
        if (h->arg > max)
          return unexpected(DecodeError::semantic("invalid value: integer `" + std::to_string(h->arg) + "`, expected " +
                                                  std::string(width)));
        out = h->arg;
        return {};
      case Kind::Negative:
        return unexpected(DecodeError::semantic("unexpected negative integer", h->offset));
      default:
        return unexpected(invalid_type(describe_head(*h), "integer"));
    }
    // A bignum: tag 2 (or 3, negative) over a byte string, big-endian.
    const bool negative = h->arg == 3;
    auto b = r.next();
    if (!b) return unexpected(b.error());
    if (b->kind != Kind::Bytes) return unexpected(invalid_type(describe_head(*b), "bytes"));
    unsigned __int128 v = 0;
    std::size_t significant = 0;
    auto c = r.chunks(*b, [&](std::span<const uint8_t> s) {
      for (uint8_t x : s) {
        // Leading zeros do not count, also across chunks: 00 01 00 gives v = 256 with two
        // significant bytes. Past 16 bytes v stops changing but the count goes on, so the size
        // check below sees the overflow.
        if (significant == 0 && x == 0) continue;
        if (++significant <= 16) v = (v << 8) | x;
      }
    });
    if (!c) return c;
    if (significant > 16) return unexpected(DecodeError::semantic("bigint too large", h->offset));
    // Tag 3 stands for -1 - v, which is below zero even for v = 0.
    if (negative) return unexpected(DecodeError::semantic("unexpected negative integer", h->offset));
    if (v > static_cast<unsigned __int128>(UINT64_MAX))
      return unexpected(DecodeError::semantic("integer too large", h->offset));
    const auto v64 = static_cast<uint64_t>(v);
    if (v64 > max)
      return unexpected(
          DecodeError::semantic("invalid value: integer `" + std::to_string(v64) + "`, expected " + std::string(width)));
    out = v64;
    return {};
  }
}

// Integers are refused here rather than converted.
Res read_f32(CborReader& r, float& out) {
  auto h = r.next_untagged();
  if (!h) return unexpected(h.error());
  if (h->kind != Kind::Float) return unexpected(invalid_type(describe_head(*h), "float"));
  out = round_to_f32(h->f);
  return {};
}

Res read_bool(CborReader& r, bool& out) {
  auto h = r.next_untagged();
  if (!h) return unexpected(h.error());
  if (h->kind == Kind::False || h->kind == Kind::True) {
    out = h->kind == Kind::True;
    return {};
  }
  return unexpected(DecodeError::semantic("expected bool", h->offset));
}

Res read_text(CborReader& r, std::string& out) {
  auto h = r.next_untagged();
  if (!h) return unexpected(h.error());
  if (h->kind != Kind::Text) return unexpected(invalid_type(describe_head(*h), "string"));
  auto s = r.string_body(*h);
  if (!s) return unexpected(s.error());
  out = std::move(*s);
  return {};
}

Res read_text_list(CborReader& r, std::vector<std::string>& out) {
  return read_list(r, out, [](CborReader& rr, std::string& s) { return read_text(rr, s); });
}

// Reads past the body of a string, but for kinds not listed describes the head alone. Simple
// values and stray breaks come back as errors, which a caller can pass on in place of a
// description.
orbilune_base::Expected<std::string, DecodeError> describe_value(CborReader& r, const Head& h) {
  switch (h.kind) {
    case Kind::Bytes: {
      // The bytes are discarded, but reading them moves r past the string and brings out an error
      // in it.
      auto c = r.chunks(h, [](std::span<const uint8_t>) {});
      if (!c) return unexpected(c.error());
      return std::string("byte array");
    }
    case Kind::Text: {
      auto s = r.string_body(h);
      if (!s) return unexpected(s.error());
      return "string " + quote_text(*s);
    }
    case Kind::Null:
    case Kind::Undefined:
      return std::string("no value");
    case Kind::Simple:
      return unexpected(invalid_type("simple", "known simple value"));
    case Kind::Break:
      return unexpected(invalid_type("break", "non-break"));
    default:
      return describe_head(h);
  }
}

}  // namespace orbilune_proto::detail
