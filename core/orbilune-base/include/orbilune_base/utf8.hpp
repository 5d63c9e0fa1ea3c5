// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orbilune_base {

struct Utf8Char {
  char32_t cp = 0;
  std::size_t len = 0;  // 0: the bytes at that index are not a well-formed character
};

// The character that starts at text[i] (i < text.size()).
Utf8Char decode_utf8_at(std::string_view text, std::size_t i);

bool is_utf8(std::string_view text);
bool is_utf8(std::span<const uint8_t> bytes);

// Each maximal ill-formed subsequence becomes one U+FFFD.
std::string lossy_utf8(std::span<const uint8_t> bytes);

// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Drops leading and trailing characters of Unicode's White_Space set. Bytes
// that are not well-formed UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view text);

// The characters that change the direction of the text around them: U+061C,
// U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069. A peer's text that
// holds one can turn the words beside it around.
bool is_bidi_control(char32_t cp);

// C0 and C1 controls, DEL and the bidirectional controls: what a peer's text
// may not carry into a line that people read beside our own words.
bool is_text_control(char32_t cp);

// `text` for one line of a desktop notification or a window: every character
// that is_text_control names dropped, each ill-formed run one U+FFFD.
std::string without_controls(std::string_view text);

}  // namespace orbilune_base
