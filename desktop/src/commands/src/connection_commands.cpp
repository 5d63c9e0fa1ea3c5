#include "orbilune/commands/connection_commands.hpp"

#include <orbilune/app/events.hpp>
#include <orbilune/app/snapshot.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace orbilune {

using orbilune_core::session::SessCmd;

void set_phase_connecting(Shared& shared, const std::string& name, const std::string& peer_id) {
  shared.status.with([&](AppStatus& st) {
    st.menu = Menu::Connecting;
    st.error.reset();
    st.peer = PeerInfo{peer_id, name, "", "android"};
  });
}

void drop_recent_by_id(std::vector<TrustedPeer>& recents, std::string_view id) {
  std::erase_if(recents, [&](const TrustedPeer& p) { return p.id == id; });
}

void accept_pair(Shared& shared, bool trust) {
  // No check that a request is pending: the session ignores a confirmation it does not expect.
  if (shared.node) (void)shared.node->send_cmd(SessCmd{SessCmd::Confirm{true, trust}});
  shared.settings.with([&](Settings& s) { s.trustDefault = trust; });
  // Demo mode, not a missing node, plays the phone: a node that failed to
  // start must not let a made-up session look live.
  const bool demo = shared.status.with([](AppStatus& st) {
    st.accepted = true;
    return st.demo;
  });
  save_settings(shared);
  shared.notifications->withdraw_notification(kPairNotificationTitle);  // answered
  shared.pair_notified_at.set(std::nullopt);
  if (!shared.node && demo) shared.demo->spawn_demo_live_after_accept();
  emit_app_state(shared);
}

void decline_pair(Shared& shared) {
  if (shared.node) (void)shared.node->send_cmd(SessCmd{SessCmd::Confirm{false, false}});
  shared.status.with([](AppStatus& st) {
    st.menu = Menu::Idle;
    st.peer.reset();
    st.sas.reset();
    st.expiresAtMs.reset();
    st.accepted = false;
    st.sameNameAsTrusted = false;
  });
  shared.notifications->withdraw_notification(kPairNotificationTitle);
  shared.pair_notified_at.set(std::nullopt);
  shared.windows->hide_popover();
  emit_app_state(shared);
}

void connect(Shared& shared, const std::string& peer_id) {
  const auto [name, demo] = shared.status.with([&](const AppStatus& st) {
    auto it = std::find_if(st.recents.begin(), st.recents.end(), [&](const TrustedPeer& p) { return p.id == peer_id; });
    return std::pair{it != st.recents.end() ? it->name : std::string("your phone"), st.demo};
  });
  shared.last_attempt.set(LastAttempt{LastAttempt::Peer{peer_id}});
  set_phase_connecting(shared, name, peer_id);
  emit_app_state(shared);
  if (shared.node) {
    shared.node->dial_peer(peer_id);
  } else if (demo) {
    shared.demo->spawn_demo_live_after_connect();
  }
}

void connect_manual(Shared& shared, const std::string& host, std::uint16_t port) {
  shared.last_attempt.set(LastAttempt{LastAttempt::Manual{host, port}});
  set_phase_connecting(shared, host, "");
  emit_app_state(shared);
  if (shared.node) shared.node->dial(host, port);
}

void retry(Shared& shared) {
  // After the node's own start failed there is nothing to dial: start it.
  if (shared.program->restart_node()) {
    emit_app_state(shared);
    return;
  }
  const std::optional<LastAttempt> last = shared.last_attempt.copy();
  const bool from_phone = shared.status.with([](AppStatus& st) {
    // A code that expired or was declined on a request the phone started: only
    // the phone can ask again, so the way to do that is opened here; dialling
    // the last attempt would reach some other phone, or none.
    const bool phone_started = st.menu == Menu::Error && st.error && st.incoming &&
                               (st.error->code == "E-SAS-TIMEOUT" || st.error->code == "E-DECLINED");
    st.error.reset();
    st.menu = Menu::Idle;
    if (phone_started) st.peer.reset();
    return phone_started;
  });
  if (from_phone) {
    shared.windows->open_setup_window(2);
    emit_app_state(shared);
    return;
  }
  if (last) {
    if (const auto* p = std::get_if<LastAttempt::Peer>(&last->v); p && !p->id.empty()) {
      connect(shared, p->id);
      return;
    }
    if (const auto* m = std::get_if<LastAttempt::Manual>(&last->v)) {
      connect_manual(shared, m->host, m->port);
      return;
    }
  }
  shared.status.with([](AppStatus& st) { st.peer.reset(); });
  emit_app_state(shared);
}

void stop_session(Shared& shared) {
  if (shared.node) shared.node->stop("user");
  shared.status.with([](AppStatus& st) {
    st.menu = Menu::Idle;
    st.peer.reset();
    st.sas.reset();
    st.stats.reset();
    st.device.reset();
    st.notice.reset();
    st.elapsedStartMs.reset();
    st.accepted = false;
    st.consentPending = false;
    st.secure = false;
  });
  shared.last_key_frame.set(std::nullopt);
  send_audio_cmd(shared, AudioCmd{AudioCmd::Stop{}});
  send_screen_cmd(shared, ScreenCmd{ScreenCmd::SessionEnded{}});
  shared.windows->post_close_mirror_window();
  refresh_recents(shared);
  emit_app_state(shared);
}

void dismiss_error(Shared& shared) {
  // While no node listens the idle view says so itself (its port is 0).
  shared.status.with([](AppStatus& st) {
    if (st.menu != Menu::Error) return;
    st.menu = Menu::Idle;
    st.error.reset();
    st.peer.reset();
  });
  emit_app_state(shared);
}

void forget_peer(Shared& shared, const std::string& id) {
  if (shared.node) shared.node->forget(id);
  shared.settings.with([&](Settings& s) { s.mirror.erase(id); });
  save_settings(shared);
  refresh_recents(shared);
  if (!shared.node) shared.status.with([&](AppStatus& st) { drop_recent_by_id(st.recents, id); });
  emit_app_state(shared);
}

void set_discoverable(Shared& shared, bool on) {
  if (shared.node) shared.node->set_discoverable(on);
  shared.settings.with([&](Settings& s) { s.discoverable = on; });
  save_settings(shared);
  shared.status.with([&](AppStatus& st) { st.discoverable = on; });
  emit_app_state(shared);
  emit_settings(shared);
}

}  // namespace orbilune
