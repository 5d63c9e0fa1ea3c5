#include <orbilune/app/testing/fakes.hpp>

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

size_t Transcript::count(std::string_view prefix) const { return lines_with(prefix).size(); }

void Transcript::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

// ---- FakeShell ----

void FakeShell::set_visible(std::string label, bool visible) {
  std::lock_guard lk(mu_);
  visible_[std::move(label)] = visible;
}
void FakeShell::set_emit_ok(bool ok) {
  std::lock_guard lk(mu_);
  emit_ok_ = ok;
}
void FakeShell::set_desktop(std::optional<std::filesystem::path> desktop) {
  std::lock_guard lk(mu_);
  desktop_ = std::move(desktop);
}
void FakeShell::set_ipv4(std::string ip) {
  std::lock_guard lk(mu_);
  ipv4_ = std::move(ip);
}

std::vector<FakeShell::Emit> FakeShell::emits() const {
  std::lock_guard lk(mu_);
  return emits_;
}

std::vector<std::string> FakeShell::payloads(std::string_view event) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& e : emits_)
    if (e.event == event) out.push_back(e.payload);
  return out;
}

std::optional<std::string> FakeShell::last_payload(std::string_view event) const {
  auto all = payloads(event);
  if (all.empty()) return std::nullopt;
  return all.back();
}

bool FakeShell::window_is_visible(std::string_view label) {
  t_->add(fmt::format("shell.window_is_visible {}", label));
  std::lock_guard lk(mu_);
  auto it = visible_.find(label);
  return it != visible_.end() && it->second;
}
void FakeShell::post_show_popover() { t_->add("shell.post_show_popover"); }
void FakeShell::hide_popover() { t_->add("shell.hide_popover"); }
void FakeShell::post_open_mirror_window(bool focus) {
  t_->add(fmt::format("shell.post_open_mirror_window focus={}", b(focus)));
}
void FakeShell::post_close_mirror_window() { t_->add("shell.post_close_mirror_window"); }
void FakeShell::hide_window(std::string_view label) { t_->add(fmt::format("shell.hide_window {}", label)); }
void FakeShell::close_window(std::string_view label) { t_->add(fmt::format("shell.close_window {}", label)); }
void FakeShell::set_mirror_on_top(bool on) { t_->add(fmt::format("shell.set_mirror_on_top {}", b(on))); }
void FakeShell::apply_theme() { t_->add("shell.apply_theme"); }
void FakeShell::open_setup_window(std::optional<uint32_t> step) {
  t_->add(fmt::format("shell.open_setup_window {}", step ? std::to_string(*step) : "none"));
}
void FakeShell::open_settings_window(std::optional<std::string> tab) {
  t_->add(fmt::format("shell.open_settings_window {}", tab ? *tab : "none"));
}
void FakeShell::resize_popover(double height) { t_->add(fmt::format("shell.resize_popover {}", height)); }

bool FakeShell::emit_all(std::string_view event, const std::string& json_payload) {
  t_->add(fmt::format("shell.emit {}", event));
  std::lock_guard lk(mu_);
  emits_.push_back(Emit{"", std::string(event), json_payload});
  return emit_ok_;
}

bool FakeShell::emit_to(std::string_view label, std::string_view event, const std::string& json_payload) {
  t_->add(fmt::format("shell.emit_to {} {}", label, event));
  std::lock_guard lk(mu_);
  emits_.push_back(Emit{std::string(label), std::string(event), json_payload});
  return emit_ok_;
}

void FakeShell::update_tray(std::string_view menu, bool dark) {
  t_->add(fmt::format("shell.update_tray {} dark={}", menu, b(dark)));
}
void FakeShell::withdraw_notification(std::string_view title) {
  std::lock_guard lk(mu_);
  withdrawn_.emplace_back(title);
}
std::vector<std::string> FakeShell::withdrawn() const {
  std::lock_guard lk(mu_);
  return withdrawn_;
}
void FakeShell::notify(std::string_view title, std::string_view body) {
  t_->add(fmt::format("shell.notify {} | {}", title, body));
}
void FakeShell::set_launch_at_login(bool on) { t_->add(fmt::format("shell.set_launch_at_login {}", b(on))); }
void FakeShell::exit(int code) { t_->add(fmt::format("shell.exit {}", code)); }
std::optional<std::filesystem::path> FakeShell::desktop_dir() {
  t_->add("shell.desktop_dir");
  std::lock_guard lk(mu_);
  return desktop_;
}
void FakeShell::copy_png_to_clipboard(std::span<const std::uint8_t> png) {
  t_->add(fmt::format("shell.copy_png_to_clipboard {} bytes", png.size()));
  std::lock_guard lk(mu_);
  clipboard_.assign(reinterpret_cast<const char*>(png.data()), png.size());
}
std::string FakeShell::clipboard() const {
  std::lock_guard lk(mu_);
  return clipboard_;
}
std::string FakeShell::local_ipv4() {
  t_->add("shell.local_ipv4");
  std::lock_guard lk(mu_);
  return ipv4_;
}
void FakeShell::set_demo_scene(std::string_view scene) { t_->add(fmt::format("shell.set_demo_scene {}", scene)); }
void FakeShell::spawn_demo_live_after_accept() { t_->add("shell.spawn_demo_live_after_accept"); }
void FakeShell::spawn_demo_live_after_connect() { t_->add("shell.spawn_demo_live_after_connect"); }

void FakeShell::install(const std::shared_ptr<FakeShell>& shell, SharedInit& init) {
  init.windows = shell;
  init.pages = shell;
  init.tray = shell;
  init.notifications = shell;
  init.system = shell;
  init.program = shell;
  init.demo = shell;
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
  for (const auto& c : caps) joined += (joined.empty() ? "" : ",") + c;
  t_->add(fmt::format("node.set_caps {}", joined));
}
void FakeNode::send_input(orbilune_proto::InputBatch batch) {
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
bool FakeNode::wait_slot_free(std::chrono::milliseconds limit) {
  t_->add(fmt::format("node.wait_slot_free {}ms", limit.count()));
  return true;
}
void FakeNode::forget(std::string peer_id) {
  t_->add(fmt::format("node.forget {}", peer_id));
  std::lock_guard lk(mu_);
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
    t_->add("screen.Quit");
    (void)q->reply.send(orbilune_base::Unit{});
  }
}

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
std::optional<std::string> FakeEnv::get(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  now_ms_ += static_cast<uint64_t>(d.count());
  mono_ += d;
}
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
    if (std::filesystem::create_directory(p, ec)) return p;
  }
}
}  // namespace

Rig::Rig(RigOptions opts)
    : transcript(std::make_shared<Transcript>()),
      shell(std::make_shared<FakeShell>(transcript)),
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
  FakeShell::install(shell, init);
  init.audio_tx = audio;
  init.screen_worker = screen;
  init.env = env;
  init.clock = clock;
  init.os = opts.os;
  shared = std::make_unique<Shared>(std::move(init));
}

Rig::~Rig() {
  shared.reset();
  if (own_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
  }
}

}  // namespace orbilune::testing
