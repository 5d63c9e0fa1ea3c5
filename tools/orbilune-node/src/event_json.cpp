/*
 * Turns node events and stored peers into JSON objects for the headless node's output. An event is
 * visited by its variant type: the object starts with the event's name, and the branch for that
 * type adds the fields. Control messages and input batches are handed to shared helpers that build
 * the whole object.
 */
#include "event_json.hpp"

#include <type_traits>

namespace orbilune_node_tool {

using orbilune_tools::Json;
namespace types = orbilune_core::types;

namespace {
Json peer_json(const types::PeerInfo& p) {
  Json j;
  j["id"] = p.id;
  j["name"] = p.name;
  j["model"] = p.model;
  j["os"] = p.os;
  return j;
}
}  // namespace

Json event_json(const types::Event& ev) {
  return std::visit(
      [&](const auto& e) -> Json {
        using T = std::decay_t<decltype(e)>;
        Json j;
        // Set before the branches, so an event type that has no branch still gives a line with its
        // name.
        j["event"] = std::string(types::event_name(ev));
        if constexpr (std::is_same_v<T, types::Listening>) {
          j["port"] = e.port;
        } else if constexpr (std::is_same_v<T, types::PairRequest>) {
          j["peer_name"] = e.peer_name;
          j["peer_model"] = e.peer_model;
          j["peer_os"] = e.peer_os;
          j["sas"] = e.sas;
          j["expires_at_ms"] = e.expires_at_ms;
          j["incoming"] = e.incoming;
        } else if constexpr (std::is_same_v<T, types::Connecting>) {
          j["peer_name"] = e.peer_name;
        } else if constexpr (std::is_same_v<T, types::Live>) {
          j["peer"] = peer_json(e.peer);
          j["trusted"] = e.trusted;
        } else if constexpr (std::is_same_v<T, types::Ended>) {
          j["reason"] = e.reason;
        } else if constexpr (std::is_same_v<T, types::Error>) {
          j["code"] = e.code;
          j["detail"] = e.detail;
        } else if constexpr (std::is_same_v<T, types::Control>) {
          // Replaces the whole object, including the name set above, so the helper's result has to
          // bring its own "event". The same holds for Input below.
          j = orbilune_tools::control_json(e.msg);
        } else if constexpr (std::is_same_v<T, types::Input>) {
          j = orbilune_tools::input_json(e.batch);
        } else if constexpr (std::is_same_v<T, types::Video>) {
          j["pts_us"] = e.pts_us;
          j["key"] = e.key;
          j["len"] = e.data.size();
          // The digest lets a reader compare the data with what was sent without having it in the
          // line.
          j["sha256"] = orbilune_tools::sha256_hex(e.data);
        } else if constexpr (std::is_same_v<T, types::Audio>) {
          j["pts_us"] = e.pts_us;
          j["len"] = e.data.size();
          j["sha256"] = orbilune_tools::sha256_hex(e.data);
        } else if constexpr (std::is_same_v<T, types::Rtt>) {
          j["ms"] = e.ms;
        }
        return j;
      },
      ev);
}

Json trusted_peers_json(const std::vector<types::TrustedPeer>& peers) {
  Json list = Json::array();
  for (const auto& p : peers) {
    Json j;
    j["id"] = p.id;
    j["name"] = p.name;
    j["model"] = p.model;
    j["os"] = p.os;
    j["last_used"] = p.last_used;
    // A peer without a known address keeps the key, with null as its value.
    j["last_addr"] = p.last_addr ? Json(*p.last_addr) : Json(nullptr);
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace orbilune_node_tool
