#include "host.hpp"

#include <orbilune/app/snapshot.hpp>
#include <orbilune/commands/host.hpp>
#include <orbilune/commands/invoke.hpp>
#include <orbilune/app/video.hpp>
#include <orbilune_proto/control.hpp>

#include <cstdio>
#include <mutex>

namespace orbilune::host {

namespace {

class StdoutSink final : public Sink {
 public:
  void line(const Json& j) override {
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\n');
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

// A payload that is JSON text goes out as JSON; anything else as its text.
Json payload_value(const std::string& text) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return Json(text);
  return v;
}

}  // namespace

std::shared_ptr<Sink> stdout_sink() {
  static std::shared_ptr<Sink> sink = std::make_shared<StdoutSink>();
  return sink;
}

PrintingShell::PrintingShell(std::shared_ptr<Sink> out, std::optional<std::filesystem::path> home)
    : out_(std::move(out)), home_(std::move(home)) {}

void PrintingShell::attach(Shared* shared) { shared_ = shared; }

void PrintingShell::op(std::string_view name, Json args) {
  Json j;
  j["shell"] = name;
  for (auto& [k, v] : args.items()) j[k] = v;
  out_->line(j);
}

void PrintingShell::set_visible(std::string_view label, bool visible) {
  std::lock_guard lock(mu_);
  windows_[std::string(label)] = visible;
}

void PrintingShell::destroy(std::string_view label) {
  bool existed = false;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it != windows_.end()) {
      windows_.erase(it);
      existed = true;
    }
  }
  // The mirror window's destroy handler: the page's channel goes with it.
  if (existed && label == "mirror" && shared_) {
    shared_->video_channel.set(nullptr);
    save_settings(*shared_);
  }
}

bool PrintingShell::window_is_visible(std::string_view label) {
  bool visible = false;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    visible = it != windows_.end() && it->second;
  }
  op("window_is_visible", Json{{"label", label}, {"visible", visible}});
  return visible;
}

void PrintingShell::post_show_popover() {
  op("post_show_popover");
  set_visible("popover", true);
}

void PrintingShell::hide_popover() {
  op("hide_popover");
  hide_popover_quietly();
}

void PrintingShell::hide_popover_quietly() {
  bool was_visible = false;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find("popover");
    if (it != windows_.end() && it->second) {
      it->second = false;
      was_visible = true;
    }
  }
  if (was_visible && shared_) shared_->popover_hidden_at.set(shared_->clock->monotonic_now());
}

void PrintingShell::post_open_mirror_window(bool focus) {
  op("post_open_mirror_window", Json{{"focus", focus}});
  set_visible("mirror", true);
}

void PrintingShell::post_close_mirror_window() {
  op("post_close_mirror_window");
  destroy("mirror");
}

void PrintingShell::hide_window(std::string_view label) {
  op("hide_window", Json{{"label", label}});
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it != windows_.end()) it->second = false;
}

void PrintingShell::close_window(std::string_view label) {
  op("close_window", Json{{"label", label}});
  destroy(label);
}

void PrintingShell::set_mirror_on_top(bool on) { op("set_mirror_on_top", Json{{"on", on}}); }

void PrintingShell::apply_theme() {
  Json args = Json::object();
  if (shared_) args["appearance"] = settings_snapshot(*shared_).appearance;
  op("apply_theme", std::move(args));
}

void PrintingShell::open_setup_window(std::optional<uint32_t> step) {
  hide_popover_quietly();
  op("open_setup_window", Json{{"step", step ? Json(*step) : Json(nullptr)}});
  set_visible("setup", true);
}

void PrintingShell::open_settings_window(std::optional<std::string> tab) {
  hide_popover_quietly();
  op("open_settings_window", Json{{"tab", tab ? Json(*tab) : Json(nullptr)}});
  set_visible("settings", true);
}

void PrintingShell::resize_popover(double height) { op("resize_popover", Json{{"height", height}}); }

bool PrintingShell::emit_all(std::string_view event, const std::string& json_payload) {
  Json j;
  j["emit"] = event;
  j["payload"] = payload_value(json_payload);
  out_->line(j);
  return true;
}

bool PrintingShell::emit_to(std::string_view label, std::string_view event, const std::string& json_payload) {
  Json j;
  j["emit_to"] = label;
  j["event"] = event;
  j["payload"] = payload_value(json_payload);
  out_->line(j);
  return true;
}

void PrintingShell::update_tray(std::string_view menu, bool dark) { op("update_tray", Json{{"menu", menu}, {"dark", dark}}); }

void PrintingShell::notify(std::string_view title, std::string_view body) {
  op("notify", Json{{"title", title}, {"body", body}});
}

void PrintingShell::set_launch_at_login(bool on) { op("set_launch_at_login", Json{{"on", on}}); }

void PrintingShell::exit(int code) {
  op("exit", Json{{"code", code}});
  if (on_exit) on_exit(code);
}

std::optional<std::filesystem::path> PrintingShell::desktop_dir() {
  op("desktop_dir");
  if (!home_) return std::nullopt;
  return *home_ / "Desktop";
}

void PrintingShell::copy_png_to_clipboard(std::span<const std::uint8_t> png) {
  op("copy_png_to_clipboard", Json{{"bytes", png.size()}});
}

std::string PrintingShell::local_ipv4() {
  std::string ip = orbilune::local_ipv4();
  op("local_ipv4", Json{{"ip", ip}});
  return ip;
}

void PrintingShell::set_demo_scene(std::string_view scene) { op("set_demo_scene", Json{{"scene", scene}}); }
void PrintingShell::spawn_demo_live_after_accept() { op("spawn_demo_live_after_accept"); }
void PrintingShell::spawn_demo_live_after_connect() { op("spawn_demo_live_after_connect"); }

void PrintingShell::install(const std::shared_ptr<PrintingShell>& shell, SharedInit& init) {
  init.windows = shell;
  init.pages = shell;
  init.tray = shell;
  init.notifications = shell;
  init.system = shell;
  init.program = shell;
  init.demo = shell;
}

namespace {

Json node_line(std::string_view name, Json args = Json::object()) {
  Json j;
  j["node"] = name;
  for (auto& [k, v] : args.items()) j[k] = v;
  return j;
}

}  // namespace

void PrintingNode::set_caps(std::vector<std::string> caps) {
  out_->line(node_line("set_caps", Json{{"caps", caps}}));
  inner_->set_caps(std::move(caps));
}

void PrintingNode::send_input(orbilune_proto::InputBatch batch) {
  out_->line(node_line("send_input", Json{{"batch", orbilune_proto::fmt_input_batch(batch)}}));
  inner_->send_input(std::move(batch));
}

void PrintingNode::send_raw(uint8_t channel, std::vector<uint8_t> bytes) {
  Json args{{"channel", channel}, {"len", bytes.size()}};
  if (channel == 0) {
    if (auto msg = orbilune_proto::decode_control_msg(bytes)) args["msg"] = orbilune_proto::to_log_string(*msg);
  }
  out_->line(node_line("send_raw", std::move(args)));
  inner_->send_raw(channel, std::move(bytes));
}

bool PrintingNode::send_cmd(orbilune_core::session::SessCmd cmd) {
  Json args;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, orbilune_core::session::SessConfirm>) {
          args = Json{{"cmd", "Confirm"}, {"accept", c.accept}, {"trust", c.trust}};
        } else if constexpr (std::is_same_v<C, orbilune_core::session::SessStop>) {
          args = Json{{"cmd", "Stop"}, {"reason", c.reason}};
        } else {
          args = Json{{"cmd", "Forget"}};
        }
      },
      cmd.as_variant());
  const bool taken = inner_->send_cmd(std::move(cmd));
  args["taken"] = taken;
  out_->line(node_line("send_cmd", std::move(args)));
  return taken;
}

void PrintingNode::set_discoverable(bool on) {
  out_->line(node_line("set_discoverable", Json{{"on", on}}));
  inner_->set_discoverable(on);
}

void PrintingNode::dial(std::string host, uint16_t port) {
  out_->line(node_line("dial", Json{{"host", host}, {"port", port}}));
  inner_->dial(std::move(host), port);
}

void PrintingNode::dial_peer(std::string peer_id) {
  out_->line(node_line("dial_peer", Json{{"peer_id", peer_id}}));
  inner_->dial_peer(std::move(peer_id));
}

void PrintingNode::stop(std::string reason) {
  out_->line(node_line("stop", Json{{"reason", reason}}));
  inner_->stop(std::move(reason));
}

bool PrintingNode::wait_slot_free(std::chrono::milliseconds limit) {
  out_->line(node_line("wait_slot_free", Json{{"timeout_ms", limit.count()}}));
  return inner_->wait_slot_free(limit);
}

void PrintingNode::forget(std::string peer_id) {
  out_->line(node_line("forget", Json{{"peer_id", peer_id}}));
  inner_->forget(std::move(peer_id));
}

void PrintingAudio::send(AudioCmd cmd) {
  Json v;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, AudioCmd::Config>) {
          v = Json{{"Config", {{"codec", c.codec}, {"sample_rate", c.sample_rate}, {"channels", c.channels}}}};
        } else if constexpr (std::is_same_v<C, AudioCmd::Packet>) {
          v = Json{{"Packet", {{"pts_us", c.pts_us}, {"len", c.data.size()}}}};
        } else {
          v = "Stop";
        }
      },
      cmd.v);
  out_->line(Json{{"audio", v}});
  if (also_) also_->send(std::move(cmd));
}

void PrintingScreen::send(ScreenCmd cmd) {
  Json v;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ScreenCmd::SessionLive>) {
          v = Json{{"SessionLive", {{"model", c.phone_model}, {"addr", c.addr ? Json(c.addr->to_string()) : Json(nullptr)}}}};
        } else if constexpr (std::is_same_v<C, ScreenCmd::SessionEnded>) {
          v = "SessionEnded";
        } else if constexpr (std::is_same_v<C, ScreenCmd::SetOff>) {
          v = Json{{"SetOff", {{"off", c.off}}}};
        } else if constexpr (std::is_same_v<C, ScreenCmd::Probe>) {
          v = "Probe";
        } else {
          v = "Quit";
        }
      },
      cmd.v);
  out_->line(Json{{"screen", v}});
}

void PrintingScreen::quit(std::chrono::milliseconds timeout) {
  out_->line(Json{{"screen", {{"quit", {{"timeout_ms", timeout.count()}}}}}});
}

bool PrintingVideoChannel::send(std::vector<uint8_t> message) {
  if (message.size() < kVideoHeaderLen) return false;
  uint64_t pts = 0;
  for (int i = 0; i < 8; ++i) pts = (pts << 8) | message[static_cast<size_t>(i)];
  out_->line(Json{{"video",
                   {{"channel", id_}, {"pts_us", pts}, {"key", message[8] == 1}, {"len", message.size() - kVideoHeaderLen}}}});
  return true;
}

Json run_line(Shared& shared, std::string_view line, const std::shared_ptr<Sink>& out) {
  nlohmann::json in = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (in.is_discarded() || !in.is_object() || !in.contains("cmd") || !in["cmd"].is_string())
    return Json{{"error", "host: each line is {\"cmd\":\"<name>\",\"args\":{...}}"}};
  const std::string name = in["cmd"].get<std::string>();
  nlohmann::json args = in.contains("args") ? in["args"] : nlohmann::json::object();
  CommandCall call{name, Payload{std::move(args)},
                   [out](const nlohmann::json& id) -> orbilune_base::Expected<std::shared_ptr<VideoChannel>, std::string> {
                     if (!id.is_string() && !id.is_number_unsigned())
                       return orbilune_base::unexpected(invalid_type_text(id, "a channel id"));
                     return std::shared_ptr<VideoChannel>(std::make_shared<PrintingVideoChannel>(out, Json(id)));
                   }};
  CommandReply reply = invoke_command(shared, std::move(call));
  if (reply.error) return Json{{"error", reply.text}};
  return Json{{"reply", Json::parse(reply.text)}};
}

}  // namespace orbilune::host
