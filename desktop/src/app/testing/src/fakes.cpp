/*
 * Stands in for the shell, network node, audio, screen worker, environment and clock, so app code
 * can run in a test that scripts the answers and reads back the calls. A call first adds a line to
 * the shared log, then changes or returns state that the test set through the fake's setters; the
 * environment and clock log nothing. Each fake guards its state with its own mutex and releases it
 * before it logs, runs a hook or touches Shared, so those may call back in. Rig builds the fakes
 * around one Transcript, hands them to Shared through SharedInit, and keeps its own pointers for
 * the test.
 */
#include <orbilune/app/testing/fakes.hpp>

#include <orbilune_core/address.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <random>

namespace orbilune::testing {

namespace {
const char* b(bool v) { return v ? "true" : "false"; }
}  // namespace

// ---- Transcript ----

void Transcript::add(std::string line) {
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(line));
}

// Returns a copy, so a test can walk the lines while other threads go on adding.
std::vector<std::string> Transcript::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> Transcript::lines_with(std::string_view prefix) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (std::string_view(l).starts_with(prefix)) out.push_back(l);
  return out;
}

// Takes no lock of its own because lines_with takes it. The match is by prefix: "shell.emit" also
// counts "shell.emit_to" lines, while "shell.emit " with the space does not.
size_t Transcript::count(std::string_view prefix) const { return lines_with(prefix).size(); }

void Transcript::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

// ---- The shell's fakes ----

namespace {

// {"shell":"<op>", ...args}, as the app host prints a call.
Json op(std::string_view name, Json args = Json::object()) {
  // The arguments are merged beside the "shell" key rather than nested, so op("hide_window",
  // {"label": "setup"}) gives {"shell":"hide_window","label":"setup"}. They are written after the
  // name, so an argument called "shell" would replace it.
  Json j;
  j["shell"] = name;
  for (auto& [k, v] : args.items()) j[k] = v;
  return j;
}

// A payload that is JSON text goes out as JSON; anything else as its text.
Json payload_value(const std::string& text) {
  // The false turns parse exceptions off, and bad text comes back as a discarded value instead.
  // The text 3 thus goes out as a number, while hello, or an empty text, goes out as a JSON
  // string.
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return Json(text);
  return v;
}

}  // namespace

// Works without shared_, unlike the changes that the shell calls make, so a test can set up
// visibility directly. A label not seen before is added.
void FakeWindows::set_visible(std::string label, bool visible) {
  std::lock_guard lk(mu_);
  visible_[std::move(label)] = visible;
}

// Until shared_ is set, opening a window is logged but leaves the visibility map alone.
void FakeWindows::shown(std::string_view label) {
  if (shared_) set_visible(std::string(label), true);
}

// Hides the popover without a log line, for callers that log a different call or have already
// logged this one. The time is stamped only on a real change from visible to hidden, so hiding
// twice keeps the first popover_hidden_at.
void FakeWindows::hide_popover_quietly() {
  if (!shared_) return;
  bool was_visible = false;
  {
    std::lock_guard lk(mu_);
    auto it = visible_.find("popover");
    if (it != visible_.end() && it->second) {
      it->second = false;
      was_visible = true;
    }
  }
  // Done after the lock is released, since it goes into Shared and the clock, which have their own
  // locking.
  if (was_visible) shared_->popover_hidden_at.set(shared_->clock->monotonic_now());
}

// Forgets the window altogether, where hide_window keeps its entry as false. A label that isn't in
// the map has no further effect, so closing the mirror twice clears the channel and saves the
// settings once.
void FakeWindows::destroy(std::string_view label) {
  if (!shared_) return;
  bool existed = false;
  {
    std::lock_guard lk(mu_);
    auto it = visible_.find(label);
    if (it != visible_.end()) {
      visible_.erase(it);
      existed = true;
    }
  }
  // The mirror window's destroy handler: the page's channel goes with it.
  if (existed && label == "mirror") {
    shared_->video_channel.set(nullptr);
    save_settings(*shared_);
  }
}

// Reads the answer before logging, because the logged JSON carries it. An unknown label counts as
// not visible.
bool FakeWindows::window_is_visible(std::string_view label) {
  bool visible = false;
  {
    std::lock_guard lk(mu_);
    auto it = visible_.find(label);
    visible = it != visible_.end() && it->second;
  }
  log_->call(fmt::format("shell.window_is_visible {}", label),
             [&] { return op("window_is_visible", Json{{"label", label}, {"visible", visible}}); });
  return visible;
}
void FakeWindows::post_show_popover() {
  log_->call("shell.post_show_popover", [] { return op("post_show_popover"); });
  shown("popover");
}
void FakeWindows::hide_popover() {
  log_->call("shell.hide_popover", [] { return op("hide_popover"); });
  hide_popover_quietly();
}
void FakeWindows::post_open_mirror_window(bool focus) {
  log_->call(fmt::format("shell.post_open_mirror_window focus={}", b(focus)),
             [&] { return op("post_open_mirror_window", Json{{"focus", focus}}); });
  shown("mirror");
}
void FakeWindows::post_close_mirror_window() {
  log_->call("shell.post_close_mirror_window", [] { return op("post_close_mirror_window"); });
  destroy("mirror");
}
void FakeWindows::hide_window(std::string_view label) {
  log_->call(fmt::format("shell.hide_window {}", label), [&] { return op("hide_window", Json{{"label", label}}); });
  // Only an entry already in the map is changed. Hiding "popover" this way leaves
  // popover_hidden_at as it was, unlike hide_popover.
  if (!shared_) return;
  std::lock_guard lk(mu_);
  auto it = visible_.find(label);
  if (it != visible_.end()) it->second = false;
}
void FakeWindows::close_window(std::string_view label) {
  log_->call(fmt::format("shell.close_window {}", label), [&] { return op("close_window", Json{{"label", label}}); });
  destroy(label);
}
void FakeWindows::set_mirror_on_top(bool on) {
  log_->call(fmt::format("shell.set_mirror_on_top {}", b(on)), [&] { return op("set_mirror_on_top", Json{{"on", on}}); });
}
void FakeWindows::apply_theme() {
  // The appearance is read from the settings when the log runs this function, and is left out of
  // the JSON while shared_ is null. The text line doesn't include it either way.
  log_->call("shell.apply_theme", [&] {
    Json args = Json::object();
    if (shared_) args["appearance"] = settings_snapshot(*shared_).appearance;
    return op("apply_theme", std::move(args));
  });
}
void FakeWindows::open_setup_window(std::optional<uint32_t> step) {
  // Opening this window also closes the popover, with its hidden time stamped but no
  // "shell.hide_popover" line. A test that counts those lines sees explicit hides only.
  hide_popover_quietly();
  log_->call(fmt::format("shell.open_setup_window {}", step ? std::to_string(*step) : "none"),
             [&] { return op("open_setup_window", Json{{"step", step ? Json(*step) : Json(nullptr)}}); });
  shown("setup");
}
void FakeWindows::open_settings_window(std::optional<std::string> tab) {
  hide_popover_quietly();
  log_->call(fmt::format("shell.open_settings_window {}", tab ? *tab : "none"),
             [&] { return op("open_settings_window", Json{{"tab", tab ? Json(*tab) : Json(nullptr)}}); });
  shown("settings");
}
void FakeWindows::resize_popover(double height) {
  log_->call(fmt::format("shell.resize_popover {}", height), [&] { return op("resize_popover", Json{{"height", height}}); });
}

// Sets what later emits return. With false they are still logged, recorded and passed to the hook;
// only the result changes.
void FakePages::set_emit_ok(bool ok) {
  std::lock_guard lk(mu_);
  emit_ok_ = ok;
}
void FakePages::set_after_emit(std::function<void(std::string_view event)> f) {
  std::lock_guard lk(mu_);
  after_emit_ = std::move(f);
}
std::vector<FakePages::Emit> FakePages::emits() const {
  std::lock_guard lk(mu_);
  return emits_;
}
// Matches the event name alone, so payloads from emit_all and from emit_to any label come back
// together, in the order they were recorded.
std::vector<std::string> FakePages::payloads(std::string_view event) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& e : emits_)
    if (e.event == event) out.push_back(e.payload);
  return out;
}
std::optional<std::string> FakePages::last_payload(std::string_view event) const {
  auto all = payloads(event);
  if (all.empty()) return std::nullopt;
  return all.back();
}
bool FakePages::record(Emit e) {
  std::function<void(std::string_view)> after;
  // Copied before e is moved into emits_, because the hook needs the name afterwards.
  const std::string event = e.event;
  bool ok = false;
  {
    std::lock_guard lk(mu_);
    // With keep_ off nothing piles up in emits_, so emits() and payloads() stay empty, but the
    // hook and the result work as before.
    if (keep_) emits_.push_back(std::move(e));
    after = after_emit_;
    ok = emit_ok_;
  }
  // Runs on the emitting thread with the lock released, so the hook can read emits() or emit again
  // without deadlock. The result was taken before the hook ran, so a set_emit_ok inside it affects
  // the next emit, not this one.
  if (after) after(event);
  return ok;
}
bool FakePages::emit_all(std::string_view event, const std::string& json_payload) {
  log_->call(fmt::format("shell.emit {}", event), [&] {
    Json j;
    j["emit"] = event;
    j["payload"] = payload_value(json_payload);
    return j;
  });
  // The empty label marks an emit to all pages; emit_to stores the label it was given.
  return record(Emit{"", std::string(event), json_payload});
}
bool FakePages::emit_to(std::string_view label, std::string_view event, const std::string& json_payload) {
  log_->call(fmt::format("shell.emit_to {} {}", label, event), [&] {
    Json j;
    j["emit_to"] = label;
    j["event"] = event;
    j["payload"] = payload_value(json_payload);
    return j;
  });
  return record(Emit{std::string(label), std::string(event), json_payload});
}

void FakeTray::update_tray(std::string_view menu, bool dark) {
  log_->call(fmt::format("shell.update_tray {} dark={}", menu, b(dark)),
             [&] { return op("update_tray", Json{{"menu", menu}, {"dark", dark}}); });
}

void FakeNotifications::notify(std::string_view title, std::string_view body) {
  log_->call(fmt::format("shell.notify {} | {}", title, body),
             [&] { return op("notify", Json{{"title", title}, {"body", body}}); });
}
// Kept in a list of its own and not logged, so a test checks withdrawals through withdrawn() and
// not in the transcript.
void FakeNotifications::withdraw_notification(std::string_view title) {
  std::lock_guard lk(mu_);
  withdrawn_.emplace_back(title);
}
std::vector<std::string> FakeNotifications::withdrawn() const {
  std::lock_guard lk(mu_);
  return withdrawn_;
}

void FakeSystem::set_desktop(std::optional<std::filesystem::path> desktop) {
  std::lock_guard lk(mu_);
  desktop_ = std::move(desktop);
}
void FakeSystem::set_ipv4(std::optional<std::string> ip) {
  std::lock_guard lk(mu_);
  ipv4_ = std::move(ip);
}
std::string FakeSystem::clipboard() const {
  std::lock_guard lk(mu_);
  return clipboard_;
}
std::string FakeSystem::local_ipv4() {
  std::optional<std::string> set;
  {
    std::lock_guard lk(mu_);
    set = ipv4_;
  }
  // With no address set, this asks the real machine, so the result varies by host. The text line
  // leaves the address out and stays the same everywhere; only the JSON holds it.
  const std::string ip = set ? *set : orbilune_core::local_ipv4();
  log_->call("shell.local_ipv4", [&] { return op("local_ipv4", Json{{"ip", ip}}); });
  return ip;
}
std::optional<std::filesystem::path> FakeSystem::desktop_dir() {
  log_->call("shell.desktop_dir", [] { return op("desktop_dir"); });
  std::lock_guard lk(mu_);
  return desktop_;
}
void FakeSystem::copy_png_to_clipboard(std::span<const std::uint8_t> png) {
  log_->call(fmt::format("shell.copy_png_to_clipboard {} bytes", png.size()),
             [&] { return op("copy_png_to_clipboard", Json{{"bytes", png.size()}}); });
  std::lock_guard lk(mu_);
  // The length is passed explicitly because PNG data contains zero bytes, which would otherwise
  // end the string early. Each copy replaces the one before.
  clipboard_.assign(reinterpret_cast<const char*>(png.data()), png.size());
}
void FakeSystem::set_launch_at_login(bool on) {
  log_->call(fmt::format("shell.set_launch_at_login {}", b(on)), [&] { return op("set_launch_at_login", Json{{"on", on}}); });
}

// Returns to the caller instead of ending the process, so code after the call still runs in a
// test. A test can watch for the code through on_exit.
void FakeProgram::exit(int code) {
  log_->call(fmt::format("shell.exit {}", code), [&] { return op("exit", Json{{"code", code}}); });
  if (on_exit) on_exit(code);
}

void FakeDemo::set_demo_scene(std::string_view scene) {
  log_->call(fmt::format("shell.set_demo_scene {}", scene), [&] { return op("set_demo_scene", Json{{"scene", scene}}); });
}
void FakeDemo::spawn_demo_live_after_accept() {
  log_->call("shell.spawn_demo_live_after_accept", [] { return op("spawn_demo_live_after_accept"); });
}
void FakeDemo::spawn_demo_live_after_connect() {
  log_->call("shell.spawn_demo_live_after_connect", [] { return op("spawn_demo_live_after_connect"); });
}

// All seven fakes write to the same log, so calls to different parts of the shell keep their
// relative order.
ShellFakes::ShellFakes(const std::shared_ptr<CallLog>& log, bool keep_emits)
    : windows(std::make_shared<FakeWindows>(log)),
      pages(std::make_shared<FakePages>(log, keep_emits)),
      tray(std::make_shared<FakeTray>(log)),
      notifications(std::make_shared<FakeNotifications>(log)),
      system(std::make_shared<FakeSystem>(log)),
      program(std::make_shared<FakeProgram>(log)),
      demo(std::make_shared<FakeDemo>(log)) {}

// Copies the shared pointers, so the test and the app hold the same fakes and a later setter call
// reaches the running app.
void ShellFakes::install(SharedInit& init) const {
  init.windows = windows;
  init.pages = pages;
  init.tray = tray;
  init.notifications = notifications;
  init.system = system;
  init.program = program;
  init.demo = demo;
}

// ---- FakeNode ----

void FakeNode::set_trusted(std::vector<orbilune_core::types::TrustedPeer> peers) {
  std::lock_guard lk(mu_);
  trusted_ = std::move(peers);
}
void FakeNode::set_send_cmd_result(bool taken) {
  std::lock_guard lk(mu_);
  send_cmd_result_ = taken;
}
void FakeNode::set_peer_ip(std::optional<asio::ip::address> ip) {
  std::lock_guard lk(mu_);
  peer_ip_ = ip;
}
void FakeNode::set_peer_caps(std::vector<std::string> caps) {
  std::lock_guard lk(mu_);
  peer_caps_ = std::move(caps);
}
std::vector<FakeNode::Raw> FakeNode::raws() const {
  std::lock_guard lk(mu_);
  return raws_;
}
std::vector<orbilune_core::session::SessCmd> FakeNode::cmds() const {
  std::lock_guard lk(mu_);
  return cmds_;
}
std::vector<orbilune_proto::InputBatch> FakeNode::inputs() const {
  std::lock_guard lk(mu_);
  return inputs_;
}

void FakeNode::set_caps(std::vector<std::string> caps) {
  std::string joined;
  // A comma goes before every name but the first, so {"a", "b"} is logged as "a,b" and an empty
  // list as nothing after the space.
  for (const auto& c : caps) joined += (joined.empty() ? "" : ",") + c;
  t_->add(fmt::format("node.set_caps {}", joined));
}
void FakeNode::send_input(orbilune_proto::InputBatch batch) {
  // Logged first because the batch is moved into inputs_ below and its count would be lost. The
  // other senders keep the same order.
  t_->add(fmt::format("node.send_input {} events", batch.events.size()));
  std::lock_guard lk(mu_);
  inputs_.push_back(std::move(batch));
}
void FakeNode::send_raw(uint8_t channel, std::vector<uint8_t> bytes) {
  t_->add(fmt::format("node.send_raw ch={} len={}", channel, bytes.size()));
  std::lock_guard lk(mu_);
  raws_.push_back(Raw{channel, std::move(bytes)});
}
bool FakeNode::send_cmd(orbilune_core::session::SessCmd cmd) {
  using namespace orbilune_core::session;
  if (auto* c = std::get_if<SessConfirm>(&cmd.as_variant()))
    t_->add(fmt::format("node.send_cmd Confirm accept={} trust={}", b(c->accept), b(c->trust)));
  else if (auto* s = std::get_if<SessStop>(&cmd.as_variant()))
    t_->add(fmt::format("node.send_cmd Stop {}", s->reason));
  else
    t_->add("node.send_cmd Forget");
  // The command is kept even when the result is set to false, so a test can see what was tried and
  // refused.
  std::lock_guard lk(mu_);
  cmds_.push_back(std::move(cmd));
  return send_cmd_result_;
}
std::vector<orbilune_core::types::TrustedPeer> FakeNode::trusted_peers() {
  t_->add("node.trusted_peers");
  std::lock_guard lk(mu_);
  return trusted_;
}
void FakeNode::set_discoverable(bool on) { t_->add(fmt::format("node.set_discoverable {}", b(on))); }
void FakeNode::dial(std::string host, uint16_t port) { t_->add(fmt::format("node.dial {} {}", host, port)); }
void FakeNode::dial_peer(std::string peer_id) { t_->add(fmt::format("node.dial_peer {}", peer_id)); }
void FakeNode::stop(std::string reason) { t_->add(fmt::format("node.stop {}", reason)); }
// Logs the limit and reports a free slot at once; it never waits.
bool FakeNode::wait_slot_free(std::chrono::milliseconds limit) {
  t_->add(fmt::format("node.wait_slot_free {}ms", limit.count()));
  return true;
}
void FakeNode::forget(std::string peer_id) {
  t_->add(fmt::format("node.forget {}", peer_id));
  std::lock_guard lk(mu_);
  // Removes every entry with this id, so later trusted_peers() calls no longer return it. An
  // unknown id leaves the list alone.
  std::erase_if(trusted_, [&](const auto& p) { return p.id == peer_id; });
}
std::optional<asio::ip::address> FakeNode::peer_ip() {
  t_->add("node.peer_ip");
  std::lock_guard lk(mu_);
  return peer_ip_;
}
std::vector<std::string> FakeNode::peer_caps() {
  t_->add("node.peer_caps");
  std::lock_guard lk(mu_);
  return peer_caps_;
}

// ---- FakeAudio / FakeScreen / FakeVideoChannel ----

void FakeAudio::send(AudioCmd cmd) {
  if (auto* c = std::get_if<AudioCmd::Config>(&cmd.v))
    t_->add(fmt::format("audio.Config {} {} {}", c->codec, c->sample_rate, c->channels));
  else if (auto* p = std::get_if<AudioCmd::Packet>(&cmd.v))
    t_->add(fmt::format("audio.Packet pts={} len={}", p->pts_us, p->data.size()));
  else
    t_->add("audio.Stop");
  std::lock_guard lk(mu_);
  cmds_.push_back(std::move(cmd));
}

std::vector<AudioCmd> FakeAudio::cmds() const {
  std::lock_guard lk(mu_);
  return cmds_;
}

// Commands are turned into lines but not stored, so the transcript is where a test reads them.
void FakeScreen::send(ScreenCmd cmd) {
  if (auto* l = std::get_if<ScreenCmd::SessionLive>(&cmd.v))
    t_->add(fmt::format("screen.SessionLive {} {}", l->phone_model, l->addr ? l->addr->to_string() : "none"));
  else if (std::holds_alternative<ScreenCmd::SessionEnded>(cmd.v))
    t_->add("screen.SessionEnded");
  else if (auto* s = std::get_if<ScreenCmd::SetOff>(&cmd.v))
    t_->add(fmt::format("screen.SetOff {}", b(s->off)));
  else if (std::holds_alternative<ScreenCmd::Probe>(cmd.v))
    t_->add("screen.Probe");
  else if (auto* q = std::get_if<ScreenCmd::Quit>(&cmd.v)) {
    // Quit carries a reply channel, and answering it here lets a caller that waits on it go on.
    // The result of the send is ignored, as the waiting side may be gone.
    t_->add("screen.Quit");
    (void)q->reply.send(orbilune_base::Unit{});
  }
}

// Leaves two lines: quit(500ms) gives "screen.quit 500ms", then "screen.Quit" from send. The flag
// is raised before the command goes out. Since send replies on this same thread, the answer is
// there before recv_for starts and the timeout isn't used up.
void FakeScreen::quit(std::chrono::milliseconds timeout) {
  t_->add(fmt::format("screen.quit {}ms", timeout.count()));
  {
    std::lock_guard lk(mu_);
    stop_flag_ = true;
  }
  auto [reply, answer] = orbilune_core::oneshot<orbilune_base::Unit>();
  send(ScreenCmd::Quit{std::move(reply)});
  (void)answer.recv_for(timeout);
}

bool FakeScreen::stop_flag() const {
  std::lock_guard lk(mu_);
  return stop_flag_;
}

bool FakeVideoChannel::send(std::vector<uint8_t> message) {
  // Logged before ok_ is checked, so a refused message shows in the transcript but not in
  // messages().
  t_->add(fmt::format("video.send len={}", message.size()));
  std::lock_guard lk(mu_);
  if (!ok_) return false;
  messages_.push_back(std::move(message));
  return true;
}
void FakeVideoChannel::set_ok(bool ok) {
  std::lock_guard lk(mu_);
  ok_ = ok;
}
std::vector<std::vector<uint8_t>> FakeVideoChannel::messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}

// ---- FakeEnv / FakeClock ----

void FakeEnv::set(std::string name, std::string value) {
  std::lock_guard lk(mu_);
  vars_[std::move(name)] = std::move(value);
}
void FakeEnv::unset(std::string_view name) {
  std::lock_guard lk(mu_);
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
}
// A variable set to an empty text returns that text; only one that is unset or was never set gives
// nullopt.
std::optional<std::string> FakeEnv::get(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

// Moves both clocks together under one lock. Time stands still between calls, so a test decides
// exactly when a timeout passes.
void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  now_ms_ += static_cast<uint64_t>(d.count());
  mono_ += d;
}
// Changes the wall clock alone, as when a user resets the system time; monotonic_now() doesn't
// move.
void FakeClock::set_now_ms(uint64_t ms) {
  std::lock_guard lk(mu_);
  now_ms_ = ms;
}
uint64_t FakeClock::now_ms() {
  std::lock_guard lk(mu_);
  return now_ms_;
}
std::chrono::steady_clock::time_point FakeClock::monotonic_now() {
  std::lock_guard lk(mu_);
  return mono_;
}

// ---- Rig ----

namespace {
std::filesystem::path fresh_temp_dir() {
  std::random_device rd;
  for (;;) {
    auto p = std::filesystem::temp_directory_path() / fmt::format("orbilune-app-{:016x}", (uint64_t(rd()) << 32) | rd());
    std::error_code ec;
    // True only when this call made the directory. A name already taken gives false and the loop
    // draws another, so two rigs never share one.
    if (std::filesystem::create_directory(p, ec)) return p;
  }
}
}  // namespace

// Builds the fakes, then the status, then Shared. Members are initialised in the order the class
// declares them, so transcript has to be declared ahead of those built from it. Without with_node
// the node is null, and the status keeps its default peer id and port.
Rig::Rig(RigOptions opts)
    : transcript(std::make_shared<Transcript>()),
      shell(transcript),
      node(opts.with_node ? std::make_shared<FakeNode>(transcript, "abcdefgh2345", opts.node_port) : nullptr),
      audio(std::make_shared<FakeAudio>(transcript)),
      screen(std::make_shared<FakeScreen>(transcript)),
      env(std::make_shared<FakeEnv>()),
      clock(std::make_shared<FakeClock>()) {
  if (opts.data_dir.empty()) {
    data_dir = fresh_temp_dir();
    own_dir_ = true;
  } else {
    data_dir = opts.data_dir;
  }
  AppStatus status;
  status.computerName = opts.computer_name;
  status.lanIp = opts.lan_ip;
  // Read before opts.settings is moved into init below; after the move the value couldn't be
  // relied on.
  status.discoverable = opts.settings.discoverable;
  if (node) {
    status.peerId = node->peer_id();
    status.listenPort = node->port();
  }
  SharedInit init;
  init.data_dir = data_dir;
  init.settings = std::move(opts.settings);
  init.status = std::move(status);
  init.node = node;
  shell.install(init);
  init.audio_tx = audio;
  init.screen_worker = screen;
  init.env = env;
  init.clock = clock;
  init.os = opts.os;
  shared = std::make_unique<Shared>(std::move(init));
}

Rig::~Rig() {
  // Shared goes first, so whatever it does while being destroyed still finds its data directory.
  // Only a directory made by the rig is then removed, and the error code keeps a failed removal
  // from throwing out of the destructor.
  shared.reset();
  if (own_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
  }
}

}  // namespace orbilune::testing
