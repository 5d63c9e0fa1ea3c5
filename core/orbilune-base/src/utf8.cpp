/*
 * Checks, decodes, repairs and trims UTF-8 text. sequence_at holds the rules for a well-formed
 * sequence, and decoding, validation, replacement and trimming rest on it, so they agree on where
 * a character ends. Callers step by the length it returns or, for broken input, by the count of
 * bad bytes, which is at least 1 and so keeps their loops moving.
 */
#include <orbilune_base/utf8.hpp>

namespace orbilune_base {

namespace {

// Length of the well-formed sequence at b[i], or 0; then, when `bad` is given,
// the length of the maximal ill-formed prefix goes there.
std::size_t sequence_at(std::span<const uint8_t> b, std::size_t i, std::size_t* bad) {
  const uint8_t c = b[i];
  if (c < 0x80) return 1;
  std::size_t need = 0;
  // These bounds apply to the second byte alone, which is where overlong forms, surrogates and
  // values that are too high show. E0 80 80 fails because 80 is below A0.
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // A stray continuation byte, C0, C1 or F5 to FF can start no character and is bad by itself.
    if (bad) *bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const std::size_t j = i + k;
    const uint8_t l = k == 1 ? lo : 0x80;
    const uint8_t h = k == 1 ? hi : 0xBF;
    if (j >= b.size() || b[j] < l || b[j] > h) {
      // The k bytes before this one fitted; the offending byte is not counted and gets read
      // afresh. E2 82 41 fails at k = 2, so two bytes are bad and the "A" survives.
      if (bad) *bad = k;
      return 0;
    }
  }
  return need + 1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

Utf8Char decode_utf8_at(std::string_view text, std::size_t i) {
  const auto b = bytes_of(text);
  const std::size_t len = sequence_at(b, i, nullptr);
  if (len == 0) return {};
  // The mask keeps the lead byte's payload: 1F, 0F or 07 for lengths 2, 3 and 4. C3 A9 gives 3,
  // then 3 << 6 | 29 hex = U+00E9.
  char32_t cp = len == 1 ? b[i] : b[i] & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b[i + k] & 0x3F);
  return {cp, len};
}

bool is_utf8(std::span<const uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    if (b[i] < 0x80) {  // fast path over ASCII
      ++i;
      continue;
    }
    const std::size_t n = sequence_at(b, i, nullptr);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_utf8(std::string_view text) { return is_utf8(bytes_of(text)); }

std::string lossy_utf8(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(b, i, &bad);
    if (n == 0) {
      // U+FFFD takes three bytes, so the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(reinterpret_cast<const char*>(b.data() + i), n);
      i += n;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is in range because the text is longer than max_bytes. For 61 C3 A9 with a limit of
  // 2, text[2] is a continuation byte, cut drops to 1 and "a" remains.
  std::size_t cut = max_bytes;
  // Back over continuation bytes to the start of the character that was cut.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_utf8_at(text, begin);
    if (d.len == 0 || !is_white_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const auto d = decode_utf8_at(text, start);
    // The decoded length must reach exactly to end; otherwise the tail is not one whole character
    // and trimming stops there.
    if (d.len != end - start || !is_white_space(d.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

bool is_text_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_bidi_control(cp); }

std::string without_controls(std::string_view text) {
  const auto b = bytes_of(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < b.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(b, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
      continue;
    }
    // Tests the decoded character, not its bytes: C2 85 is dropped as a control, while an 85 byte
    // inside a longer character stays.
    if (!is_text_control(decode_utf8_at(text, i).cp)) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace orbilune_base
