/*
 * Turns what the application asks of its surroundings into JSON lines, and input lines into
 * command calls. run_line parses a line and passes it to invoke_command with the shared state; the
 * printing ports given to that state then report the calls made on them. The node port also
 * forwards each call to a real node, and the audio port does so when it has a second receiver,
 * while the screen and video ports only print. They all write to a Sink, which may be reached from
 * several threads, so the stdout one locks around each line.
 */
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
    // The replace handler puts a substitute character for invalid UTF-8, where the default would
    // throw. Line breaks inside strings are escaped, so one value stays one line.
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\n');
    // The text is built before the lock is taken; the write and flush happen under it, so lines
    // from different threads do not mix.
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A piped stdout is buffered in blocks, so without this the reader could wait for a line
    // already written.
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Sink> stdout_sink() {
  static std::shared_ptr<Sink> sink = std::make_shared<StdoutSink>();
  return sink;
}

namespace {

class PrintingLog final : public testing::CallLog {
 public:
  explicit PrintingLog(std::shared_ptr<Sink> out) : out_(std::move(out)) {}
  // json is called only here, so the arguments are turned into JSON when the line is printed.
  void call(std::string, const std::function<Json()>& json) override { out_->line(json()); }

 private:
  std::shared_ptr<Sink> out_;
};

}  // namespace

testing::ShellFakes printing_shell(std::shared_ptr<Sink> out, std::optional<std::filesystem::path> home) {
  testing::ShellFakes shell(std::make_shared<PrintingLog>(std::move(out)), false);
  shell.system->set_desktop(home ? std::optional(*home / "Desktop") : std::nullopt);
  shell.system->set_ipv4(std::nullopt);
  return shell;
}

namespace {

// Json keeps insertion order, so "node" comes first in the line and the arguments follow in the
// order given.
Json node_line(std::string_view name, Json args = Json::object()) {
  Json j;
  j["node"] = name;
  for (auto& [k, v] : args.items()) j[k] = v;
  return j;
}

}  // namespace

void PrintingNode::set_caps(std::vector<std::string> caps) {
  // Printed before the move below empties caps; the other forwarding methods keep the same order.
  out_->line(node_line("set_caps", Json{{"caps", caps}}));
  inner_->set_caps(std::move(caps));
}

void PrintingNode::send_input(orbilune_proto::InputBatch batch) {
  out_->line(node_line("send_input", Json{{"batch", orbilune_proto::fmt_input_batch(batch)}}));
  inner_->send_input(std::move(batch));
}

void PrintingNode::send_raw(uint8_t channel, std::vector<uint8_t> bytes) {
  Json args{{"channel", channel}, {"len", bytes.size()}};
  // Only channel 0 is decoded as control messages; the others show just their length. Bytes that
  // do not decode lose the "msg" field but are still passed on.
  if (channel == 0) {
    if (auto msg = orbilune_proto::decode_control_msg(bytes)) args["msg"] = orbilune_proto::to_log_string(*msg);
  }
  out_->line(node_line("send_raw", std::move(args)));
  inner_->send_raw(channel, std::move(bytes));
}

// Unlike the other node calls, this one prints after forwarding, because the line includes whether
// the command was taken. The arguments are collected first, as cmd is moved into the inner call.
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
          // Takes whatever is neither Confirm nor Stop, so a new kind of command needs a branch of
          // its own above.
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
  // Printed before the wait, so the line marks its start; the result is returned but not printed.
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
          // Only the size of the packet is shown, not its bytes.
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

// There is no worker behind this port, so it returns at once and the timeout is only printed.
void PrintingScreen::quit(std::chrono::milliseconds timeout) {
  out_->line(Json{{"screen", {{"quit", {{"timeout_ms", timeout.count()}}}}}});
}

// Bytes 0 to 7 hold the time stamp, highest byte first, so an ending of 01 F4 after zeros reads as
// 500. Byte 8 is 1 for a key frame. A message shorter than the header is refused without a line;
// one of just the header prints len 0.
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
  // The order matters: parsing with exceptions off yields a discarded value for bad text, and the
  // key may be looked up only once the value is known to be an object.
  if (in.is_discarded() || !in.is_object() || !in.contains("cmd") || !in["cmd"].is_string())
    return Json{{"error", "host: each line is {\"cmd\":\"<name>\",\"args\":{...}}"}};
  const std::string name = in["cmd"].get<std::string>();
  nlohmann::json args = in.contains("args") ? in["args"] : nlohmann::json::object();
  CommandCall call{name, Payload{std::move(args)},
                   [out](const nlohmann::json& id) -> orbilune_base::Expected<std::shared_ptr<VideoChannel>, std::string> {
                     // Text and non-negative whole numbers are accepted as ids: 7 passes, while -7
                     // and 1.5 come back as an error text.
                     if (!id.is_string() && !id.is_number_unsigned())
                       return orbilune_base::unexpected(invalid_type_text(id, "a channel id"));
                     return std::shared_ptr<VideoChannel>(std::make_shared<PrintingVideoChannel>(out, Json(id)));
                   }};
  CommandReply reply = invoke_command(shared, std::move(call));
  if (reply.error) return Json{{"error", reply.text}};
  // A successful reply's text must be valid JSON; it is parsed so that it nests as a value and not
  // as a quoted string.
  return Json{{"reply", Json::parse(reply.text)}};
}

}  // namespace orbilune::host
