// The whole-state snapshot for the pages.
#pragma once

#include <orbilune/app/app_status.hpp>
#include <orbilune/app/shared.hpp>

#include <nlohmann/json.hpp>

#include <string>

namespace orbilune {

// The 24 keys in their fixed order; absent values as null.
nlohmann::ordered_json app_state_to_value(const AppState& state);
// Compact (event and get_state reply) or pretty (two spaces, state.json).
// Texts from the phone never make it throw: invalid UTF-8 is replaced.
std::string serialize_app_state(const AppState& state, bool pretty = false);

// A whole copy of `AppStatus`, taken under the status lock.
AppState get_state(Shared& shared);
// Copies under the status lock, releases it, updates the tray with the status
// word and `dark`, then emits "app_state" to every window.
void emit_app_state(Shared& shared);

}  // namespace orbilune
