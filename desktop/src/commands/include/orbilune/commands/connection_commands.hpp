// Bodies of the commands that drive the connection to the phone. None waits
// for the node or reports a node failure; outcomes come back as events.
#pragma once

#include <orbilune/app/shared.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune {

void accept_pair(Shared& shared, bool trust);
void decline_pair(Shared& shared);
void connect(Shared& shared, const std::string& peer_id);
void connect_manual(Shared& shared, const std::string& host, std::uint16_t port);
void retry(Shared& shared);
void stop_session(Shared& shared);
void dismiss_error(Shared& shared);
void forget_peer(Shared& shared, const std::string& id);
void set_discoverable(Shared& shared, bool on);

// Status "connecting" with a provisional phone {id, name, "", "android"};
// emits nothing.
void set_phase_connecting(Shared& shared, const std::string& name, const std::string& peer_id);
// Removes every entry with exactly that id, keeping the others' order.
void drop_recent_by_id(std::vector<TrustedPeer>& recents, std::string_view id);

}  // namespace orbilune
