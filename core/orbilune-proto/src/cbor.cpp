/*
 * Encodes and decodes CBOR one item at a time and turns values into the texts used for logs and
 * errors. The writer appends to a single byte buffer and picks the shortest head or float width
 * that still holds the value exactly. The reader moves a position through the input: next()
 * consumes one head, and the caller must then consume what that head announces, through
 * string_body, skip or more calls of next, before it can read the following item. Failures come
 * back as DecodeError values, and the position is not moved back after one.
 */
#include "orbilune_proto/cbor.hpp"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace orbilune_proto {

using orbilune_base::unexpected;

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::Eof:
      return "failed to fill whole buffer";
    case Kind::Syntax:
      // A syntax error that carries no offset is reported as byte 0, whereas a semantic error
      // leaves the position out of its text.
      return "syntax error at byte " + std::to_string(offset.value_or(0));
    case Kind::Semantic:
      if (offset) return "semantic error at byte " + std::to_string(*offset) + ": " + message;
      return "semantic error: " + message;
    case Kind::RecursionLimit:
      return "nesting limit exceeded";
  }
  return message;
}

// ---- writer ----------------------------------------------------------------

void CborWriter::head(uint8_t major, uint64_t arg) {
  // The major type fills the top three bits; the low five hold the argument itself below 24, or 24
  // to 27 for 1, 2, 4 or 8 big-endian bytes that follow. A text of 300 bytes gets 0x79 0x01 0x2C:
  // 3 << 5 is 0x60, plus 25, then 300 in two bytes.
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    out_.push_back(static_cast<uint8_t>(m | arg));
  } else if (arg < 0x100) {
    out_.push_back(m | 24);
    out_.push_back(static_cast<uint8_t>(arg));
  } else if (arg < 0x10000) {
    out_.push_back(m | 25);
    for (int i = 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(arg >> (8 * i)));
  } else if (arg < 0x100000000ULL) {
    out_.push_back(m | 26);
    for (int i = 3; i >= 0; --i) out_.push_back(static_cast<uint8_t>(arg >> (8 * i)));
  } else {
    out_.push_back(m | 27);
    for (int i = 7; i >= 0; --i) out_.push_back(static_cast<uint8_t>(arg >> (8 * i)));
  }
}

// The length counts bytes, not characters, and s is copied unchecked, so the caller has to pass
// UTF-8 for the item to be valid CBOR.
void CborWriter::text(std::string_view s) {
  head(3, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

namespace {

double half_to_double(uint16_t h) {
  const bool neg = (h & 0x8000) != 0;
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  if (exp == 0x1F) {
    // Keep a NaN's payload in the top mantissa bits, as a widening does.
    uint64_t bits = (neg ? (1ULL << 63) : 0) | (0x7FFULL << 52) | (static_cast<uint64_t>(mant) << 42);
    return std::bit_cast<double>(bits);
  }
  // Exponent 0 marks zero and the subnormals, which lack the implicit leading 1 (1024 in units of
  // the mantissa). So 0x0001 gives 2^-24, and 0x3C00 with exponent 15 gives 1024 * 2^-10 = 1.
  double v = exp == 0 ? std::ldexp(static_cast<double>(mant), -24) : std::ldexp(static_cast<double>(mant + 1024), exp - 25);
  return neg ? -v : v;
}

// The half whose widened value has exactly the bits of d, if there is one.
bool half_exact(double d, uint16_t& out) {
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  const uint16_t sign = (bits >> 63) ? 0x8000 : 0;
  uint16_t cand = 0;
  const double a = std::fabs(d);
  if (std::isnan(d)) {
    const uint16_t mant = static_cast<uint16_t>((bits >> 42) & 0x3FF);
    // A zero mantissa would turn the candidate into an infinity, so a NaN whose payload sits only
    // in the lower bits has no half form.
    if (mant == 0) return false;
    cand = sign | 0x7C00 | mant;
  } else if (std::isinf(d)) {
    cand = sign | 0x7C00;
  } else if (a == 0) {
    cand = sign;
  } else {
    int e = 0;
    std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
    // Range of normal halves: the exponent field e + 14 runs from 1 to 30. For 1.5, frexp gives e
    // = 1, f becomes 0.5 * 1024 = 512 and the result is 0x3E00. A fractional f means that ten
    // mantissa bits are not enough.
    if (e >= -13 && e <= 16) {
      const double f = (std::ldexp(a, 1 - e) - 1.0) * 1024.0;
      if (f != std::floor(f)) return false;
      cand = static_cast<uint16_t>(sign | ((e - 1 + 15) << 10) | static_cast<int>(f));
    } else if (e < -13 && e >= -23) {
      const double k = std::ldexp(a, 24);
      if (k != std::floor(k) || k >= 1024) return false;
      cand = static_cast<uint16_t>(sign | static_cast<int>(k));
    } else {
      return false;
    }
  }
  // The final word belongs to the bit comparison: it also refuses a NaN with payload bits below
  // the ten that were kept. On failure, out stays untouched.
  if (std::bit_cast<uint64_t>(half_to_double(cand)) != bits) return false;
  out = cand;
  return true;
}

}  // namespace

// Tries half, then single, then double, and stops at the first width that widens back to the same
// bits. 1.5 becomes F9 3E 00, while 0.1 needs all nine bytes of the FB form.
void CborWriter::f64(double v) {
  uint16_t h = 0;
  if (half_exact(v, h)) {
    out_.push_back(0xF9);
    out_.push_back(static_cast<uint8_t>(h >> 8));
    out_.push_back(static_cast<uint8_t>(h));
    return;
  }
  // The range test has to precede the cast, since converting a finite double beyond the range of
  // float is undefined behaviour.
  if (std::isnan(v) || std::isinf(v) || std::fabs(v) <= static_cast<double>(FLT_MAX)) {
    const float f = static_cast<float>(v);
    // Bits are compared instead of values because a NaN is unequal to itself and -0.0 equals 0.0.
    if (std::bit_cast<uint64_t>(static_cast<double>(f)) == std::bit_cast<uint64_t>(v)) {
      const uint32_t b = std::bit_cast<uint32_t>(f);
      out_.push_back(0xFA);
      for (int i = 3; i >= 0; --i) out_.push_back(static_cast<uint8_t>(b >> (8 * i)));
      return;
    }
  }
  const uint64_t b = std::bit_cast<uint64_t>(v);
  out_.push_back(0xFB);
  for (int i = 7; i >= 0; --i) out_.push_back(static_cast<uint8_t>(b >> (8 * i)));
}

// ---- texts -------------------------------------------------------------------

namespace {
// Shortest round-trip digits, written out positionally (2^64 prints as
// 18446744073709552000.0, 1e-7 as 0.0000001).
template <typename F>
std::string float_text_impl(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // The longest shortest-form double takes 24 characters, as in -1.7976931348623157e+308, so the
  // buffer suffices and r.ec needs no test.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is left
  // for it to parse.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (digits == "0") exp = 0;
  if (exp >= 0) {
    // The point belongs after exp + 1 digits. 1.5e+03 has digits 15 and int_len 4, giving 1500.0;
    // 1.25e+01 has digits 125 and int_len 2, giving 12.5.
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    // One zero of the exponent is already the one before the point: 1.5e-03 adds two zeros and
    // then 15, giving 0.0015.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}
}  // namespace

std::string float_text(double v) { return float_text_impl(v); }
std::string float_text(float v) { return float_text_impl(v); }

std::string quote_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

float round_to_f32(double d) {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  // Halfway between FLT_MAX and the next power of two: from here on a correctly
  // rounded conversion gives infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  // Values between FLT_MAX and kOverflow round down to FLT_MAX, but the cast at the end is
  // undefined for them, so the result is given by hand.
  if (d > static_cast<double>(FLT_MAX)) return FLT_MAX;
  if (d < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
  return static_cast<float>(d);
}

// ---- reader ------------------------------------------------------------------

orbilune_base::Expected<std::span<const uint8_t>, DecodeError> CborReader::take(uint64_t n) {
  // Comparing in 64 bits before narrowing keeps a huge announced length from wrapping pos_. A
  // failed take consumes nothing; a successful one returns a view into the input, not a copy.
  if (n > remaining()) return unexpected(DecodeError::eof());
  auto s = in_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return s;
}

orbilune_base::Expected<CborReader::Head, DecodeError> CborReader::next() {
  Head h;
  h.offset = pos_;
  if (pos_ >= in_.size()) return unexpected(DecodeError::eof());
  const uint8_t ib = in_[pos_++];
  const uint8_t major = ib >> 5;
  const uint8_t info = ib & 0x1F;

  uint64_t arg = 0;
  if (info < 24) {
    arg = info;
  } else if (info <= 27) {
    // Codes 24 to 27 stand for 1, 2, 4 and 8 argument bytes, joined below with the most
    // significant first.
    const std::size_t n = std::size_t{1} << (info - 24);
    auto b = take(n);
    if (!b) return unexpected(b.error());
    for (uint8_t x : *b) arg = (arg << 8) | x;
  } else if (info < 31) {
    // Codes 28 to 30 are reserved. Code 31 passes with arg 0 and is judged by major type below.
    return unexpected(DecodeError::syntax(h.offset));
  }
  h.arg = arg;

  switch (major) {
    case 0:
    case 1:
    case 6:
      // Integers and tags have no indefinite form, so code 31 is malformed here.
      if (info == 31) return unexpected(DecodeError::syntax(h.offset));
      h.kind = major == 0 ? Kind::Unsigned : major == 1 ? Kind::Negative : Kind::Tag;
      return h;
    case 2:
    case 3:
    case 4:
    case 5:
      h.kind = major == 2 ? Kind::Bytes : major == 3 ? Kind::Text : major == 4 ? Kind::Array : Kind::Map;
      h.indefinite = info == 31;
      return h;
    default:
      break;
  }
  // Major type 7.
  switch (info) {
    case 20: h.kind = Kind::False; return h;
    case 21: h.kind = Kind::True; return h;
    case 22: h.kind = Kind::Null; return h;
    case 23: h.kind = Kind::Undefined; return h;
    case 24:
      // Two-byte simple values below 32 are not well-formed.
      if (arg < 32) return unexpected(DecodeError::syntax(h.offset));
      h.kind = Kind::Simple;
      return h;
    case 25:
      h.kind = Kind::Float;
      h.f = half_to_double(static_cast<uint16_t>(arg));
      return h;
    case 26:
      h.kind = Kind::Float;
      h.f = static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(arg)));
      return h;
    case 27:
      h.kind = Kind::Float;
      h.f = std::bit_cast<double>(arg);
      return h;
    case 31:
      // A break is returned as an ordinary head; the caller has to decide whether one may stand at
      // this place.
      h.kind = Kind::Break;
      return h;
    default:
      h.kind = Kind::Simple;
      return h;
  }
}

// Drops any number of tags, along with their numbers, and returns the first other head or the
// error. Being a loop, it uses no more stack for a long chain of tags.
orbilune_base::Expected<CborReader::Head, DecodeError> CborReader::next_untagged() {
  for (;;) {
    auto h = next();
    if (!h || h->kind != Kind::Tag) return h;
  }
}

// Joins the pieces of a string into one. Memory is reserved ahead only when the announced length
// fits in the remaining input, so a false length causes no large allocation.
orbilune_base::Expected<std::string, DecodeError> CborReader::string_body(const Head& h) {
  std::string s;
  // A definite length is already known to fit in the input.
  if (!h.indefinite && h.arg <= remaining()) s.reserve(static_cast<std::size_t>(h.arg));
  auto r = chunks(h, [&](std::span<const uint8_t> c) { s.append(reinterpret_cast<const char*>(c.data()), c.size()); });
  if (!r) return unexpected(r.error());
  return s;
}

// Charges one nesting level; a successful call has to be paired with leave() once the container is
// finished.
CborReader::Result CborReader::enter() {
  if (depth_left_ <= 0) return unexpected(DecodeError::recursion_limit());
  --depth_left_;
  return {};
}

CborReader::Result CborReader::skip_item() {
  auto h = next();
  if (!h) return unexpected(h.error());
  return skip(*h);
}

// Takes a head that was already consumed and discards the rest of its item, stepping over tags
// first. Containers recurse through skip_item, and enter() bounds how deep that goes.
CborReader::Result CborReader::skip(const Head& first) {
  Head h = first;
  while (h.kind == Kind::Tag) {
    auto n = next();
    if (!n) return unexpected(n.error());
    h = *n;
  }
  switch (h.kind) {
    case Kind::Bytes:
    case Kind::Text:
      return chunks(h, [](std::span<const uint8_t>) {});
    case Kind::Array:
    case Kind::Map: {
      if (auto r = enter(); !r) return r;
      // A map's count is in pairs, so a count of 2 means four items.
      const uint64_t per = h.kind == Kind::Map ? 2 : 1;
      if (h.indefinite) {
        for (;;) {
          auto e = next();
          if (!e) return unexpected(e.error());
          // Break ends a map only where a key could start. After a key, skip_item reads the value,
          // and a break there ends up in the error case below.
          if (e->kind == Kind::Break) break;
          if (auto r = skip(*e); !r) return r;
          if (per == 2) {
            if (auto r = skip_item(); !r) return r;
          }
        }
      } else {
        // A count larger than the input can hold ends in an Eof error, because an item takes at
        // least one byte.
        for (uint64_t i = 0; i < h.arg; ++i) {
          for (uint64_t k = 0; k < per; ++k) {
            if (auto r = skip_item(); !r) return r;
          }
        }
      }
      leave();
      return {};
    }
    case Kind::Simple:
      return unexpected(DecodeError::semantic("invalid type: simple, expected known simple value"));
    case Kind::Break:
      return unexpected(DecodeError::semantic("invalid type: break, expected non-break"));
    default:
      return {};
  }
}

std::string describe_head(const CborReader::Head& h) {
  using K = CborReader::Kind;
  switch (h.kind) {
    case K::Unsigned: return "integer `" + std::to_string(h.arg) + "`";
    case K::Negative: {
      // -1 - arg, which may be -2^64.
      const unsigned __int128 mag = static_cast<unsigned __int128>(h.arg) + 1;
      std::string digits;
      unsigned __int128 v = mag;
      // std::to_string has no 128-bit overload, so the digits are produced from the lowest up and
      // inserted at the front. An arg of 2^64 - 1 gives a magnitude of 2^64, which 64 bits cannot
      // hold.
      do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
      } while (v != 0);
      return "integer `-" + digits + "`";
    }
    case K::Float: return "floating point `" + float_text(h.f) + "`";
    case K::False: return "boolean `false`";
    case K::True: return "boolean `true`";
    case K::Bytes: return "bytes";
    case K::Text: return "string";
    case K::Array: return "sequence";
    case K::Map: return "map";
    case K::Null: return "null";
    case K::Undefined: return "undefined";
    case K::Simple: return "simple";
    case K::Tag: return "tag";
    case K::Break: return "break";
  }
  return "item";
}

}  // namespace orbilune_proto
