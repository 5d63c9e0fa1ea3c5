/*
 * Limits the length of text that comes from a phone, changing it in place before the app logs,
 * shows or keeps it. The overload for events picks the text fields by event type and hands control
 * messages to clip_control; types without a branch pass unchanged.
 */
#include "orbilune/app/phone_text.hpp"

#include <orbilune_proto/control.hpp>

#include <type_traits>
#include <variant>

namespace orbilune {

namespace types = orbilune_core::types;

void clip_phone_text(std::string& text) {
  // A character takes at least one byte, so text this short in bytes needs no counting.
  if (text.size() <= kPhoneTextChars) return;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A continuation byte belongs to the character before it.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls on the first byte of the first character too many, so no character is split.
    // With a limit of 3, "aébc" (5 bytes) stops at c, byte 4, and becomes "aéb".
    if (++chars > kPhoneTextChars) {
      text.resize(i);
      return;
    }
  }
}

namespace {

void clip_peer(types::PeerInfo& p) {
  clip_phone_text(p.name);
  clip_phone_text(p.model);
  clip_phone_text(p.os);
}

// A new message type with text needs a branch here, or its text goes through at full length.
void clip_control(orbilune_proto::ControlMsg& msg) {
  using namespace orbilune_proto;
  std::visit(
      [](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, DeviceInfo>) {
          clip_phone_text(m.model);
          clip_phone_text(m.manufacturer);
        } else if constexpr (std::is_same_v<M, ControlState>) {
          clip_phone_text(m.backend);
        } else if constexpr (std::is_same_v<M, orbilune_proto::Error>) {
          clip_phone_text(m.code);
          if (m.detail) clip_phone_text(*m.detail);
        } else if constexpr (std::is_same_v<M, orbilune_proto::Settings>) {
          clip_phone_text(m.quality);
        } else if constexpr (std::is_same_v<M, AudioConfig>) {
          clip_phone_text(m.codec);
        }
      },
      msg.as_variant());
}

}  // namespace

void clip_phone_texts(types::Event& event) {
  std::visit(
      [](auto& ev) {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, types::PairRequest>) {
          clip_phone_text(ev.peer_name);
          clip_phone_text(ev.peer_model);
          clip_phone_text(ev.peer_os);
        } else if constexpr (std::is_same_v<E, types::Connecting>) {
          clip_phone_text(ev.peer_name);
        } else if constexpr (std::is_same_v<E, types::Live>) {
          clip_peer(ev.peer);
        } else if constexpr (std::is_same_v<E, types::Control>) {
          clip_control(ev.msg);
        } else if constexpr (std::is_same_v<E, types::Error>) {
          clip_phone_text(ev.detail);  // the node's details name the phone
        }
      },
      event);
}

void clip_phone_texts(types::TrustedPeer& peer) {
  clip_phone_text(peer.name);
  clip_phone_text(peer.model);
  clip_phone_text(peer.os);
  if (peer.last_addr) clip_phone_text(*peer.last_addr);
}

}  // namespace orbilune
