// orbilune-app-host: the application state and commands with a real node (or
// none), a shell that prints what it is asked to do, and the pages replaced
// by JSON lines on stdin. See README.md.
#include <orbilune/app/events.hpp>
#include <orbilune/app/worker_thread.hpp>
#include <orbilune/commands/connection_commands.hpp>
#include <orbilune/audio/audio.hpp>
#include <orbilune/app/node_host.hpp>
#include <orbilune/app/settings.hpp>
#include <orbilune/app/shared.hpp>
#include <orbilune/app/snapshot.hpp>
#include <orbilune/commands/host.hpp>
#include <orbilune_base/log.hpp>
#include <orbilune_core/node.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "host.hpp"

namespace {

using orbilune::host::Json;

constexpr const char* kUsage =
    "usage: orbilune-app-host --data-dir DIR [--no-node | --demo] [--name NAME] [--model MODEL] [--os OS]\n"
    "                         [--listen HOST:PORT] [--no-mdns] [--discoverable] [--home DIR] [--play-audio]\n"
    "                         [--heartbeat-ms N] [--reconnect-ms N] [--pair-timeout-ms N]\n"
    "                         [--handshake-timeout-ms N]\n"
    "stdin: one {\"cmd\":\"<command>\",\"args\":{...}} per line; stdout: one JSON line per call,\n"
    "  shell call, emit and worker command, then {\"reply\":...} or {\"error\":\"...\"}\n";

// Writes to stderr, so a reader of the JSON lines on stdout does not meet it, and ends with code
// 2. It never returns, so callers need no fallback value.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "orbilune-app-host: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

// The parsed command line. An empty name, os or home is looked up later from the system or the
// environment. config starts with the node's own defaults, and flags overwrite single fields.
struct Options {
  std::filesystem::path data_dir;
  bool node = true;
  bool demo = false;
  std::optional<std::string> name;
  std::string model = "headless";
  std::optional<std::string> os;
  bool force_discoverable = false;
  bool play_audio = false;
  std::optional<std::filesystem::path> home;
  orbilune_core::NodeConfig config;
};

std::chrono::milliseconds millis(const char* flag, const char* text) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value must go
  // first.
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // Refuses empty text, trailing characters as in "10ms", overflow and a leading sign. The sign
  // needs its own test because strtoull accepts "-1" and wraps it to a huge number.
  if (!*text || *end || errno || text[0] == '-' || text[0] == '+') usage(std::string(flag) + " needs a number of milliseconds");
  return std::chrono::milliseconds(v);
}

Options parse(int argc, char** argv) {
  Options o;
  bool have_dir = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and advances i, captured by reference, so the loop's own step then
    // goes past the value.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--data-dir") {
      o.data_dir = value();
      have_dir = true;
    } else if (a == "--no-node") {
      o.node = false;
    } else if (a == "--demo") {
      // Demo mode implies no node, so --demo is enough by itself.
      o.node = false;
      o.demo = true;
    } else if (a == "--name") {
      o.name = value();
    } else if (a == "--model") {
      o.model = value();
    } else if (a == "--os") {
      o.os = value();
    } else if (a == "--listen") {
      o.config.listen = value();
    } else if (a == "--no-mdns") {
      o.config.mdns = false;
    } else if (a == "--play-audio") {
      o.play_audio = true;
    } else if (a == "--discoverable") {
      o.force_discoverable = true;
    } else if (a == "--home") {
      o.home = value();
    } else if (a == "--heartbeat-ms") {
      o.config.heartbeat = millis("--heartbeat-ms", value());
      // Zero is refused for the heartbeat alone; the other three durations accept it.
      if (o.config.heartbeat.count() == 0) usage("--heartbeat-ms must not be 0");
    } else if (a == "--reconnect-ms") {
      o.config.reconnect_window = millis("--reconnect-ms", value());
    } else if (a == "--pair-timeout-ms") {
      o.config.pair_timeout = millis("--pair-timeout-ms", value());
    } else if (a == "--handshake-timeout-ms") {
      o.config.handshake_timeout = millis("--handshake-timeout-ms", value());
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      usage("unknown option " + a);
    }
  }
  if (!have_dir) usage("--data-dir is required");
  return o;
}

// --name wins, then the environment variable and the host name, each only when not empty, then a
// fixed word.
std::string computer_name(const Options& o) {
  if (o.name) return *o.name;
  if (const char* n = std::getenv("ORBILUNE_COMPUTER_NAME"); n && *n) return n;
  char host[256] = {};
  // One byte is held back because gethostname need not terminate a name it cuts short; the zeroed
  // array then still ends it.
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
  return "Computer";
}

}  // namespace

int main(int argc, char** argv) {
  orbilune_log::init_from_env();
  Options o = parse(argc, argv);
  auto out = orbilune::host::stdout_sink();

  std::error_code ec;
  std::filesystem::create_directories(o.data_dir, ec);
  orbilune::Settings settings = orbilune::load_settings(o.data_dir);
  // The environment overrides the loaded settings, and here even an empty value counts, unlike
  // HOME below.
  if (const char* t = std::getenv("ORBILUNE_THEME")) settings.appearance = t;
  if (const char* s = std::getenv("ORBILUNE_STYLE")) settings.style = s;

  const std::string name = computer_name(o);
  const std::string os = o.os ? *o.os : orbilune::dev_os();
  std::optional<std::filesystem::path> home = o.home;
  if (!home) {
    if (const char* h = std::getenv("HOME"); h && *h) home = std::filesystem::path(h);
  }

  // What this host starts, in start order; `end` stops them in reverse.
  std::shared_ptr<orbilune::NodeHost> core_node;
  std::optional<orbilune::SpawnedAudioWorker> audio;
  auto helpers = std::make_shared<orbilune::WorkerGroup>();
  orbilune::WorkerThread event_thread;

  std::shared_ptr<orbilune::NodePort> node;
  std::optional<orbilune_core::Receiver<orbilune_core::types::Event>> events;
  bool mdns_available = false;
  if (o.node) {
    orbilune_core::LocalDevice device{name, os, o.model, o.data_dir, settings.discoverable || o.force_discoverable};
    auto started = orbilune_core::Node::start_full(std::move(device), o.config, nullptr);
    if (started) {
      // Must be read before the next line moves the node away.
      mdns_available = started->first.has_discovery();
      core_node = std::make_shared<orbilune::NodeHost>(std::move(started->first));
      // The state gets the printing wrapper, while core_node is kept so that `end` can shut the
      // node down.
      node = std::make_shared<orbilune::host::PrintingNode>(out, core_node);
      events.emplace(std::move(started->second));
    } else {
      // The program carries on without a node: `node` stays null, so the id is empty, the port is
      // 0 and no event thread starts.
      orbilune_log::get("orbilune").error(fmt::format("could not start the Orbilune node: {}", started.error()));
    }
  }

  // As the program ends: every thread waited for, the node's store written.
  auto end = [&](int code) {
    // This lambda refers to main's locals, so it sees the audio worker although that is started
    // later. The references stay valid because main never returns: both the exit call and the end
    // of input finish in _Exit. The helpers and the event thread stop before the node, since the
    // state they work with holds it.
    helpers->shut_down();
    event_thread.stop();
    event_thread.join();
    orbilune::wait_for_settings_save();
    if (audio) audio->shut_down();
    if (core_node) core_node->shut_down();
    // _Exit does not flush stdio buffers, so this has to come first.
    std::fflush(stdout);
    std::_Exit(code);  // the shared state stays, as in the program
  };
  const auto shell = orbilune::host::printing_shell(out, home);
  // Called on the thread of the line being run (the main one).
  shell.program->on_exit = end;

  orbilune::SharedInit init;
  init.data_dir = o.data_dir;
  init.settings = settings;
  init.status.computerName = name;
  init.status.peerId = node ? node->peer_id() : "";
  init.status.listenPort = node ? node->port() : 0;
  init.status.lanIp = orbilune::local_ipv4();
  // The option reaches the status and the device but not init.settings, which keeps the loaded
  // choice.
  init.status.discoverable = settings.discoverable || o.force_discoverable;
  init.status.demo = o.demo;
  // Demo mode reports discovery as available although no node runs.
  init.status.mdnsAvailable = mdns_available || o.demo;
  init.node = node;
  shell.install(init);
  if (o.play_audio) audio = orbilune::spawn_audio_worker();
  // Without --play-audio the second argument is null and audio commands are only printed.
  init.audio_tx = std::make_shared<orbilune::host::PrintingAudio>(out, audio ? audio->tx : nullptr);
  init.screen_worker = std::make_shared<orbilune::host::PrintingScreen>(out);
  init.env = std::make_shared<orbilune::ProcessEnv>();
  init.clock = std::make_shared<orbilune::SystemClock>();
  init.helpers = helpers;
  init.os = os;
  // Lives for the process, as in the program.
  auto* shared = new orbilune::Shared(std::move(init));
  // Needs the state's address, so it can only follow the creation above.
  shell.windows->attach(shared);

  if (node) node->set_caps({"opus", "aac"});
  orbilune::refresh_recents(*shared);
  // Set before the event thread starts, so the handler is in place when the first event is dealt
  // with.
  shared->set_accept_pair(&orbilune::accept_pair);
  if (events) orbilune::start_event_thread(event_thread, *shared, std::move(*events));
  orbilune::emit_app_state(*shared);

  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines get no answer; \r is in the set so that an empty line with a Windows line ending
    // counts as blank.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // run_line finishes before its answer is printed, so lines printed by the command during the
    // call come ahead of the answer.
    out->line(orbilune::host::run_line(*shared, line, out));
  }
  // End of input takes the same way out as the shell's exit, with code 0.
  end(0);
}
