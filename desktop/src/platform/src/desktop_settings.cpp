/*
 * Reads the desktop's dark-mode preference from GSettings. Where the schema or its key is absent,
 * the settings object is null and the answer is "not dark".
 */
#include <orbilune/platform/desktop_settings.hpp>

#include <gio/gio.h>

namespace orbilune::platform {

namespace {
constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
}  // namespace

bool color_scheme_is_dark(std::string_view color_scheme) { return color_scheme == "prefer-dark"; }

// The caller owns the result and must unref it.
GSettings* desktop_interface_settings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (!schema) return nullptr;
  GSettings* s = nullptr;
  // Both checks come before use because GLib aborts the program on a missing schema or key instead
  // of returning an error.
  if (g_settings_schema_has_key(schema, "color-scheme")) s = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  return s;
}

bool prefers_dark(GSettings* settings) {
  if (!settings) return false;
  gchar* v = g_settings_get_string(settings, "color-scheme");
  const bool dark = v && color_scheme_is_dark(v);
  g_free(v);
  return dark;
}

bool read_system_dark() {
  GSettings* s = desktop_interface_settings();
  if (!s) return false;
  const bool dark = prefers_dark(s);
  g_object_unref(s);
  return dark;
}

}  // namespace orbilune::platform
