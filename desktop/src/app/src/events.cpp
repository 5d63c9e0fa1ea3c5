/*
 * Turns what the node reports into changes of the shared app status, and into commands for the
 * audio and screen workers, the windows and the notifications. run_event_pump takes events in
 * batches on its own thread and gives them one by one to apply_core_event, which clips phone text,
 * picks the handler by event type and says how soon the pages should see the result. Handlers
 * change the status inside a `with` callback, which holds its lock, and call windows, workers and
 * the node after it returns. A failure to start a helper thread travels up as EndEventThread and
 * ends the pump.
 */
#include "orbilune/app/events.hpp"

#include <orbilune/app/error_catalogue.hpp>
#include <orbilune/app/phone_text.hpp>
#include <orbilune/app/settings_push.hpp>
#include <orbilune/app/shared.hpp>
#include <orbilune/app/snapshot.hpp>
#include <orbilune/app/video.hpp>
#include <orbilune/app/worker_thread.hpp>
#include <orbilune_base/log.hpp>
#include <orbilune_base/utf8.hpp>
#include <orbilune_proto/control.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

namespace orbilune {

namespace types = orbilune_core::types;

namespace {

orbilune_log::Logger& app_log() { return orbilune_log::get("orbilune::app"); }

// set_error compares the start of an error's detail with this text, so it has to stay word for
// word what the node writes, trailing space included.
constexpr std::string_view kNoKnownAddress = "no known address for ";

// Thrown to end the event thread when a helper thread cannot be started.
struct EndEventThread {};

// Tells on_error whether the failure broke into something the user was doing. It has to be asked
// before set_error, which moves the menu to Error.
bool is_session_menu(Menu menu) {
  return menu == Menu::Request || menu == Menu::Connecting || menu == Menu::Reconnecting || menu == Menu::Live;
}

// Goes out on channel 0. Without a node the message is dropped and the caller is not told.
void send_control(Shared& shared, const orbilune_proto::ControlMsg& msg) {
  if (shared.node) shared.node->send_raw(0, orbilune_proto::encode(msg));
}

// Creates the record on first use, so callers need no check. The reference points into st and is
// good only while the status callback runs.
LiveStats& stats_of(AppStatus& st) {
  if (!st.stats) st.stats = LiveStats{};
  return *st.stats;
}

// Development aid: when the variable holds a number, a helper thread waits that many milliseconds
// and accepts the request. The thread keeps a plain pointer to shared, which therefore has to
// outlive the helpers.
void start_auto_accept(Shared& shared) {
  if (!shared.env) return;
  auto ms = parse_auto_accept_ms(shared.env->get("ORBILUNE_DEV_AUTO_ACCEPT_MS"));
  if (!ms) return;
  Shared* sp = &shared;
  const std::uint64_t delay = *ms;
  try {
    shared.helpers->start("orbilune-accept", [sp, delay](const StopSignal& stop) {
      // Cut to what a signed duration holds (about 292 million years).
      if (!stop.sleep_for(std::chrono::milliseconds(
              static_cast<std::int64_t>(std::min<std::uint64_t>(delay, std::numeric_limits<std::int64_t>::max())))))
        return;
      // Looked up after the wait, so a handler registered during the delay is still found.
      AcceptPairFn accept = sp->accept_pair();
      if (!accept) {
        app_log().warn("developer auto-accept: no accept handler registered");
        return;
      }
      app_log().warn("developer auto-accept: accepting the pairing request without checking the code");
      accept(*sp, true);
    });
  } catch (const orbilune_base::ThreadStartFailed& e) {
    app_log().error(e.what());
    // Passes up through on_pair_request and apply_core_event to the catch in run_event_pump.
    // handle_core_event has no catch, so there it reaches the caller.
    throw EndEventThread{};
  }
}

// Names as a person reads them: invisible controls and the white space at
// either end do not make another name.
std::string name_as_read(std::string_view name) {
  // Controls go first, so that white space hidden behind a trailing control is trimmed too. The
  // std::string is built within the same expression, while the inner results still exist.
  return std::string(orbilune_base::trim_white_space(orbilune_base::without_controls(name)));
}

// A request from a key that no trusted phone has, under a trusted phone's name.
bool is_lookalike(const std::vector<TrustedPeer>& trusted, const types::PairRequest& ev) {
  const auto known = [&](const TrustedPeer& p) { return p.id == ev.peer_id; };
  // A known key is decided by its id alone: a trusted phone that takes another trusted phone's
  // name raises no warning.
  if (std::any_of(trusted.begin(), trusted.end(), known)) return false;
  const std::string name = name_as_read(ev.peer_name);
  return std::any_of(trusted.begin(), trusted.end(), [&](const TrustedPeer& p) { return name_as_read(p.name) == name; });
}

// A device that keeps asking gets at most one notification in this gap;
// the popover still shows each request. Answering a request opens the gap.
constexpr std::chrono::seconds kPairNotifyGap{5};

// Asks and records in one step under the lock, so a caller that gets true is expected to notify. A
// refusal leaves the time as it was: with requests at 0, 3 and 6 seconds, the first and third
// notify, since the third is measured from 0 and not from 3. The monotonic clock keeps changes of
// the wall clock out of it.
bool pair_notification_due(Shared& shared) {
  const auto now = shared.clock->monotonic_now();
  return shared.pair_notified_at.with([&](std::optional<std::chrono::steady_clock::time_point>& at) {
    if (at && now - *at < kPairNotifyGap) return false;
    at = now;
    return true;
  });
}

// Puts the request into the status first, so that the popover raised afterwards has something to
// show, then notifies and starts the developer auto-accept if it is set.
void on_pair_request(Shared& shared, types::PairRequest ev) {
  app_log().info(fmt::format("pair request from {} ({}), incoming={}", ev.peer_name, ev.peer_model, ev.incoming));
  const std::string name = ev.peer_name;
  const bool lookalike = shared.status.with([&](AppStatus& st) {
    // Compared with the recents list under the same lock that stores the result, so the flag and
    // the list belong together.
    const bool same_name = is_lookalike(st.recents, ev);
    // Clears before the fields below are filled; the other way round the reset could take this
    // request's values with it.
    reset_pairing(st);
    st.menu = Menu::Request;
    st.error.reset();
    // The id stays empty at this stage; on_live replaces the whole peer with the one the node
    // reports.
    st.peer = PeerInfo{"", ev.peer_name, ev.peer_model, ev.peer_os};
    st.sas = std::move(ev.sas);
    st.expiresAtMs = ev.expires_at_ms;
    st.incoming = ev.incoming;
    st.sameNameAsTrusted = same_name;
    return same_name;
  });
  if (lookalike) app_log().info("pair request from a new device that gives a trusted phone's name");
  // With the setup window visible the popover stays down; the request is in the status either way.
  if (!shared.windows->window_is_visible("setup")) shared.windows->post_show_popover();
  // The shell logs "notification failed: {}" (debug) itself.
  if (pair_notification_due(shared)) {
    // Shows the name in the same cleaned form that is_lookalike compared, so the user reads what
    // the check saw.
    const std::string shown = name_as_read(name);
    const std::string_view device = device_word(shared.os, shared.host);
    shared.notifications->notify(kPairNotificationTitle,
                         lookalike ? fmt::format("A new device named {} wants to mirror to this {}. It isn't the "
                                                 "phone you trusted by that name. Check the code matches.",
                                                 shown, device)
                                   : fmt::format("{} wants to mirror to this {}. Check the code matches.", shown,
                                                 device));
  } else {
    app_log().debug("pair request notification held back: another was shown moments ago");
  }
  // Runs for each request, also when its notification was held back.
  start_auto_accept(shared);
}

// A request that was answered, declined, expired or lost takes its
// notification with it.
void withdraw_pair_notification(Shared& shared) { shared.notifications->withdraw_notification(kPairNotificationTitle); }

// This event is used for its name alone, so model and system are carried over from the pair
// request when the name is the same.
void on_connecting(Shared& shared, types::Connecting ev) {
  withdraw_pair_notification(shared);
  shared.status.with([&](AppStatus& st) {
    // Copied before reset_pairing, which may clear the peer.
    std::optional<PeerInfo> current = st.peer;
    reset_pairing(st);
    st.menu = Menu::Connecting;
    st.error.reset();
    if (current && current->name == ev.peer_name) {
      st.peer = std::move(current);
    } else {
      // Another name means the stored model belongs to a different phone: it is left empty and the
      // system is taken to be android until on_live brings the real values.
      st.peer = PeerInfo{"", ev.peer_name, "", "android"};
    }
  });
}

// Order matters here: the status is complete before the phone gets its first messages and before
// the mirror window opens.
void on_live(Shared& shared, types::Live ev) {
  app_log().info(fmt::format("live with {} ({}), trusted={}", ev.peer.name, ev.peer.id, ev.trusted));
  if (shared.node) app_log().info(fmt::format("phone caps: {}", shared.node->peer_caps()));
  const std::uint64_t now = shared.clock->now_ms();
  shared.status.with([&](AppStatus& st) {
    // Read before the menu is overwritten on the next line; the choice of start time below depends
    // on it.
    const bool was_reconnecting = st.menu == Menu::Reconnecting;
    st.menu = Menu::Live;
    st.error.reset();
    st.trusted = ev.trusted;
    st.accepted = false;
    st.sas.reset();
    st.expiresAtMs.reset();
    st.sameNameAsTrusted = false;
    // A reconnect keeps the running time. A session begun at 1000 ms that drops and is live again
    // at 65000 ms still counts from 1000; one that was not reconnecting starts at now.
    if (!was_reconnecting || !st.elapsedStartMs) st.elapsedStartMs = now;
    st.peer = ev.peer;
  });
  // A peer without an id leaves the previous attempt in place.
  if (!ev.peer.id.empty()) shared.last_attempt.set(LastAttempt{LastAttempt::Peer{ev.peer.id}});
  refresh_recents(shared);
  if (shared.node) {
    // The phone first learns the current settings. RequestIdr then asks for a frame that can be
    // decoded without earlier ones, which a picture needs to start.
    send_control(shared, settings_control_msg(shared));
    send_control(shared, orbilune_proto::ControlMsg{orbilune_proto::RequestIdr{}});
    send_screen_cmd(shared, ScreenCmd{ScreenCmd::SessionLive{ev.peer.model, shared.node->peer_ip()}});
  }
  withdraw_pair_notification(shared);
  shared.windows->hide_popover();
  shared.windows->post_open_mirror_window(true);
}

// May follow set_error, which has already done much of this clean-up, so the steps below have to
// bear being repeated.
void on_ended(Shared& shared, const types::Ended& ev) {
  app_log().info(fmt::format("session ended: {}", ev.reason));
  shared.status.with([](AppStatus& st) {
    // An error on screen stays there: set_error has reset the pairing already, and going to Idle
    // would hide the reason from the user. The clean-up after the lock still runs.
    if (st.menu == Menu::Error) return;
    st.menu = Menu::Idle;
    reset_pairing(st);
  });
  // Dropped so that a frame of this session is not taken for one of the next.
  shared.last_key_frame.set(std::nullopt);
  send_audio_cmd(shared, AudioCmd{AudioCmd::Stop{}});
  send_screen_cmd(shared, ScreenCmd{ScreenCmd::SessionEnded{}});
  refresh_recents(shared);
  withdraw_pair_notification(shared);
  shared.windows->post_close_mirror_window();
}

void on_error(Shared& shared, const types::Error& ev) {
  app_log().warn(fmt::format("core error {}: {}", ev.code, ev.detail));
  // Has to come before set_error, after which the menu is Error and the answer would be false.
  const bool in_session = shared.status.with([](const AppStatus& st) { return is_session_menu(st.menu); });
  set_error(shared, ev.code, ev.detail);
  withdraw_pair_notification(shared);
  // An error outside a session changes the status without raising the popover.
  if (in_session && !shared.windows->window_is_visible("setup")) shared.windows->post_show_popover();
}

// Applies one message from the phone. A `return` inside the visitor leaves only the visitor;
// whether and when the pages get a snapshot was already settled by push_for.
void on_control(Shared& shared, orbilune_proto::ControlMsg msg) {
  using namespace orbilune_proto;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, DeviceInfo>) {
          shared.status.with([&](AppStatus& st) {
            stats_of(st).quality = quality_label(m.w, m.h);
            st.device = PhoneDevice{m.w, m.h, m.density, m.rotation, m.corner_radius_px, m.model, m.manufacturer};
            // DeviceInfo ends the wait that a ConsentPending message began.
            st.consentPending = false;
          });
        } else if constexpr (std::is_same_v<M, Stats>) {
          shared.status.with([&](AppStatus& st) {
            LiveStats& s = stats_of(st);
            // A 0 from the phone never hides a latency already known.
            if (m.rtt_ms != 0 || !s.latency_ms) s.latency_ms = m.rtt_ms;
            s.fps = m.fps;
            s.bitrate_kbps = m.bitrate_kbps;
            // Levels from 0 to 100 are kept; 101 and above, such as 255, become no value.
            s.battery_pct = m.battery_pct < 101 ? std::optional<std::uint32_t>(m.battery_pct) : std::nullopt;
          });
        } else if constexpr (std::is_same_v<M, orbilune_proto::Settings>) {
          // Stores the new value and fetches the old in one step under the settings lock, which is
          // released again before save_settings and emit_settings run.
          const bool old = shared.settings.with([&](orbilune::Settings& s) { return std::exchange(s.audio, m.audio); });
          // A report of the value already held stops here, so it causes no save and no settings
          // event.
          if (old == m.audio) return;
          app_log().info(fmt::format("phone turned audio {}", m.audio ? "on" : "off"));
          save_settings(shared);
          if (m.audio) {
            clear_audio_notice(shared);
          } else {
            send_audio_cmd(shared, AudioCmd{AudioCmd::Stop{}});
          }
          emit_settings(shared);
        } else if constexpr (std::is_same_v<M, SecureWindow>) {
          shared.status.with([&](AppStatus& st) { st.secure = m.active; });
        } else if constexpr (std::is_same_v<M, ControlState>) {
          shared.status.with([&](AppStatus& st) {
            st.control = ControlView{m.backend, m.enabled, true};
            // A notice of this group is out of date once the phone reports control as enabled;
            // notices with other codes stay.
            if (m.enabled && st.notice && st.notice->code.starts_with("E-A11Y")) st.notice.reset();
          });
        } else if constexpr (std::is_same_v<M, orbilune_proto::Error>) {
          const std::string detail = m.detail.value_or("");
          // These two codes go to the error screen and stop the media. Other codes become a
          // notice, and the session goes on.
          if (m.code == "E-VERSION" || m.code == "E-CONSENT-DENIED") {
            set_error(shared, m.code, detail);
            return;
          }
          // Fetched before the callback because lan_endpoint takes the status lock itself.
          const std::string endpoint = lan_endpoint(shared);
          shared.status.with([&](AppStatus& st) {
            const std::string name = st.peer ? st.peer->name : std::string();
            st.notice = describe_error(m.code, detail, name, endpoint, device_word(shared.os, shared.host));
          });
        } else if constexpr (std::is_same_v<M, Forget>) {
          refresh_recents(shared);
        } else if constexpr (std::is_same_v<M, ConsentPending>) {
          shared.status.with([](AppStatus& st) { st.consentPending = true; });
        } else if constexpr (std::is_same_v<M, AudioConfig>) {
          // Sent whatever the audio setting: the worker needs it when audio is turned on later.
          send_audio_cmd(shared, AudioCmd{AudioCmd::Config{m.codec, m.sample_rate, m.channels}});
        } else {
          app_log().debug(fmt::format("control msg ignored: {}", to_log_string(ControlMsg{m})));
        }
      },
      msg.as_variant());
}

}  // namespace

void set_auto_accept_handler(Shared& shared, AcceptPairFn fn) { shared.set_accept_pair(fn); }

// Takes decimal digits with at most one plus sign in front: "+250" gives 250, while "", "+",
// "++5", "-5", " 5" and "1.5" give nothing.
std::optional<std::uint64_t> parse_auto_accept_ms(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  if (!std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // With the digits checked above, what can still fail is a number over 18446744073709551615,
  // which from_chars reports as out of range.
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

// Judges by the longer side, so turning the phone does not change the label. 864x1920 gives
// "1080p", 576x1280 gives "720p", and 480x1066 is below both limits and gives its shorter side,
// "480p". Two zeros give a dash.
std::string quality_label(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t longer = std::max(w, h);
  if (longer == 0) return "\u2014";
  if (longer >= 1900) return "1080p";
  if (longer >= 1260) return "720p";
  return fmt::format("{}p", std::min(w, h));
}

// Moves the app to the error screen and stops the session's media. Both on_error and on_control
// come here. It must be called without the status lock held.
void set_error(Shared& shared, std::string_view code, std::string_view detail) {
  const std::string endpoint = lan_endpoint(shared);  // takes the status lock itself
  const std::string device(device_word(shared.os, shared.host));
  shared.status.with([&](AppStatus& st) {
    const std::string name = st.peer ? st.peer->name : std::string();
    // The code may be replaced by a closer one, judged by the menu before it changes below.
    // E-NET-LOST while Connecting becomes E-UNREACHABLE, while Live it stays. The address test
    // comes first, so a missing address gives E-NO-ADDR even while Connecting.
    std::string_view used = code;
    // The node's word for a trusted phone it has no address for: nothing was
    // dialled, so "didn't answer" would send the user to the Wi-Fi.
    if (code == "E-NET-LOST" && detail.starts_with(kNoKnownAddress)) {
      used = "E-NO-ADDR";
    } else if (code == "E-NET-LOST" && st.menu == Menu::Connecting) {
      used = "E-UNREACHABLE";
    }
    st.error = describe_error(used, detail, name, endpoint, device);
    st.menu = Menu::Error;
    // Held aside during the reset, so the status still says which phone the error is about.
    std::optional<PeerInfo> keep = std::move(st.peer);
    reset_pairing(st);
    st.peer = std::move(keep);
  });
  shared.last_key_frame.set(std::nullopt);
  send_audio_cmd(shared, AudioCmd{AudioCmd::Stop{}});
  send_screen_cmd(shared, ScreenCmd{ScreenCmd::SessionEnded{}});
  shared.windows->post_close_mirror_window();
}

namespace {

// When the pages see an applied event: at once (a change of status), soon
// (reports a phone may send at any rate), or not at all (media).
enum class Push { none, soon, now };

// Phone reports and round-trip times only change what the pages show; a burst
// of them costs one snapshot per this gap, not one each.
constexpr std::chrono::milliseconds kReportPushGap{50};

// Decides by type alone, before the event is applied.
Push push_for(const types::Event& event) {
  if (std::holds_alternative<types::Rtt>(event)) return Push::soon;
  if (auto* c = std::get_if<types::Control>(&event)) {
    namespace p = orbilune_proto;
    const auto& m = c->msg;
    // These messages can change settings, the error or notice, or the list of phones, so they do
    // not wait for the report gap.
    const bool acts = std::holds_alternative<p::Settings>(m) || std::holds_alternative<p::Error>(m) ||
                      std::holds_alternative<p::Forget>(m);
    return acts ? Push::now : Push::soon;
  }
  // Video and audio land here too, but apply_core_event turns their answer into none.
  return Push::now;
}

// Clips first, so logs, status and notifications work with text of limited length. The result
// tells the caller when to send a snapshot; this function sends none itself.
Push apply_core_event(Shared& shared, types::Event event) {
  clip_phone_texts(event);
  // Taken before the visit, since handlers move parts out of the event.
  const Push push = push_for(event);
  bool emit = true;
  std::visit(
      [&](auto& ev) {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, types::Listening>) {
          app_log().info(fmt::format("listening on port {}", ev.port));
          shared.status.with([&](AppStatus& st) { st.listenPort = ev.port; });
        } else if constexpr (std::is_same_v<E, types::PairRequest>) {
          on_pair_request(shared, std::move(ev));
        } else if constexpr (std::is_same_v<E, types::Connecting>) {
          on_connecting(shared, std::move(ev));
        } else if constexpr (std::is_same_v<E, types::Live>) {
          on_live(shared, std::move(ev));
        } else if constexpr (std::is_same_v<E, types::Reconnecting>) {
          app_log().info("reconnecting");
          // The start time is left alone, which lets on_live go on counting from it.
          shared.status.with([](AppStatus& st) { st.menu = Menu::Reconnecting; });
        } else if constexpr (std::is_same_v<E, types::Ended>) {
          on_ended(shared, ev);
        } else if constexpr (std::is_same_v<E, types::Error>) {
          on_error(shared, ev);
        } else if constexpr (std::is_same_v<E, types::Control>) {
          on_control(shared, std::move(ev.msg));
        } else if constexpr (std::is_same_v<E, types::Video>) {
          emit = false;
          forward_video(shared, ev.pts_us, ev.key, std::move(ev.data));
        } else if constexpr (std::is_same_v<E, types::Audio>) {
          emit = false;
          // Packets are dropped here while audio is off, whereas the AudioConfig message is passed
          // on regardless.
          const bool on = shared.settings.with([](const orbilune::Settings& s) { return s.audio; });
          if (on) send_audio_cmd(shared, AudioCmd{AudioCmd::Packet{ev.pts_us, std::move(ev.data).take()}});
        } else if constexpr (std::is_same_v<E, types::Rtt>) {
          // Stored as it comes, 0 included, unlike the latency in a Stats message.
          shared.status.with([&](AppStatus& st) { stats_of(st).latency_ms = ev.ms; });
        } else {
          // Input and Congestion: nothing to do, nothing to show.
          emit = false;
        }
      },
      event);
  return emit ? push : Push::none;
}

}  // namespace

// For a single event outside the pump: a report is shown at once here, without the gap.
void handle_core_event(Shared& shared, types::Event event) {
  if (apply_core_event(shared, std::move(event)) != Push::none) emit_app_state(shared);
}

// Runs until a stop, a closed channel or EndEventThread. Push::now sends a snapshot straight away;
// Push::soon only marks one as owed, and it goes out when 50 ms have passed since the last.
// Reports 10, 20 and 30 ms after a snapshot thus share one at about 50 ms, or ride along with an
// earlier status change.
void run_event_pump(Shared& shared, orbilune_core::Receiver<types::Event> events, const StopSignal& stop) {
  using Clock = std::chrono::steady_clock;
  // The node's channel cannot be woken from this end: a short timed wait
  // lets a stop through between events.
  constexpr Clock::duration kStopCheck = std::chrono::milliseconds(200);
  // Events already queued are taken together (one wake-up, one lock), then
  // applied one by one as if each had been received alone.
  constexpr std::size_t kBatch = 64;
  Clock::time_point pushed{};  // the first report is shown at once
  bool owed = false;
  auto push = [&] {
    emit_app_state(shared);
    // Taken after the snapshot, so a slow one does not eat into the gap. A snapshot covers the
    // reports applied so far, hence nothing is owed any more.
    pushed = Clock::now();
    owed = false;
  };
  // The time left before an owed report is due; zero once it is due.
  auto owed_left = [&] {
    // With pushed still at the clock's epoch this is normally far below zero and is raised to
    // zero, which makes the first report due at once.
    const auto left = pushed + kReportPushGap - Clock::now();
    return std::max(left, Clock::duration::zero());
  };
  std::vector<types::Event> batch;
  batch.reserve(kBatch);
  try {
    while (!stop.stopped()) {
      Clock::duration wait = kStopCheck;
      if (owed) {
        const auto left = owed_left();
        if (left == Clock::duration::zero()) {
          push();
          // Back to the loop head, so that a stop is noticed before the next wait.
          continue;
        }
        // 30 ms after the last snapshot the wait is 20 ms instead of 200, so the owed one goes out
        // on time even if no event arrives.
        wait = std::min(left, kStopCheck);
      }
      batch.clear();
      auto got = events.recv_batch_timeout(batch, kBatch, wait);
      if (!got) {
        // An error other than closed, such as a timeout, just starts another round.
        if (got.error() != orbilune_core::RecvError::closed) continue;
        if (owed) push();
        app_log().warn("core event channel closed");
        return;
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        // Does between queued events what the loop head does before a wait, so a long batch can
        // delay neither a stop nor a due report. On a stop the rest of the batch is not applied.
        if (i != 0) {
          if (stop.stopped()) break;
          if (owed && owed_left() == Clock::duration::zero()) push();
        }
        switch (apply_core_event(shared, std::move(batch[i]))) {
          case Push::none:
            break;
          case Push::soon:
            owed = true;
            break;
          case Push::now:
            push();
            break;
        }
      }
    }
    // Shows reports still waiting when the stop came.
    if (owed) push();
  } catch (const EndEventThread&) {
  }
}

void start_event_thread(WorkerThread& worker, Shared& shared, orbilune_core::Receiver<types::Event> events) {
  Shared* sp = &shared;
  // The shared_ptr keeps the lambda copyable even if the receiver can only be moved. The thread
  // moves the receiver out, so the callable is good for one run. shared has to outlive the worker.
  auto rx = std::make_shared<orbilune_core::Receiver<types::Event>>(std::move(events));
  worker.start("orbilune-events",
               [sp, rx](const StopSignal& stop) { run_event_pump(*sp, std::move(*rx), stop); });
}

}  // namespace orbilune
