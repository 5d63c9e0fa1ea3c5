/*
 * Runs a thread that owns the ScreenWorkerState and switches the phone's panel off and on through
 * adb. Commands arrive on a channel; when two seconds pass without one, a tick checks whether the
 * panel came back on and, ten seconds or more after the last lookup, looks for the phone again. A
 * session's start leads to find_phone_device, which sets the serial that the panel steps need;
 * set_panel_power then runs a method and confirms it by probing. State reaches the app through
 * publish_screen_state, which goes quiet once the stop flag is set.
 */
#include <orbilune/screen/adb.hpp>
#include <orbilune/screen/child.hpp>
#include <orbilune/screen/worker_state.hpp>

#include <orbilune/app/snapshot.hpp>
#include <orbilune_base/log.hpp>
#include <orbilune_proto/cbor.hpp>

#include <fmt/format.h>
#include <pthread.h>

#include "text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace orbilune::screen {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbilune_base::unexpected;
using Result = orbilune_base::Expected<void, std::string>;

const orbilune_log::Logger& log() { return orbilune_log::get("orbilune::screen"); }

// Keeps a reference to the app's Shared, so that object must outlive this host.
class SharedScreenHost final : public ScreenHost {
 public:
  SharedScreenHost(Shared& shared, std::optional<fs::path> resource_dir)
      : shared_(shared), resource_dir_(std::move(resource_dir)) {}

  void publish(const ScreenView& view) override {
    // An equal view is dropped, so the publish that ends each periodic lookup causes no event
    // while nothing changed.
    const bool changed = shared_.status.with([&](AppStatus& s) {
      if (s.screen == view) return false;
      s.screen = view;
      return true;
    });
    if (changed) emit_app_state(shared_);
  }
  std::optional<fs::path> resource_dir() override { return resource_dir_; }

 private:
  Shared& shared_;
  const std::optional<fs::path> resource_dir_;
};

// Dereferences adb_path unchecked: callers must have made sure first that adb was found.
ChildResult adb(ScreenWorkerState& st, std::vector<std::string> args, std::chrono::seconds limit) {
  return run_with_timeout(*st.adb_path, args, limit);
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

const char* on_off(bool off) { return off ? "off" : "on"; }

// The session's address as it came, in the log form Some(a) or None.
std::string addr_text(const std::optional<asio::ip::address>& a) {
  return a ? "Some(" + a->to_string() + ")" : "None";
}

std::string serial_list_text(const std::vector<std::string>& serials) {
  std::string s = "[";
  for (std::size_t i = 0; i < serials.size(); ++i) {
    if (i) s += ", ";
    s += orbilune_proto::quote_text(serials[i]);
  }
  return s + "]";
}

std::string path_text(const fs::path& p) {
  const std::string& raw = p.native();
  return orbilune_proto::lossy_utf8(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

// The error_code form makes a missing or unreadable path count as no file instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Needs st.serial set. The jar is pushed once per serial, then the agent is run from it. Success
// takes both exit code 0 and "ok " in the output.
Result run_helper(ScreenWorkerState& st, PanelMethod m, bool off) {
  const std::string& serial = *st.serial;
  if (!st.pushed_serials.contains(serial)) {
    const auto jar = find_agent_jar(st);
    if (!jar) return unexpected(std::string("helper jar not found"));
    log().info(fmt::format("screen: pushing {} to {}", log_text(path_text(*jar)), log_text(serial)));
    auto r = adb(st, {"-s", serial, "push", jar->string(), std::string(kAgentPhonePath)}, 15s);
    if (!r) return unexpected(std::move(r).error());
    if (r->exit_code != 0) return unexpected("push failed: " + trimmed(r->output));
    // Recorded only after a push that exited 0, so a failed push is tried again on the next call.
    st.pushed_serials.insert(serial);
  }
  auto r = adb(st, {"-s", serial, "shell", agent_command(m, off)}, 8s);
  if (!r) return unexpected(std::move(r).error());
  if (r->exit_code == 0 && r->output.find("ok ") != std::string::npos) return {};
  // The copy on the phone may be stale or broken: copy it again next time.
  st.pushed_serials.erase(serial);
  return unexpected(fmt::format("helper exit {}: {}", r->exit_code, trimmed(r->output)));
}

Result run_cmd(ScreenWorkerState& st, bool off) {
  auto r = adb(st, {"-s", *st.serial, "shell", std::string(off ? kDisplayOffCommand : kDisplayOnCommand)}, 8s);
  if (!r) return unexpected(std::move(r).error());
  // Exit code 0 alone isn't enough: output with "error" in any letter case, or "Unknown" as
  // spelled here, counts as a failure too.
  if (r->exit_code == 0 && text::lower(r->output).find("error") == std::string::npos &&
      r->output.find("Unknown") == std::string::npos) {
    return {};
  }
  return unexpected(fmt::format("exit {}: {}", r->exit_code, trimmed(r->output)));
}

Result run_method(ScreenWorkerState& st, PanelMethod m, bool off) {
  return m == PanelMethod::cmd ? run_cmd(st, off) : run_helper(st, m, off);
}

void on_session_live(ScreenWorkerState& st, ScreenCmd::SessionLive live) {
  // Compared before the fields below are overwritten. A new session or another model voids the
  // remembered list of devices that didn't match.
  const bool same_phone = st.session_live && st.phone_model == live.phone_model;
  st.session_live = true;
  st.addr = live.addr;
  st.phone_model = std::move(live.phone_model);
  st.error.reset();
  if (!same_phone) st.unmatched.reset();
  // While no adb is known, each session start searches again, so one installed in the meantime is
  // found.
  if (!st.adb_path) find_adb_for(st);
  find_phone_device(st, true);
}

void on_session_ended(ScreenWorkerState& st) {
  // Must come first: turning the panel on needs the serial and the method that are cleared below.
  restore_panel_at_end(st);
  st.session_live = false;
  st.serial.reset();
  st.method.reset();
  st.error.reset();
  st.unmatched.reset();
  publish_screen_state(st);
}

void on_set_off(ScreenWorkerState& st, bool want) {
  if (!st.session_live) return;
  if (!st.serial) {
    // Without this, an unchanged device list would make the lookup return before it queries the
    // devices again.
    st.unmatched.reset();
    find_phone_device(st, false);
    if (!st.serial) {
      st.error = "Turn on USB or Wireless debugging for true screen-off";
      publish_screen_state(st);
      return;
    }
  }
  // st.off is the worker's own record, so a request that agrees with it sends nothing to the
  // phone. The publish still gives the app the current state.
  if (want == st.off) {
    publish_screen_state(st);
    return;
  }
  // Shown as busy before the adb calls, which can block for seconds; the publish at the end clears
  // it. On failure st.off keeps its old value.
  st.busy = true;
  publish_screen_state(st);
  auto r = set_panel_power(st, want);
  if (r) {
    log().info(fmt::format("screen: phone panel {} ({})", on_off(want), st.method ? method_name(*st.method) : "-"));
    st.off = want;
    st.error.reset();
  } else {
    log().warn(fmt::format("screen: couldn't turn the phone screen {}: {}", on_off(want), log_text(r.error())));
    st.error = want ? "Couldn't turn the phone screen off" : "Couldn't turn the phone screen on";
  }
  st.busy = false;
  publish_screen_state(st);
}

}  // namespace

void ScreenBinding::bind(std::shared_ptr<ScreenHost> host) {
  std::lock_guard lk(mu_);
  host_ = std::move(host);
}

// Returns a copy of the pointer taken under the lock, so a later bind can't destroy a host that a
// caller is still using.
std::shared_ptr<ScreenHost> ScreenBinding::host() const {
  std::lock_guard lk(mu_);
  return host_;
}

std::shared_ptr<ScreenHost> shared_screen_host(Shared& shared, std::optional<fs::path> resource_dir) {
  return std::make_shared<SharedScreenHost>(shared, std::move(resource_dir));
}

ScreenDeps default_screen_deps() {
  return ScreenDeps{std::make_shared<ProcessEnv>(), std::make_shared<SystemClock>(),
                    [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

std::optional<fs::path> build_source_dir() {
#ifdef ORBILUNE_DESKTOP_SOURCE_DIR
  return fs::path(ORBILUNE_DESKTOP_SOURCE_DIR);
#else
  return std::nullopt;
#endif
}

ScreenWorkerState screen_worker_setup(std::shared_ptr<ScreenBinding> binding, ScreenDeps deps,
                                      std::shared_ptr<std::atomic<bool>> stop_flag) {
  ScreenWorkerState st;
  st.binding = std::move(binding);
  st.deps = std::move(deps);
  st.source_dir = build_source_dir();
  // Gives screen_tick a starting point for its ten-second interval before a lookup has run.
  st.last_lookup = st.deps.clock->monotonic_now();
  st.stop_flag = std::move(stop_flag);
  return st;
}

ScreenView screen_view(const ScreenWorkerState& st) {
  ScreenView v;
  v.available = st.session_live && st.serial.has_value();
  v.off = st.off;
  v.busy = st.busy;
  v.serial = st.serial;
  if (st.method) v.method = std::string(method_name(*st.method));
  v.error = st.error;
  return v;
}

// With no binding or no host the view is dropped. Nothing is queued: a view holds the whole state,
// so the next publish makes up for it.
void publish_screen_state(ScreenWorkerState& st) {
  if (st.stop_flag->load(std::memory_order_acquire)) return;
  auto host = st.binding ? st.binding->host() : nullptr;
  if (!host) return;
  host->publish(screen_view(st));
}

void find_adb_for(ScreenWorkerState& st) {
  st.adb_path = find_adb(*st.deps.env);
  if (st.adb_path) {
    log().info(fmt::format("screen: adb at {}", log_text(path_text(*st.adb_path))));
  } else {
    log().info("screen: adb not found; true screen-off unavailable (Dim phone only)");
  }
}

// Sends "on" only if this worker holds the panel off. Both flags are cleared even when that fails,
// so a second call does nothing more.
void restore_panel_at_end(ScreenWorkerState& st) {
  if (st.off && st.serial) {
    auto r = set_panel_power(st, false);
    if (r) log().info("screen: phone panel back on");
    else log().warn(fmt::format("screen: couldn't turn the phone panel back on: {}", log_text(r.error())));
  }
  st.off = false;
  st.busy = false;
}

// Wakes a panel that is dark though this worker has no record of turning it off. It acts only when
// the probe says both awake and unpowered; an empty field differs from either value and leaves the
// phone alone.
void restore_panel_if_off(ScreenWorkerState& st) {
  if (st.off) return;
  const PanelProbe p = probe_panel_state(st);
  if (p.wakefulness != true || p.power_on != false) return;
  log().info("screen: the phone's panel was left off; turning it back on");
  auto r = set_panel_power(st, false);
  if (!r) log().warn(fmt::format("screen: couldn't turn the panel back on: {}", log_text(r.error())));
}

// Keeps the current serial while adb still lists it; otherwise matches the listed devices against
// the session's model and address. The restore flag matters only for a kept serial: a newly chosen
// device is checked in either case.
void find_phone_device(ScreenWorkerState& st, bool restore) {
  // Stamped at the start, so lookups that return early below also wait out the interval.
  st.last_lookup = st.deps.clock->monotonic_now();
  if (!st.adb_path) {
    st.serial.reset();
    publish_screen_state(st);
    return;
  }
  if (!st.server_started) {
    start_adb_server(*st.adb_path);
    // Set whatever came of the start, so it is asked for once in this state's life.
    st.server_started = true;
  }
  std::vector<std::string> listed;
  // A failed or timed-out call leaves the list empty, and a serial held so far is then handled as
  // gone.
  if (auto r = adb(st, {"devices"}, 5s)) listed = parse_ready_serials(r->output);

  if (st.serial) {
    if (std::find(listed.begin(), listed.end(), *st.serial) != listed.end()) {
      if (restore) restore_panel_if_off(st);
      publish_screen_state(st);
      return;
    }
    log().info(fmt::format("screen: adb device {} went away", log_text(*st.serial)));
    st.serial.reset();
    st.method.reset();
    // The record goes with the device. If it comes back awake but dark, restore_panel_if_off sees
    // off as false and may turn it on.
    st.off = false;
  }
  // The same serials in the same order already failed to match, so the queries below, up to 8 s
  // for each device, are skipped.
  if (st.unmatched && *st.unmatched == listed) {
    publish_screen_state(st);
    return;
  }

  std::vector<AdbDeviceInfo> devices;
  for (const auto& serial : listed) {
    auto r = adb(st, {"-s", serial, "shell", std::string(kDeviceQueryCommand)}, 8s);
    // A device that doesn't answer is left out of the choice; the others are still asked.
    if (!r || r->exit_code != 0) continue;
    devices.push_back(parse_device_query(serial, r->output));
  }
  const auto groups = group_devices(std::move(devices));
  st.serial = choose_device(groups, st.phone_model, phone_address(st.addr));
  if (st.serial) {
    log().info(fmt::format("screen: phone {} ({}) is adb device {}", orbilune_proto::quote_text(st.phone_model),
                           addr_text(st.addr), log_text(*st.serial)));
    st.unmatched.reset();
    restore_panel_if_off(st);
  } else {
    if (!listed.empty()) {
      log().info(fmt::format("screen: no adb device matches {} ({}) among {}",
                             orbilune_proto::quote_text(st.phone_model), addr_text(st.addr),
                             serial_list_text(listed)));
    }
    // Moved only here, after the log line has read it.
    st.unmatched = std::move(listed);
  }
  publish_screen_state(st);
}

// The environment variable wins and its path is returned unchecked. The host's resource directory
// and then the source tree must hold a regular file of that name.
std::optional<fs::path> find_agent_jar(ScreenWorkerState& st) {
  if (auto v = st.deps.env->get("ORBILUNE_SCREEN_JAR"); v && !v->empty()) return fs::path(*v);
  if (auto host = st.binding ? st.binding->host() : nullptr) {
    if (auto dir = host->resource_dir()) {
      if (auto p = *dir / kAgentJarName; is_file(p)) return p;
    }
  }
  if (st.source_dir) {
    if (auto p = *st.source_dir / "resources" / kAgentJarName; is_file(p)) return p;
  }
  return std::nullopt;
}

// A failed call gives an empty probe, which callers read as unknown. The exit code isn't looked
// at: whatever was printed is parsed.
PanelProbe probe_panel_state(ScreenWorkerState& st) {
  if (!st.adb_path || !st.serial) return {};
  auto r = adb(st, {"-s", *st.serial, "shell", std::string(kProbeCommand)}, 8s);
  if (!r) return {};
  return parse_panel_probe(r->output);
}

// Tries the methods in order until one runs and the probe doesn't contradict it. Off has a single
// method, picked by the environment; on repeats the one that last worked, or tries both helpers
// when none is known. Failures are joined as "helper-sc: ...; helper-dm: ...".
Result set_panel_power(ScreenWorkerState& st, bool off) {
  if (!st.adb_path || !st.serial) return unexpected(std::string("no adb device"));
  std::vector<PanelMethod> methods;
  if (off) {
    methods.push_back(off_method_for(st.deps.env->get("ORBILUNE_SCREEN_METHOD")));
  } else {
    if (probe_panel_state(st).wakefulness == false) return {};  // asleep: its panel is off anyway
    if (st.method) methods.push_back(*st.method);
    else methods = {PanelMethod::helper_sc, PanelMethod::helper_dm};
  }
  std::string errors;
  for (PanelMethod m : methods) {
    Result r = run_method(st, m, off);
    if (r) {
      // Stands as the error unless a probe below clears it. For off = true it reads "the panel is
      // still on".
      r = unexpected(fmt::format("the panel is still {}", on_off(!off)));
      // The panel may need a moment to follow: five probes, each after 300 ms, give it at least
      // 1.5 s.
      for (int i = 0; i < 5; ++i) {
        st.deps.sleep(300ms);
        const PanelProbe p = probe_panel_state(st);
        // A phone that reports no power mode can't contradict the method, so the method's own
        // success counts. With off = true, power_on = false equals !off and confirms the switch.
        if (!p.power_on || *p.power_on == !off) {
          st.method = m;
          return {};
        }
      }
    }
    if (!errors.empty()) errors += "; ";
    errors += fmt::format("{}: {}", method_name(m), r.error());
  }
  return unexpected(std::move(errors));
}

void handle_screen_cmd(ScreenWorkerState& st, ScreenCmd cmd) {
  std::visit(
      [&](auto&& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ScreenCmd::SessionLive>) {
          on_session_live(st, std::move(c));
        } else if constexpr (std::is_same_v<C, ScreenCmd::SessionEnded>) {
          on_session_ended(st);
        } else if constexpr (std::is_same_v<C, ScreenCmd::SetOff>) {
          on_set_off(st, c.off);
        } else if constexpr (std::is_same_v<C, ScreenCmd::Probe>) {
          if (!st.session_live) return;
          // An explicit probe queries the devices again even if the same list failed to match
          // before.
          st.unmatched.reset();
          find_phone_device(st, false);
        } else {
          // The restore runs before the reply, so the sender's wait covers the adb calls.
          restore_panel_at_end(st);
          (void)c.reply.send(orbilune_base::Unit{});  // nobody waiting any more: fine
        }
      },
      std::move(cmd.v));
}

void screen_tick(ScreenWorkerState& st) {
  if (!st.session_live) return;
  if (st.off && !st.busy) {
    const PanelProbe p = probe_panel_state(st);
    // A powered panel or a sleeping phone ends the off state. An empty probe, say from a failed
    // call, changes nothing.
    if (p.power_on == true || p.wakefulness == false) {
      log().info("screen: the phone's panel was turned back on on the phone");
      st.off = false;
      publish_screen_state(st);
    }
  }
  if (st.deps.clock->monotonic_now() - st.last_lookup >= 10s) find_phone_device(st, false);
}

void run_screen_worker(ScreenWorkerState state, orbilune_core::Receiver<ScreenCmd> rx) {
  try {
    for (;;) {
      auto got = rx.recv_timeout(2s);
      if (got) {
        // An error other than closed is the 2 s time-out, so ticks run only when no command is
        // waiting. Leaving the loop sends nothing to the phone; a restore has to come from a
        // command handled before.
        handle_screen_cmd(state, std::move(*got));
      } else if (got.error() == orbilune_core::RecvError::closed) {
        return;
      } else {
        screen_tick(state);
      }
    }
  } catch (const orbilune_base::ThreadStartFailed& e) {
    // Running adb can throw this when a pipe reader thread can't start. The worker then ends as it
    // does on a closed channel.
    log().error(e.what());
  }
}

SpawnedScreenWorker spawn_screen_worker(ScreenDeps deps) {
  auto [tx, rx] = orbilune_core::unbounded_channel<ScreenCmd>();
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto binding = std::make_shared<ScreenBinding>();
  // Dropped with the thread's body: the owner's wait for the end ends then.
  auto [ended_tx, ended_rx] = orbilune_core::unbounded_channel<orbilune_base::Unit>();
  SpawnedScreenWorker w{std::make_shared<ScreenWorker>(std::move(tx), stop_flag), binding};
  // The sending end of ended is only held, not used: it stays in the lambda while the body moves
  // its other captures out.
  w.thread = orbilune_base::Thread(
      "orbilune-screen", [binding, deps = std::move(deps), stop_flag, rx = std::move(rx),
                          ended = std::move(ended_tx)]() mutable {
        run_screen_worker(screen_worker_setup(std::move(binding), std::move(deps), std::move(stop_flag)),
                          std::move(rx));
      });
  w.ended = std::move(ended_rx);
  return w;
}

// Closes the worker and waits up to limit for its end. Returns true when the thread has been
// joined or there was none to join, false when it was left running.
bool SpawnedScreenWorker::shut_down(std::chrono::milliseconds limit) {
  if (worker) worker->close();
  const auto end = ended.recv_timeout(limit);
  if (!thread.joinable()) return true;
  // No value is ever sent on this channel, so closed is the sign that the thread's body is gone
  // and join won't block for long. A time-out means that an adb call may still be running.
  if (end || end.error() != orbilune_core::RecvError::closed) {
    log().warn("screen: the worker is still busy with adb; the exit goes on without it");
    thread.detach();
    return false;
  }
  thread.join();
  return true;
}

}  // namespace orbilune::screen
