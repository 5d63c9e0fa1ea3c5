// The headless node's JSON line of each node event.
#pragma once

#include <vector>

#include "orbilune_core/types.hpp"
#include "orbilune_tools/support.hpp"

namespace orbilune_node_tool {

// {"event":"<variant>", <fields by their names>}. Control and Input carry the
// message's log form and the hex of its CBOR form; Video and Audio carry the
// length and sha256 of their data instead of the data.
orbilune_tools::Json event_json(const orbilune_core::types::Event& ev);

orbilune_tools::Json trusted_peers_json(const std::vector<orbilune_core::types::TrustedPeer>& peers);

}  // namespace orbilune_node_tool
