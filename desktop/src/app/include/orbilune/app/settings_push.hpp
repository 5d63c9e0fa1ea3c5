// The settings as the phone receives them.
#pragma once

#include <orbilune/app/shared.hpp>
#include <orbilune_proto/control.hpp>

namespace orbilune {

// ControlMsg::Settings from the six fields the phone uses, copied under the
// settings lock.
orbilune_proto::ControlMsg settings_control_msg(Shared& shared);
// Sends it on channel 0 when the status word is "live" and a node runs.
void push_settings(Shared& shared);

}  // namespace orbilune
