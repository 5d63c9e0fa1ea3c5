#pragma once

#include <chrono>
#include <optional>

namespace orbilune::windows {

// After the popover hides on focus loss, the click on the tray icon that took
// the focus away arrives next: it must not reopen it.
inline constexpr std::chrono::milliseconds kReopenGuard{250};

// True while fewer than 250 ms have passed since the last hide, or the clock
// reads earlier than it.
inline bool reopen_blocked(const std::optional<std::chrono::steady_clock::time_point>& hidden_at,
                           std::chrono::steady_clock::time_point now) {
  return hidden_at && (now < *hidden_at || now - *hidden_at < kReopenGuard);
}

}  // namespace orbilune::windows
