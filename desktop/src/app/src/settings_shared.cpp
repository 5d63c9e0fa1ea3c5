/*
 * Works on copies of the shared settings, so neither the file write nor the emit to the pages runs
 * inside the settings lock.
 */
#include <orbilune/app/settings.hpp>
#include <orbilune/app/shared.hpp>

namespace orbilune {

Settings settings_snapshot(Shared& shared) { return shared.settings.copy(); }

void save_settings(Shared& shared) {
  save_settings_file_from([&] { return shared.settings.copy(); }, shared.data_dir);
}

void emit_settings(Shared& shared) {
  (void)shared.pages->emit_all("settings", settings_to_json(settings_snapshot(shared), false));
}

}  // namespace orbilune
