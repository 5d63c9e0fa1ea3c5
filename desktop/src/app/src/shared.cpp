/*
 * Builds the shared state, refusing to start without its required ports, and holds small
 * operations on it: menu words, the recents list, notices, worker commands and the ordered quit.
 * The lock hooks allow a thread one lock of the shared state at a time. Functions here therefore
 * finish their calls to the node before they enter a status callback, and keep those callbacks
 * short.
 */
#include <orbilune/app/phone_text.hpp>
#include <orbilune/app/shared.hpp>

#include <orbilune_base/log.hpp>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstdlib>

namespace orbilune {

namespace detail {

namespace {
// Counted per thread, so a lock held by another thread makes this one wait as usual and doesn't
// trip the abort. Balanced enter and leave calls keep it at 0 or 1.
thread_local int held_guarded_locks = 0;
}

void enter_guarded_lock() {
  if (held_guarded_locks != 0) {
    // Two locks of Shared at once would open the door to lock-order deadlocks.
    std::fputs("orbilune: a lock of the shared state was taken while another was held\n", stderr);
    std::abort();
  }
  ++held_guarded_locks;
}

void leave_guarded_lock() { --held_guarded_locks; }

}  // namespace detail

namespace {

template <class P>
std::shared_ptr<P> required(std::shared_ptr<P> p, const char* what) {
  if (!p) {
    std::fprintf(stderr, "orbilune: shared state built without %s\n", what);
    std::abort();
  }
  return p;
}

}  // namespace

// The node is the one port checked at each use, as it may be null; a missing required port aborts
// here, before any worker or page can reach it. Environment, clock and helpers fall back to the
// real ones.
Shared::Shared(SharedInit init)
    : data_dir(std::move(init.data_dir)),
      os(std::move(init.os)),
      host(std::move(init.host)),
      screen_worker(required(std::move(init.screen_worker), "a screen worker")),
      node(std::move(init.node)),
      windows(required(std::move(init.windows), "a window port")),
      pages(required(std::move(init.pages), "a page port")),
      tray(required(std::move(init.tray), "a tray port")),
      notifications(required(std::move(init.notifications), "a notification port")),
      system(required(std::move(init.system), "a system port")),
      program(required(std::move(init.program), "a program port")),
      demo(required(std::move(init.demo), "a demo port")),
      env(init.env ? std::move(init.env) : std::make_shared<ProcessEnv>()),
      clock(init.clock ? std::move(init.clock) : std::make_shared<SystemClock>()),
      helpers(init.helpers ? std::move(init.helpers) : std::make_shared<WorkerGroup>()),
      status(std::move(init.status)),
      settings(std::move(init.settings)),
      audio_tx(required(std::move(init.audio_tx), "an audio sender")),
      dark_(init.dark) {}

namespace {
// Indexed by Menu.
constexpr std::string_view kMenuWords[] = {"idle", "request", "connecting", "live", "reconnecting", "error"};
}  // namespace

// The lookup has no range check: a new Menu value needs its word at the same position in the
// table.
std::string_view menu_word(Menu menu) { return kMenuWords[static_cast<std::size_t>(menu)]; }

// The position found is the enum value, so "live" at index 3 gives the Menu whose value is 3. The
// match is exact, including case.
std::optional<Menu> menu_from_word(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kMenuWords); ++i)
    if (kMenuWords[i] == word) return static_cast<Menu>(i);
  return std::nullopt;
}

// Leaves menu, error and recents as they are. It takes the status itself, so it can run inside a
// caller's status callback together with the menu change.
void reset_pairing(AppStatus& s) {
  s.peer.reset();
  s.sas.reset();
  s.expiresAtMs.reset();
  s.stats.reset();
  s.device.reset();
  s.elapsedStartMs.reset();
  s.notice.reset();
  s.control = ControlView{};
  s.secure = false;
  s.accepted = false;
  s.consentPending = false;
  s.trusted = false;
  s.sameNameAsTrusted = false;
}

std::string lan_endpoint(Shared& shared) {
  return shared.status.with([](const AppStatus& s) { return s.lanIp + ":" + std::to_string(s.listenPort); });
}

void refresh_recents(Shared& shared) {
  if (!shared.node) return;
  auto peers = shared.node->trusted_peers();
  for (auto& p : peers) clip_phone_texts(p);
  // Newest first; the stable sort keeps the node's order for equal times, so last_used 5, 9, 5
  // becomes 9 and then both 5s in their old order.
  std::stable_sort(peers.begin(), peers.end(),
                   [](const TrustedPeer& a, const TrustedPeer& b) { return a.last_used > b.last_used; });
  shared.status.with([&](AppStatus& s) { s.recents = std::move(peers); });
}

// Matches by code prefix, so a notice about something else stays up.
void clear_audio_notice(Shared& shared) {
  shared.status.with([](AppStatus& s) {
    if (s.notice && s.notice->code.starts_with("E-AUDIO")) s.notice.reset();
  });
}

void send_audio_cmd(Shared& shared, AudioCmd cmd) { send_audio_cmd(*shared.audio_tx, std::move(cmd)); }

void send_screen_cmd(Shared& shared, ScreenCmd cmd) { send_screen_cmd(*shared.screen_worker, std::move(cmd)); }

void quit_screen_worker(Shared& shared, std::chrono::milliseconds timeout) {
  quit_screen_worker(*shared.screen_worker, timeout);
}

// The order matters: the screen worker gets its Quit while the process can still wait for it, and
// the exit comes last because nothing after it can be relied on to run.
void quit(Shared& shared) {
  quit_screen_worker(shared, std::chrono::seconds(4));
  if (shared.node) shared.node->stop("quit");
  save_settings(shared);
  // The process ends soon after the exit: the session's teardown (its writer
  // gets up to 1 s) has to have sent the phone its Stop by then.
  if (shared.node) (void)shared.node->wait_slot_free(std::chrono::seconds(2));
  shared.program->exit(0);
}

}  // namespace orbilune
