// The window, page and tray ports over the windows: each call is the window operation itself.
#include <orbilune/windows/shell.hpp>

namespace orbilune::windows {

// Without a shared record no window counts as visible: the null test comes first, so app_ is then
// not asked at all.
bool Shell::window_is_visible(std::string_view label) {
  return shared() != nullptr && windows::window_is_visible(app_, label);
}
void Shell::post_show_popover() {
  // With no shared record the call does nothing and the caller is not told; the other void calls
  // that go through shared() do the same. The windows:: qualifier picks the free function, since
  // the bare name would find this member first.
  if (auto* s = shared()) windows::post_show_popover(app_, *s);
}
void Shell::hide_popover() {
  if (auto* s = shared()) windows::hide_popover(app_, *s);
}
void Shell::post_open_mirror_window(bool focus) {
  if (auto* s = shared()) windows::post_open_mirror_window(app_, *s, focus);
}
void Shell::post_close_mirror_window() {
  if (auto* s = shared()) windows::post_close_mirror_window(app_, *s);
}
void Shell::hide_window(std::string_view label) {
  // Needs app_ alone, so it works without the shared record. A label that finds no window is
  // ignored.
  if (auto w = app_.get_window(label)) w->hide();
}
void Shell::close_window(std::string_view label) {
  if (auto w = app_.get_window(label)) w->close();
}
void Shell::set_mirror_on_top(bool on) {
  if (auto* s = shared()) windows::set_mirror_on_top(app_, *s, on);
}
void Shell::apply_theme() {
  if (auto* s = shared()) windows::apply_theme(app_, *s);
}
void Shell::open_setup_window(std::optional<uint32_t> step) {
  if (auto* s = shared()) windows::open_setup_window(app_, *s, step);
}
void Shell::open_settings_window(std::optional<std::string> tab) {
  // The tab was taken by value, so its string is moved on, not copied.
  if (auto* s = shared()) windows::open_settings_window(app_, *s, std::move(tab));
}
void Shell::resize_popover(double height) {
  if (auto* s = shared()) windows::resize_popover(app_, *s, height);
}
bool Shell::emit_all(std::string_view event, const std::string& json_payload) {
  // Goes straight to app_, whose result is handed back so that the caller can see a failure.
  return app_.emit_all(event, json_payload);
}
bool Shell::emit_to(std::string_view label, std::string_view event, const std::string& json_payload) {
  return app_.emit_to(label, event, json_payload);
}
void Shell::update_tray(std::string_view menu, bool dark) {
  if (auto* s = shared()) windows::update_tray(app_, *s, menu, dark);
}

}  // namespace orbilune::windows
