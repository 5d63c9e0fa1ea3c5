// orbilune-node: the peer node without the desktop application. Events go to
// stdout as JSON lines, commands come from stdin one per line, the log goes
// to stderr.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "event_json.hpp"
#include "orbilune_base/log.hpp"
#include "orbilune_core/address.hpp"
#include "orbilune_core/node.hpp"
#include "orbilune_core/shared.hpp"
#include "orbilune_core/types.hpp"
#include "orbilune_proto/framing.hpp"
#include "orbilune_proto/input.hpp"
#include "orbilune_tools/support.hpp"

namespace {

using orbilune_tools::Json;
using orbilune_tools::print_line;
namespace types = orbilune_core::types;
namespace session = orbilune_core::session;

// Printed to stdout for --help and to stderr after a bad option. Keep it in step with
// parse_options and run_command.
constexpr const char* kUsage =
    "usage: orbilune-node --data-dir DIR [--name NAME] [--model MODEL] [--os OS]\n"
    "                     [--listen HOST:PORT] [--no-mdns] [--discoverable]\n"
    "                     [--heartbeat-ms N] [--reconnect-ms N] [--pair-timeout-ms N]\n"
    "                     [--handshake-timeout-ms N]\n"
    "commands on stdin: accept [trust|notrust] | decline | dial HOST PORT | dial-peer ID |\n"
    "  stop [REASON] | forget ID | discoverable on|off | control HEX | input JSON | peers | quit\n";

struct Options {
  orbilune_core::LocalDevice device;
  orbilune_core::NodeConfig config;
};

// Exits with 2, so a caller can tell a wrong command line from a node that failed to start, which
// gives 1.
[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "orbilune-node: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

std::string default_name() {
  // Zero-filled and passed one byte short, so the name is terminated even when gethostname cuts it
  // off.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
  return "Orbilune node";
}

Options parse_options(int argc, char** argv) {
  Options o;
  o.device.name = default_name();
  o.device.model = "headless";
  o.device.os = "mac";
  bool have_dir = false;
  // Takes the loop's index by reference and moves it on to the value: for "--reconnect-ms 500"
  // with i at the flag, i ends at 500 and the loop goes on after it.
  auto ms = [&](int& i, const std::string& flag) {
    if (i + 1 >= argc) usage_error(flag + " needs a value");
    auto v = orbilune_tools::parse_u64(argv[++i]);
    if (!v) usage_error(flag + " needs a number of milliseconds");
    return std::chrono::milliseconds(*v);
  };
  auto text = [&](int& i, const std::string& flag) -> std::string {
    if (i + 1 >= argc) usage_error(flag + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir") {
      o.device.data_dir = text(i, a);
      have_dir = true;
    } else if (a == "--name") {
      o.device.name = text(i, a);
    } else if (a == "--model") {
      o.device.model = text(i, a);
    } else if (a == "--os") {
      o.device.os = text(i, a);
    } else if (a == "--listen") {
      o.config.listen = text(i, a);
    } else if (a == "--no-mdns") {
      o.config.mdns = false;
    } else if (a == "--discoverable") {
      o.device.discoverable = true;
    } else if (a == "--heartbeat-ms") {
      o.config.heartbeat = ms(i, a);
      if (o.config.heartbeat.count() == 0) usage_error("--heartbeat-ms must not be 0");
    } else if (a == "--reconnect-ms") {
      o.config.reconnect_window = ms(i, a);
    } else if (a == "--pair-timeout-ms") {
      o.config.pair_timeout = ms(i, a);
    } else if (a == "--handshake-timeout-ms") {
      o.config.handshake_timeout = ms(i, a);
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      usage_error("unknown option " + a);
    }
  }
  // Checked after the loop, so the directory may stand anywhere among the options, and --help
  // works without it.
  if (!have_dir) usage_error("--data-dir is required");
  return o;
}

void reply_error(const std::string& text) {
  Json j;
  j["reply"] = "error";
  j["error"] = text;
  print_line(j);
}

// `taken` passes on what send_cmd returned, so the caller learns whether the node accepted the
// command.
void reply_taken(const char* cmd, bool taken) {
  Json j;
  j["reply"] = cmd;
  j["taken"] = taken;
  print_line(j);
}

// Remembers the end of a session so that `quit` can let a final Stop leave.
class EndWatch {
 public:
  // Called on the printer thread for each event. An Error counts as an end too, so a session that
  // fails also releases the waiting quit.
  void saw(const types::Event& ev) {
    if (std::holds_alternative<types::Ended>(ev) || std::holds_alternative<types::Error>(ev)) {
      std::lock_guard lock(mu_);
      ++ends_;
      cv_.notify_all();
    }
  }
  uint64_t ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }
  // The caller reads ends() before asking for the stop and passes it here. With 2 ends seen, only
  // a third releases the wait, and one that came before this call counts at once. The limit bounds
  // the wait when no end comes.
  void wait_beyond(uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return ends_ > seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // A count rather than a flag, so that an earlier session's end is not mistaken for the one
  // awaited; guarded by mu_.
  uint64_t ends_ = 0;
};

// One stdin command; false when the tool should quit.
bool run_command(orbilune_core::Node& node, const std::string& line, EndWatch& ends) {
  auto [cmd, rest] = orbilune_tools::split_command(line);
  if (cmd.empty()) return true;
  if (cmd == "accept") {
    // A bare "accept" trusts the phone; only "notrust" turns that off.
    bool trust = true;
    if (rest == "notrust") {
      trust = false;
    } else if (!rest.empty() && rest != "trust") {
      reply_error("accept takes trust or notrust");
      return true;
    }
    reply_taken("accept", node.send_cmd(session::SessCmd{session::SessCmd::Confirm{true, trust}}));
  } else if (cmd == "decline") {
    reply_taken("decline", node.send_cmd(session::SessCmd{session::SessCmd::Confirm{false, false}}));
  } else if (cmd == "dial") {
    auto [host, port_text] = orbilune_tools::split_command(rest);
    auto port = orbilune_tools::parse_u64(port_text);
    // Checked before the cast to 16 bits, where 65537 would turn into port 1.
    if (host.empty() || !port || *port > 65535) {
      reply_error("dial takes HOST PORT");
      return true;
    }
    node.dial(host, static_cast<uint16_t>(*port));
  } else if (cmd == "dial-peer") {
    if (rest.empty()) {
      reply_error("dial-peer takes a peer id");
      return true;
    }
    node.dial_peer(rest);
  } else if (cmd == "stop") {
    node.stop(rest.empty() ? std::string("user") : rest);
  } else if (cmd == "forget") {
    if (rest.empty()) {
      reply_error("forget takes a peer id");
      return true;
    }
    node.forget(rest);
  } else if (cmd == "discoverable") {
    if (rest != "on" && rest != "off") {
      reply_error("discoverable takes on or off");
      return true;
    }
    node.set_discoverable(rest == "on");
  } else if (cmd == "control") {
    auto bytes = orbilune_tools::from_hex(rest);
    if (!bytes) {
      reply_error("control takes the hex of a CBOR message");
      return true;
    }
    node.send_raw(orbilune_proto::kChannelControl, std::move(*bytes));
  } else if (cmd == "input") {
    // Parsed without exceptions, so malformed input gets an error reply and the tool keeps
    // running. JSON that parses but is no valid batch is refused in the next step.
    auto parsed = nlohmann::json::parse(rest, nullptr, false);
    if (parsed.is_discarded()) {
      reply_error("input takes a JSON batch");
      return true;
    }
    auto batch = orbilune_proto::input_batch_from_json(parsed);
    if (!batch) {
      reply_error("input: " + batch.error());
      return true;
    }
    node.send_input(std::move(*batch));
  } else if (cmd == "peers") {
    Json j;
    j["reply"] = "peers";
    j["peers"] = orbilune_node_tool::trusted_peers_json(node.trusted_peers());
    print_line(j);
  } else if (cmd == "quit") {
    // Let a live phone hear why it goes, as the application does when it quits.
    uint64_t before = ends.ends();
    // The count is read before the Stop goes out, or an Ended arriving in between would be missed.
    // When the command is not taken there is no wait at all; otherwise the two waits last 4 s at
    // the longest.
    if (node.send_cmd(session::SessCmd{session::SessCmd::Stop{"quit"}})) {
      ends.wait_beyond(before, std::chrono::milliseconds(2000));
      // The teardown, which writes the final Stop, runs after the Ended and
      // ends with the slot let go of; dropping the node earlier cuts it off.
      (void)node.wait_slot_free(std::chrono::milliseconds(2000));
    }
    return false;
  } else {
    reply_error("unknown command " + cmd);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  orbilune_log::init_from_env();
  Options opt = parse_options(argc, argv);
  auto& log = orbilune_log::get("orbilune_node");

  auto started = orbilune_core::Node::start_full(opt.device, opt.config, nullptr);
  if (!started) {
    std::string why = fmt::format("{}", started.error());
    log.error(fmt::format("could not start the Orbilune node: {}", why));
    Json j;
    j["event"] = "StartFailed";
    j["error"] = why;
    print_line(j);
    // The failure is printed as an event as well as logged, so a program reading stdout does not
    // wait for a Started line.
    return 1;
  }
  auto node = std::move(started->first);
  auto events = std::move(started->second);

  const std::string peer_id = node.peer_id();
  const uint16_t port = node.port();
  {
    Json j;
    j["event"] = "Started";
    j["peer_id"] = peer_id;
    j["port"] = port;
    // Holds the local IPv4 address, the port really bound and the peer id, so a phone can be
    // pointed at this node from the first line of output.
    j["pair_link"] = orbilune_tools::pair_link(orbilune_core::local_ipv4(), port, peer_id);
    print_line(j);
  }

  EndWatch ends;
  std::atomic<bool> printer_done{false};
  // Prints the events until the channel closes. Each is printed before EndWatch sees it, so the
  // Ended line is out before a waiting quit moves on.
  std::thread printer([&events, &ends, &printer_done] {
    orbilune_tools::name_thread("node-events");
    while (auto ev = events.recv()) {
      print_line(orbilune_node_tool::event_json(*ev));
      ends.saw(*ev);
    }
    printer_done = true;
  });

  // Commands are run on this thread; stdin's end counts as quit.
  std::string line;
  while (std::getline(std::cin, line)) {
    // Accepts lines ending in CR LF; the stray CR would otherwise stick to the last argument.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!run_command(node, line, ends)) break;
  }
  {
    // Moves the node into a scope of its own so that it is destroyed here. Left in `node` it would
    // live until main returns, and the printer would go on waiting for events.
    auto gone = std::move(node);
  }
  // The channel closes once the node's cancelled tasks let go of it; do not
  // hang on a task that holds on.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!printer_done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!printer_done) {
    log.warn("event channel still open at exit");
    std::fflush(stdout);
    // Ends without running destructors: destroying a thread that is still joinable would call
    // std::terminate. _Exit need not flush the streams either, hence the fflush before it.
    std::_Exit(0);
  }
  // The printer has left its loop by now, so the join returns promptly.
  printer.join();
  return 0;
}
