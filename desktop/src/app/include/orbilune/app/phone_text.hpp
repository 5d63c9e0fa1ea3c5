// Texts that a phone chose (its name, model, reports and error details) are cut
// before they reach the state: the pages show a line of them, and every
// snapshot carries them to four web views.
#pragma once

#include <orbilune_core/types.hpp>

#include <cstddef>
#include <string>

namespace orbilune {

inline constexpr std::size_t kPhoneTextChars = 256;

// At most kPhoneTextChars characters, cut at a UTF-8 character boundary.
void clip_phone_text(std::string& text);

// Cuts the phone's texts that an event carries into the state.
void clip_phone_texts(orbilune_core::types::Event& event);
void clip_phone_texts(orbilune_core::types::TrustedPeer& peer);

}  // namespace orbilune
