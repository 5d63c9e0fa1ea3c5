/*
 * Pushes the current settings to the phone as one encoded control message on channel 0. Without a
 * live session or a node nothing is sent or queued, so a change made then needs a later push.
 */
#include <orbilune/app/settings_push.hpp>

namespace orbilune {

orbilune_proto::ControlMsg settings_control_msg(Shared& shared) {
  orbilune_proto::Settings msg = shared.settings.with([](const Settings& s) {
    orbilune_proto::Settings m;
    m.quality = s.quality;
    m.fps = s.fps;
    m.audio = s.audio;
    m.dim = s.dim;
    m.show_touches = s.showTouches;
    m.control = s.remoteControl;
    return m;
  });
  return orbilune_proto::ControlMsg(std::move(msg));
}

void push_settings(Shared& shared) {
  bool live = shared.status.with([](const AppStatus& s) { return s.menu == Menu::Live; });
  if (!live || !shared.node) return;
  shared.node->send_raw(0, orbilune_proto::encode(settings_control_msg(shared)));
}

}  // namespace orbilune
