// orbilune-phone: the phone's half of the link, for testing the computer's.
// It dials a computer (XX first, IK once it trusts it) or waits for the
// computer to dial it, pairs with the six-digit code, answers heartbeats and
// streams real H.264 and AAC/Opus files at their own pace. What it sees goes
// to stdout as JSON lines; commands come from stdin.
#include <asio.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "media.hpp"
#include "orbilune_base/log.hpp"
#include "orbilune_core/discovery.hpp"
#include "orbilune_core/handshake.hpp"
#include "orbilune_core/session/transport.hpp"
#include "orbilune_core/types.hpp"
#include "orbilune_proto/control.hpp"
#include "orbilune_proto/framing.hpp"
#include "orbilune_proto/input.hpp"
#include "orbilune_tools/support.hpp"
#include "store.hpp"

namespace {

namespace fs = std::filesystem;
namespace hs = orbilune_core::handshake;
namespace session = orbilune_core::session;
namespace proto = orbilune_proto;
using asio::ip::tcp;
using orbilune_tools::Json;
using orbilune_tools::print_line;
using Clock = std::chrono::steady_clock;

// Printed to stdout with status 0 for --help, and to stderr after the reason, with status 2, for a
// bad command line.
constexpr const char* kUsage =
    "usage: orbilune-phone --data-dir DIR [--name NAME] [--model MODEL]\n"
    "         [--connect HOST:PORT | --link orbilune://pair?... | --listen HOST:PORT [--advertise]]\n"
    "         [--from IP]   (dial from that local address)\n"
    "         [--xx] [--auto-confirm] [--no-trust] [--proto N] [--hello-port N] [--caps a,b]\n"
    "         [--heartbeat-ms N] [--misses N] [--handshake-timeout-ms N]\n"
    "         [--remote-control on|off]\n"
    "         [--video FILE] [--audio FILE] [--fps N]   (streamed once live)\n"
    "commands on stdin: confirm | decline | stop [REASON] | forget | ping | control HEX |\n"
    "  send CHANNEL HEX | input JSON | video FILE | audio FILE | close | silent on|off |\n"
    "  codec-config on|off | remote-control on|off | connect HOST:PORT | link URL | quit\n"
    "stop ends the session and keeps the simulator running: connect or link dials again\n"
    "  (without a code once paired); quit, or the end of input, leaves\n"
    "remote-control on|off: the phone's remote control (its accessibility service) is on or\n"
    "  off; reported at once when live and at the start of every later session, as phones\n"
    "  do. --remote-control sets it from the start; without either, nothing is reported\n"
    "--link: the computer must be the one the link's k names; another is refused before\n"
    "  it learns this phone (with --link the simulator then exits with status 3)\n"
    "codec-config on: videos started later send their SPS and PPS as key-flagged units of\n"
    "  their own, before the picture they came with, as phone encoders do\n";

// The optional members keep "not given" apart from any value: remote_control unset means nothing
// is reported, which differs from reporting off. After parse_options at most one of connect, link
// and listen is set.
struct Options {
  fs::path data_dir;
  std::string name = "Phone";
  std::string model = "Simulated";
  std::optional<std::string> connect;
  std::optional<std::string> link;
  std::optional<std::string> listen;
  std::optional<asio::ip::address> from;
  bool advertise = false;
  bool force_xx = false;
  bool auto_confirm = false;
  bool trust = true;
  // Sent unchanged in the Hello, so a test can claim any protocol number.
  uint32_t proto = 1;
  // Takes the place of the real listening port in the Hello. With neither, the Hello carries no
  // port.
  std::optional<uint16_t> hello_port;
  std::vector<std::string> caps;
  std::chrono::milliseconds heartbeat{1000};
  // Multiplied by heartbeat to give the longest silence allowed: 3 times 1000 ms is 3 s by
  // default.
  uint32_t misses = 3;
  std::chrono::milliseconds handshake_timeout{10000};
  std::optional<bool> remote_control;
  std::optional<fs::path> video;
  std::optional<fs::path> audio;
  double fps = 30;
};

// Being noreturn, it lets callers use a value straight after the check that rejects a bad one.
[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "orbilune-phone: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

// Options are read left to right: a repeated one replaces the earlier value, except --caps, which
// adds to the list. The form of the --connect, --link and --listen values is not looked at here;
// run() does that.
Options parse_options(int argc, char** argv) {
  Options o;
  bool have_dir = false;
  // Moves the caller's index on, so the main loop skips the value. Whatever comes next is taken as
  // the value, even if it looks like a flag: "--name --xx" names the phone "--xx".
  auto text = [&](int& i, const std::string& flag) -> std::string {
    if (i + 1 >= argc) usage_error(flag + " needs a value");
    return argv[++i];
  };
  auto number = [&](int& i, const std::string& flag) -> uint64_t {
    auto v = orbilune_tools::parse_u64(text(i, flag));
    if (!v) usage_error(flag + " needs a number");
    return *v;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir") {
      o.data_dir = text(i, a);
      have_dir = true;
    } else if (a == "--name") {
      o.name = text(i, a);
    } else if (a == "--model") {
      o.model = text(i, a);
    } else if (a == "--connect") {
      o.connect = text(i, a);
    } else if (a == "--link") {
      o.link = text(i, a);
    } else if (a == "--listen") {
      o.listen = text(i, a);
    } else if (a == "--from") {
      std::error_code ec;
      o.from = asio::ip::make_address(text(i, a), ec);
      if (ec) usage_error("--from takes an IP address");
    } else if (a == "--advertise") {
      o.advertise = true;
    } else if (a == "--xx") {
      o.force_xx = true;
    } else if (a == "--auto-confirm") {
      o.auto_confirm = true;
    } else if (a == "--no-trust") {
      o.trust = false;
    } else if (a == "--proto") {
      o.proto = static_cast<uint32_t>(number(i, a));
    } else if (a == "--hello-port") {
      auto p = number(i, a);
      // Checked before the cast, which would otherwise wrap: 70000 would turn into 4464.
      if (p > 65535) usage_error("--hello-port out of range");
      o.hello_port = static_cast<uint16_t>(p);
    } else if (a == "--caps") {
      std::string list = text(i, a);
      size_t start = 0;
      // Empty words are dropped, so "a,,b" gives a and b. The bound is inclusive for a trailing
      // comma: with "a," start becomes 2, equal to the size; the last word is then empty and
      // skipped, and the missing comma ends the loop.
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string word = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!word.empty()) o.caps.push_back(word);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a == "--heartbeat-ms") {
      o.heartbeat = std::chrono::milliseconds(number(i, a));
      // A zero period would make the allowed silence zero and leave heartbeat_loop with no pause
      // between rounds.
      if (o.heartbeat.count() == 0) usage_error("--heartbeat-ms must not be 0");
    } else if (a == "--misses") {
      o.misses = static_cast<uint32_t>(number(i, a));
    } else if (a == "--handshake-timeout-ms") {
      o.handshake_timeout = std::chrono::milliseconds(number(i, a));
    } else if (a == "--remote-control") {
      std::string v = text(i, a);
      if (v != "on" && v != "off") usage_error("--remote-control takes on or off");
      o.remote_control = v == "on";
    } else if (a == "--video") {
      o.video = text(i, a);
    } else if (a == "--audio") {
      o.audio = text(i, a);
    } else if (a == "--fps") {
      // The value passes through the integer parser, so only whole frame rates can be given.
      o.fps = static_cast<double>(number(i, a));
      if (o.fps <= 0) usage_error("--fps must be positive");
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      usage_error("unknown option " + a);
    }
  }
  if (!have_dir) usage_error("--data-dir is required");
  if ((o.connect ? 1 : 0) + (o.link ? 1 : 0) + (o.listen ? 1 : 0) > 1)
    usage_error("--connect, --link and --listen exclude each other");
  if (o.advertise && !o.listen) usage_error("--advertise needs --listen");
  return o;
}

// Things that happen carry an "event" key, while refused commands carry "reply", so a reader of
// stdout can tell the two apart.
Json event(const char* name) {
  Json j;
  j["event"] = name;
  return j;
}

uint64_t wall_ms() { return orbilune_core::now_ms(); }

class Phone;

// One connection after its handshake: the project's transport (reader, writer,
// teardown) under this phone's side of the session protocol.
class Link : public std::enable_shared_from_this<Link> {
 public:
  // The code, the remote key and the mode are copied out in the initialisers, before the body
  // moves the whole result away. The heartbeat timer is built from strand_, which must therefore
  // stay declared before it.
  Link(Phone& phone, asio::any_io_executor strand, hs::HandshakeResult result, std::string addr, bool initiator)
      : phone_(phone),
        strand_(std::move(strand)),
        sas_(result.sas),
        remote_(result.remote_static),
        ik_(result.ik),
        addr_(std::move(addr)),
        initiator_(initiator),
        heartbeat_(strand_) {
    pending_result_.emplace(std::move(result));
  }

  void start(tcp::socket socket);
  // Stays true after the end, because end() leaves phase_ alone: this tells whether the session
  // became live, and ended() whether it is over.
  bool live() const { return phase_ == Phase::Live; }
  bool ended() const { return ended_; }
  const hs::Key32& remote() const { return remote_; }

  // Once ended_ is set nothing more is queued, so a closing Stop or Confirm must be sent before
  // end() is called.
  void send_control(const proto::ControlMsg& m) {
    if (!ended_) io_.io.send(m);
  }
  // The bytes are not checked against the channel's format, which lets the control and send
  // commands deliver malformed messages on purpose.
  void send_raw(uint8_t channel, std::vector<uint8_t> bytes) {
    if (!ended_) io_.io.sender().send(session::Outgoing::message(channel, std::move(bytes)));
  }
  // Video and audio each have a queue of their own, apart from the control messages. That is why
  // the order between media and control is not given by the order of the calls; pace() waits for
  // these queues to empty.
  void send_video(std::vector<uint8_t> message) {
    if (!ended_ && io_.video) io_.video->push({}, std::move(message));
  }
  void send_audio(std::vector<uint8_t> message) {
    if (!ended_ && io_.audio) io_.audio->push({}, std::move(message));
  }

  void confirm(bool accept);
  // An orderly end from this side: the message (if any) leaves before the close.
  void finish(const std::string& reason, const char* by);
  // Drops the connection without a word, as a phone that loses its network.
  void drop();
  // Silences the periodic Pings and the Pong answers only. Other messages still go out, including
  // a Ping asked for on stdin, and incoming ones are still handled.
  void set_silent(bool on) { silent_ = on; }
  // Media handed over but not yet taken by the writer.
  size_t media_queued() const {
    return (io_.video ? io_.video->size() : 0) + (io_.audio ? io_.audio->size() : 0);
  }

 private:
  // The peer's Hello moves AwaitHello to Pairing after an XX handshake, or straight to Live after
  // IK. Pairing becomes Live once both sides have confirmed. No step leads back.
  enum class Phase { AwaitHello, Pairing, Live };

  asio::awaitable<void> read_loop();
  asio::awaitable<void> heartbeat_loop();
  void on_message(uint8_t channel, std::vector<uint8_t> data);
  void on_control(proto::ControlMsg msg);
  void maybe_live();
  void end(const std::string& reason, const char* by, bool orderly);

  Phone& phone_;
  asio::any_io_executor strand_;
  // Holds the transport between construction and start(), which moves it out and clears this, so
  // start() may run only once per link.
  std::optional<hs::HandshakeResult> pending_result_;
  std::optional<std::string> sas_;
  hs::Key32 remote_;
  bool ik_;
  std::string addr_;
  // Decides whether the address is worth storing with the computer; see maybe_live().
  bool initiator_;
  session::SessionIo io_;
  asio::steady_timer heartbeat_;
  Phase phase_ = Phase::AwaitHello;
  std::optional<proto::Hello> peer_hello_;
  // Kept apart from the peer's flag because the two confirmations can come in either order.
  bool local_confirmed_ = false;
  bool peer_confirmed_ = false;
  // Set once, by end(), and never cleared. Code that resumes after a co_await has to test it
  // again, since the link may have ended during the wait.
  bool ended_ = false;
  bool silent_ = false;
  // Any message from the peer renews this, not just a Pong, and even one that fails to decode.
  Clock::time_point last_received_ = Clock::now();
};

// Owns the one current link and runs the commands. Its coroutines, the posted commands and the
// link's own loops share a single strand, so the fields need no locks; what they do need is a
// fresh check after each co_await, when another handler may have changed them.
class Phone {
 public:
  Phone(Options opt, orbilune_phone::PhoneStore store)
      : opt_(std::move(opt)),
        store_(std::move(store)),
        strand_(asio::make_strand(io_)),
        acceptor_(strand_),
        remote_control_(opt_.remote_control) {}

  int run();
  void on_command(const std::string& line);

  const Options& options() const { return opt_; }
  orbilune_phone::PhoneStore& store() { return store_; }
  std::optional<uint16_t> listen_port() const { return listen_port_; }
  void on_live(Link& link);
  void on_link_end(Link& link);

 private:
  // On success stream and result are set together. Otherwise the cause is in refused, busy,
  // other_computer or error, and stream stays empty.
  struct Attempt {
    std::optional<tcp::socket> stream;
    std::optional<hs::HandshakeResult> result;
    bool refused = false;
    bool busy = false;
    std::string error;
    // The identifier of a computer that is not the one asked for.
    std::optional<std::string> other_computer;
  };
  // `expect`: the identifier the computer must have (a link's k).
  asio::awaitable<Attempt> attempt(const std::string& addr, std::optional<hs::Key32> key,
                                   std::optional<std::string> expect);
  asio::awaitable<void> dial(std::string addr, std::optional<hs::Key32> key, std::optional<std::string> expect,
                             bool exit_on_refusal);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> handle_incoming(tcp::socket socket);
  // Sends each unit at its presentation time from now; the number sent.
  asio::awaitable<size_t> pace(const std::vector<orbilune_phone::MediaUnit>& units, bool video);
  asio::awaitable<void> stream_video(fs::path file);
  asio::awaitable<void> stream_audio(fs::path file);
  void start_link(tcp::socket socket, hs::HandshakeResult result, std::string addr, bool initiator);
  void connect_to(const std::string& addr, std::optional<std::string> computer_id, bool exit_on_refusal = false);
  void send_control_state(Link& link);
  void quit();

  Options opt_;
  orbilune_phone::PhoneStore store_;
  // Declared before the strand, the acceptor and the link, which depend on it, so that it is built
  // before them and destroyed after them.
  asio::io_context io_;
  asio::any_io_executor strand_;
  tcp::acceptor acceptor_;
  std::optional<uint16_t> listen_port_;
  // May point to a link that has ended and is still being torn down, so tests for a connection
  // look at ended() as well as at null.
  std::shared_ptr<Link> link_;
  // True during a whole dial, including the second attempt after a refused IK. Meanwhile a second
  // dial is turned down and incoming callers are told busy.
  bool dialling_ = false;
  std::shared_ptr<orbilune_core::discovery::Discovery> discovery_;
  // Goes up with each new link, so a media stream begun under an earlier one notices and stops.
  uint64_t stream_generation_ = 0;
  // Read when a video stream starts; a change does not touch one already running.
  bool codec_config_ = false;
  std::optional<bool> remote_control_;
  int exit_code_ = 0;
};

// ---- Link ----

void Link::start(tcp::socket socket) {
  // Runs after construction because shared_from_this() needs a shared_ptr that already owns the
  // object. The queues of io_ must exist before the Hello can be sent, and the Hello is queued
  // before the loops start, so it leaves ahead of the first Ping.
  auto wake = std::make_shared<session::Wakeup>(strand_);
  io_ = session::start_io(strand_, std::move(socket), std::move(pending_result_->transport), 0, nullptr, wake);
  pending_result_.reset();
  proto::Hello hello;
  hello.proto = phone_.options().proto;
  hello.app = "0.1.0";
  hello.os = "android";
  hello.model = phone_.options().model;
  hello.name = phone_.options().name;
  hello.caps = phone_.options().caps;
  hello.port = phone_.options().hello_port ? phone_.options().hello_port : phone_.listen_port();
  send_control(hello);
  // The allowed silence counts from here, so a peer that finishes the handshake and then says
  // nothing is also dropped.
  last_received_ = Clock::now();
  auto self = shared_from_this();
  // The captured self keeps the link alive while the loop runs, even after the Phone has let go of
  // it.
  asio::co_spawn(strand_, [self]() { return self->read_loop(); }, asio::detached);
  asio::co_spawn(strand_, [self]() { return self->heartbeat_loop(); }, asio::detached);
}

asio::awaitable<void> Link::read_loop() {
  auto self = shared_from_this();
  while (!ended_) {
    // The link can end during this wait, for instance by a stop command. The check that follows
    // keeps a late item from being handled or reported as a lost connection.
    auto item = co_await io_.incoming.async_recv();
    if (ended_) break;
    if (!item) {
      end("connection_lost", "lost", false);
      break;
    }
    if (auto* err = std::get_if<session::Incoming::Error>(&item->item)) {
      Json j = event("ConnectionError");
      j["error"] = err->text;
      print_line(j);
      end("connection_lost", "lost", false);
      break;
    }
    auto& m = std::get<session::Incoming::Message>(item->item);
    last_received_ = Clock::now();
    on_message(m.channel, std::move(m.data).take());
  }
}

// The first Ping goes out at once, then one per period. Silence is only measured at each round:
// with 1000 ms and 3 misses the link ends at the first round that finds more than 3000 ms, so up
// to about a period late.
asio::awaitable<void> Link::heartbeat_loop() {
  auto self = shared_from_this();
  const auto period = phone_.options().heartbeat;
  const auto limit = period * phone_.options().misses;
  while (!ended_) {
    if (Clock::now() - last_received_ > limit) {
      end("heartbeat_lost", "lost", false);
      break;
    }
    if (!silent_) send_control(proto::Ping{wall_ms()});
    heartbeat_.expires_after(period);
    std::error_code ec;
    // end() cancels this timer. Redirecting the error turns that into a plain return, and the loop
    // condition then sees ended_.
    co_await heartbeat_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// A message that does not decode is reported and dropped, and the session goes on. Channels other
// than control and input are only logged, by length and hash.
void Link::on_message(uint8_t channel, std::vector<uint8_t> data) {
  switch (channel) {
    case proto::kChannelControl: {
      auto msg = proto::decode_control_msg(data);
      if (!msg) {
        Json j = event("BadControl");
        j["error"] = msg.error().to_string();
        j["cbor"] = orbilune_tools::to_hex(data);
        print_line(j);
        return;
      }
      on_control(std::move(*msg));
      return;
    }
    case proto::kChannelInput: {
      auto batch = proto::visit_input_batch(data);
      if (!batch) {
        Json j = event("BadInput");
        j["error"] = batch.error().to_string();
        print_line(j);
        return;
      }
      Json j = orbilune_tools::input_json(*batch);
      // Input that arrives before pairing is complete is still printed, with live false, so a test
      // can see that it came too early.
      j["live"] = live();
      print_line(j);
      return;
    }
    default: {
      Json j = event("Message");
      j["channel"] = channel;
      j["len"] = data.size();
      j["sha256"] = orbilune_tools::sha256_hex(data);
      print_line(j);
    }
  }
}

// Ping and Pong are dealt with before the print, which keeps the regular heartbeat traffic out of
// stdout. Each other decoded message is printed first, whether or not the current phase gives it
// any effect.
void Link::on_control(proto::ControlMsg msg) {
  if (auto* ping = std::get_if<proto::Ping>(&msg)) {
    if (!silent_) send_control(proto::Pong{ping->t});
    return;
  }
  if (std::holds_alternative<proto::Pong>(msg)) return;
  print_line(orbilune_tools::control_json(msg));
  if (auto* hello = std::get_if<proto::Hello>(&msg)) {
    // A repeated Hello is printed but changes neither the phase nor the stored name.
    if (phase_ != Phase::AwaitHello) return;
    peer_hello_ = *hello;
    // With IK the two sides already know each other's keys, so there is no code to compare and the
    // session is live at once.
    if (ik_) {
      phase_ = Phase::Live;
      maybe_live();
      return;
    }
    phase_ = Phase::Pairing;
    Json j = event("PairRequest");
    j["sas"] = sas_.value_or("");
    j["peer_id"] = orbilune_phone::peer_id_of(remote_);
    j["peer_name"] = hello->name;
    j["peer_model"] = hello->model;
    j["peer_os"] = hello->os;
    print_line(j);
    // Comes after the PairRequest line, so the code is on stdout even when nobody is asked.
    if (phone_.options().auto_confirm) confirm(true);
    return;
  }
  if (auto* c = std::get_if<proto::Confirm>(&msg)) {
    // A Confirm counts only during pairing. One sent ahead of the Hello is not remembered, so it
    // cannot make up half of a later agreement.
    if (phase_ != Phase::Pairing) return;
    if (!c->accepted) {
      end("peer_declined", "peer", false);
      return;
    }
    peer_confirmed_ = true;
    maybe_live();
    return;
  }
  if (auto* s = std::get_if<proto::Stop>(&msg)) {
    end(s->reason, "peer", false);
    return;
  }
  if (std::holds_alternative<proto::Forget>(msg)) {
    // Only the stored entry goes and the session continues. Later IK calls from that key are
    // refused, since handle_incoming() looks callers up in the store.
    phone_.store().forget(remote_);
    return;
  }
}

void Link::confirm(bool accept) {
  // A second answer is an error too: after a yes, local_confirmed_ is set; after a no, the link
  // has ended and the command does not get this far.
  if (phase_ != Phase::Pairing || local_confirmed_) {
    Json j;
    j["reply"] = "error";
    j["error"] = "no pairing request to answer";
    print_line(j);
    return;
  }
  // Must come before end(), after which send_control() drops messages. The orderly end then gives
  // a refusal up to a second to reach the peer.
  send_control(proto::Confirm{accept});
  if (!accept) {
    end("declined", "local", true);
    return;
  }
  local_confirmed_ = true;
  maybe_live();
}

// Called whenever one of the conditions may have been met. After XX, if the peer confirms first,
// the call returns at the test below with local_confirmed_ still false; the user's own confirm
// calls again and passes.
void Link::maybe_live() {
  if (ended_) return;
  if (!ik_ && !(local_confirmed_ && peer_confirmed_)) return;
  phase_ = Phase::Live;
  // Only a fresh XX pairing is stored; after IK the entry is left as it is. Storing comes before
  // the Live line, so a test that has read Live knows the store was already updated.
  if (!ik_ && phone_.options().trust && peer_hello_) {
    orbilune_phone::KnownComputer c;
    c.id = orbilune_phone::peer_id_of(remote_);
    c.name = peer_hello_->name;
    c.public_key = remote_;
    // Only an address this phone dialled is known to accept connections. An incoming connection
    // shows the computer's outgoing port, which is of no use for dialling back.
    c.addr = initiator_ ? addr_ : "";
    phone_.store().remember(std::move(c));
  }
  Json j = event("Live");
  j["peer_id"] = orbilune_phone::peer_id_of(remote_);
  j["peer_name"] = peer_hello_ ? peer_hello_->name : "";
  j["ik"] = ik_;
  j["initiator"] = initiator_;
  print_line(j);
  phone_.on_live(*this);
}

void Link::finish(const std::string& reason, const char* by) {
  if (ended_) return;
  send_control(proto::Stop{reason});
  end(reason, by, true);
}

// Closing the socket first makes sure that nothing still queued goes out, and no Stop is sent. The
// peer has to notice the loss by itself.
void Link::drop() {
  if (ended_) return;
  if (io_.connection) {
    std::error_code ec;
    io_.connection->socket.close(ec);
  }
  end("dropped", "local", false);
}

// Every way a link ends passes through here, and the flag set first lets only the first caller
// through, so there is one Ended line per link, with the first reason. The teardown runs later as
// a coroutine, so the caller returns at once with the link already counted as ended.
void Link::end(const std::string& reason, const char* by, bool orderly) {
  if (ended_) return;
  ended_ = true;
  heartbeat_.cancel();
  Json j = event("Ended");
  j["reason"] = reason;
  j["by"] = by;
  print_line(j);
  // on_link_end() may release the Phone's reference, so the teardown needs one of its own to
  // outlive it.
  auto self = shared_from_this();
  // The teardown lets an orderly last message (Stop, Confirm) reach the peer.
  asio::co_spawn(
      strand_,
      [self, orderly]() -> asio::awaitable<void> {
        co_await session::teardown(self->io_, orderly ? std::chrono::seconds(1) : std::chrono::seconds(0));
        if (self->io_.connection) {
          std::error_code ec;
          self->io_.connection->socket.close(ec);
        }
        self->phone_.on_link_end(*self);
      },
      asio::detached);
}

// ---- Phone ----

void Phone::send_control_state(Link& link) {
  // Unset means neither the option nor the command was given, and then the computer is told
  // nothing.
  if (!remote_control_) return;
  link.send_control(proto::ControlState{"a11y", *remote_control_});
  Json j = event("SentControlState");
  j["enabled"] = *remote_control_;
  print_line(j);
}

void Phone::on_live(Link& link) {
  // A phone reports its remote control as each session starts.
  send_control_state(link);
  // Both files start from their beginning in each session that goes live, as two coroutines side
  // by side, so audio does not wait for video.
  if (opt_.video) asio::co_spawn(strand_, stream_video(*opt_.video), asio::detached);
  if (opt_.audio) asio::co_spawn(strand_, stream_audio(*opt_.audio), asio::detached);
}

void Phone::on_link_end(Link& link) {
  // A new link may have taken the place of this one while its teardown ran, because connect_to()
  // and handle_incoming() only wait for ended(). The comparison keeps the old link from clearing
  // the new one.
  if (link_.get() == &link) link_.reset();
}

// The Connected line is built before result and addr are moved into the link. Callers check first
// that no open link remains, since link_ is replaced here without asking.
void Phone::start_link(tcp::socket socket, hs::HandshakeResult result, std::string addr, bool initiator) {
  Json j = event("Connected");
  j["addr"] = addr;
  j["mode"] = result.ik ? "ik" : "xx";
  j["role"] = initiator ? "initiator" : "responder";
  j["peer_id"] = orbilune_phone::peer_id_of(result.remote_static);
  print_line(j);
  ++stream_generation_;
  link_ = std::make_shared<Link>(*this, strand_, std::move(result), std::move(addr), initiator);
  link_->start(std::move(socket));
}

// One attempt: TCP connect within the connect limit, then the project's
// initiator exchange within the handshake timeout. A deadline closes the socket.
asio::awaitable<Phone::Attempt> Phone::attempt(const std::string& addr, std::optional<hs::Key32> key,
                                               std::optional<std::string> expect) {
  Attempt out;
  auto hp = orbilune_tools::split_host_port(addr);
  if (!hp) {
    out.error = "invalid address " + addr;
    co_return out;
  }
  std::error_code ec;
  tcp::resolver resolver(strand_);
  auto endpoints = co_await resolver.async_resolve(hp->first, std::to_string(hp->second),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.error = "could not reach " + addr + ": " + ec.message();
    co_return out;
  }
  auto socket = std::make_shared<tcp::socket>(strand_);
  // Shared, like the socket, because a cancelled timer's handler still runs later, possibly after
  // this coroutine has finished. It tells a timeout apart from other errors, as closing the socket
  // would otherwise only show up as an aborted operation.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer deadline(strand_, hs::connect_limit(opt_.handshake_timeout));
  deadline.async_wait([socket, timed_out](std::error_code e) {
    if (e) return;
    *timed_out = true;
    std::error_code ignore;
    socket->close(ignore);
  });
  if (opt_.from) {
    // From an address of this computer's own (a phone that moved): the
    // first endpoint only, since a bound socket is not reopened per endpoint.
    const tcp::endpoint to = endpoints.begin()->endpoint();
    socket->open(to.protocol(), ec);
    // Port 0 lets the system pick the local port. Each step runs only if the one before it
    // succeeded, so ec keeps the first failure.
    if (!ec) socket->bind(tcp::endpoint(*opt_.from, 0), ec);
    if (!ec) co_await socket->async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await asio::async_connect(*socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  deadline.cancel();
  if (ec) {
    out.error = "could not reach " + addr + ": " + (*timed_out ? std::string("timeout") : ec.message());
    co_return out;
  }
  // Turns off the delay that gathers small writes, since heartbeats and control messages are short
  // and should leave at once.
  socket->set_option(tcp::no_delay(true), ec);
  // A second timer, so the handshake gets its full time however long the connect took.
  asio::steady_timer limit(strand_, opt_.handshake_timeout);
  limit.async_wait([socket, timed_out](std::error_code e) {
    if (e) return;
    *timed_out = true;
    std::error_code ignore;
    socket->close(ignore);
  });
  // XX reveals the computer's key in message 2 and ours only in message 3: a
  // computer other than the one asked for learns nothing of this phone.
  auto other = std::make_shared<std::optional<std::string>>();
  hs::ChecksResponder check;
  // The check serves XX only. With IK the key itself settles who can answer, and connect_to()
  // takes that key from the entry with the wanted identifier.
  if (expect) {
    check = [expect, other](const hs::Key32& remote) -> std::optional<std::string> {
      std::string id = orbilune_phone::peer_id_of(remote);
      if (id == *expect) return std::nullopt;
      *other = id;
      return "the computer is " + id + ", not " + *expect;
    };
  }
  // Plain statements: g++ 12 mishandles co_await inside a conditional expression.
  std::optional<hs::Outcome> done;
  if (key)
    done.emplace(co_await hs::initiate_ik(*socket, store_.keypair(), *key));
  else
    done.emplace(co_await hs::initiate_xx(*socket, store_.keypair(), std::move(check)));
  hs::Outcome& result = *done;
  limit.cancel();
  // Tested before the result: a handshake stopped by the check should be reported as the wrong
  // computer, not as a general handshake error.
  if (*other) {
    std::error_code ignore;
    socket->close(ignore);
    out.other_computer = *other;
    co_return out;
  }
  if (result) {
    out.stream.emplace(std::move(*socket));
    out.result.emplace(std::move(*result));
    co_return out;
  }
  // A refused IK and a busy computer are answers rather than faults, so they get flags. dial()
  // retries after the first and gives up after the second.
  if (std::holds_alternative<hs::IkRefused>(result.error())) {
    out.refused = true;
  } else if (std::holds_alternative<hs::Busy>(result.error())) {
    out.busy = true;
  } else {
    out.error = *timed_out ? std::string("handshake timed out") : std::get<hs::HandshakeError>(result.error()).text();
  }
  co_return out;
}

// Takes its arguments by value, because the coroutine outlives the call that spawned it. If the
// computer refuses IK, for instance because it has forgotten this phone, the dial is repeated once
// with XX on a new connection, which leads to pairing by code.
asio::awaitable<void> Phone::dial(std::string addr, std::optional<hs::Key32> key, std::optional<std::string> expect,
                                  bool exit_on_refusal) {
  dialling_ = true;
  Attempt a = co_await attempt(addr, key, expect);
  if (a.refused) {
    Json j = event("IkRefused");
    j["addr"] = addr;
    print_line(j);
    a = co_await attempt(addr, std::nullopt, expect);
  }
  dialling_ = false;
  // other_computer is only filled in by a check that exists when expect is set, so reading expect
  // here is valid.
  if (a.other_computer) {
    const std::string why = fmt::format("refused the computer at {}: its identifier is {}, the link names {}", addr,
                                        *a.other_computer, *expect);
    Json j = event("WrongComputer");
    j["addr"] = addr;
    j["peer_id"] = *a.other_computer;
    j["expected"] = *expect;
    j["error"] = why;
    print_line(j);
    // True only for a link given on the command line. After the link command the simulator reports
    // the mismatch and waits for the next command.
    if (exit_on_refusal) {
      std::fprintf(stderr, "orbilune-phone: %s\n", why.c_str());
      exit_code_ = 3;
      quit();
    }
    co_return;
  }
  if (a.busy) {
    print_line(event("Busy"));
    co_return;
  }
  if (!a.stream) {
    Json j = event("DialFailed");
    j["error"] = a.error;
    print_line(j);
    co_return;
  }
  // This can happen because a caller that passed its busy check before the dial began may finish
  // its handshake while the dial is waiting. The link already in place is kept.
  if (link_ && !link_->ended()) {  // a computer dialled us meanwhile
    std::error_code ec;
    a.stream->close(ec);
    co_return;
  }
  start_link(std::move(*a.stream), std::move(*a.result), addr, true);
}

// Chooses between IK and XX: with a stored key the dial starts as IK, without one, or with --xx,
// as XX. The dial then runs on its own, and its outcome appears only as events.
void Phone::connect_to(const std::string& addr, std::optional<std::string> computer_id, bool exit_on_refusal) {
  if ((link_ && !link_->ended()) || dialling_) {
    Json j;
    j["reply"] = "error";
    j["error"] = "already connected";
    print_line(j);
    return;
  }
  std::optional<hs::Key32> key;
  if (!opt_.force_xx) {
    const orbilune_phone::KnownComputer* c = nullptr;
    if (computer_id) {
      // The link names the computer: the key of another one stored for that
      // address would connect to whoever holds it now.
      c = store_.find_by_id(*computer_id);
    } else {
      c = store_.find_by_addr(addr);
      // Covers a computer whose address has changed: if just one is known, its key is tried at the
      // new address. With two or more there is no telling which is meant, so XX is used.
      if (!c && store_.computers().size() == 1) c = &store_.computers().front();
    }
    if (c) key = c->public_key;
  }
  asio::co_spawn(strand_, dial(addr, key, std::move(computer_id), exit_on_refusal), asio::detached);
}

asio::awaitable<void> Phone::accept_loop() {
  for (;;) {
    std::error_code ec;
    tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // quit() closes the acceptor, which ends the pending accept and this loop. Other errors are
      // treated as passing.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      // Without the pause an error that lasts, such as running out of file descriptors, would turn
      // the loop into a busy spin.
      asio::steady_timer t(strand_, std::chrono::milliseconds(200));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(strand_, handle_incoming(std::move(s)), asio::detached);
  }
}

// Each caller has a coroutine of its own, so a slow one does not hold up the accept loop. One
// timer covers the first byte and the whole exchange after it.
asio::awaitable<void> Phone::handle_incoming(tcp::socket socket) {
  std::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto remote = socket.remote_endpoint(ec);
  // The peer may already be gone, and then there is no address to read; the question mark only
  // fills the field in the events.
  std::string addr = ec ? std::string("?") : orbilune_tools::join_host_port(remote.address().to_string(), remote.port());
  asio::steady_timer deadline(strand_, opt_.handshake_timeout);
  deadline.async_wait([&socket](std::error_code e) {
    if (!e) {
      std::error_code ignore;
      socket.close(ignore);
    }
  });
  uint8_t mode = 0;
  // The first byte names the handshake mode and is passed on to respond(). A caller that closes or
  // stays quiet until the deadline is dropped without an event.
  co_await asio::async_read(socket, asio::buffer(&mode, 1), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // A link that has ended is only finishing its teardown: not busy any more.
  if ((link_ && !link_->ended()) || dialling_) {
    uint8_t busy = hs::kAnswerBusy;
    co_await asio::async_write(socket, asio::buffer(&busy, 1), asio::redirect_error(asio::use_awaitable, ec));
    Json j = event("RejectedBusy");
    j["addr"] = addr;
    print_line(j);
    co_return;
  }
  // Decides whether an IK caller is known. One that was never stored, or was forgotten since, is
  // refused and shows up as RefusedIk.
  auto accepts = [this](const hs::Key32& k) { return store_.find_by_key(k) != nullptr; };
  auto out = co_await hs::respond(socket, mode, store_.keypair(), accepts);
  deadline.cancel();
  if (!out) {
    if (std::holds_alternative<hs::IkRefused>(out.error())) {
      Json j = event("RefusedIk");
      j["addr"] = addr;
      print_line(j);
    } else {
      Json j = event("HandshakeFailed");
      j["addr"] = addr;
      if (auto* e = std::get_if<hs::HandshakeError>(&out.error())) j["error"] = e->text();
      print_line(j);
    }
    co_return;
  }
  // Checked a second time because the handshake above waits, and link_ may have been set in the
  // meantime.
  if (link_ && !link_->ended()) co_return;  // our own dial won meanwhile
  start_link(std::move(socket), std::move(*out), addr, false);
}

// Times are measured from one fixed start, so delays do not add up: at 30 frames per second, if
// the unit due at 33333 us leaves 10 ms late, the next is still due at 66666 us. The count can be
// lower than the number of units when the link ends or is replaced.
asio::awaitable<size_t> Phone::pace(const std::vector<orbilune_phone::MediaUnit>& units, bool video) {
  // A reference of its own, so the link stays valid across the waits even if the Phone drops or
  // replaces it.
  auto link = link_;
  const auto generation = stream_generation_;
  const auto start = Clock::now();
  asio::steady_timer timer(strand_);
  size_t sent = 0;
  for (const auto& u : units) {
    timer.expires_at(start + std::chrono::microseconds(u.pts_us));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Looked at after each wait, just before sending, because that is when the link may have gone.
    if (!link || link->ended() || generation != stream_generation_) break;
    Json j = event(video ? "SentVideo" : "SentAudio");
    j["pts_us"] = u.pts_us;
    if (video) {
      j["key"] = u.key;
      link->send_video(proto::video_message(u.pts_us, u.key, u.data));
    } else {
      link->send_audio(proto::audio_message(u.pts_us, u.data));
    }
    j["len"] = u.data.size();
    j["sha256"] = orbilune_tools::sha256_hex(u.data);
    j["live"] = link->live();
    print_line(j);
    ++sent;
  }
  // Done means the writer has taken every unit: a control message sent after
  // this (a Confirm, say) can no longer overtake one of them.
  while (link && !link->ended() && link->media_queued() > 0) {
    // The queues offer only a size to look at here, so this polls every 5 ms; the loop condition
    // also gives up when the link ends.
    timer.expires_after(std::chrono::milliseconds(5));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return sent;
}

namespace {
void print_stream_failed(const char* kind, const std::string& error) {
  Json j = event("StreamFailed");
  j["kind"] = kind;
  j["error"] = error;
  print_line(j);
}
}  // namespace

// The whole file is loaded and cut into units before pace() takes its start time, so the loading
// time does not eat into the schedule.
asio::awaitable<void> Phone::stream_video(fs::path file) {
  auto track = orbilune_phone::load_video_file(file, opt_.fps);
  if (!track) {
    print_stream_failed("video", track.error());
    co_return;
  }
  // The flag is read once, after loading, so it holds for the whole of this stream.
  if (codec_config_) *track = orbilune_phone::split_parameter_sets(std::move(*track));
  size_t sent = co_await pace(track->units, true);
  Json j = event("StreamDone");
  j["kind"] = "video";
  j["count"] = sent;
  j["fps"] = track->fps;
  print_line(j);
}

asio::awaitable<void> Phone::stream_audio(fs::path file) {
  auto track = orbilune_phone::load_audio_file(file);
  if (!track) {
    print_stream_failed("audio", track.error());
    co_return;
  }
  // This runs as a spawned coroutine and loads the file first, so the link is checked here again
  // before it is used directly.
  if (!link_ || link_->ended()) co_return;
  // The receiver decodes by the last AudioConfig, so it goes first.
  link_->send_control(proto::AudioConfig{track->codec, track->sample_rate, track->channels});
  size_t sent = co_await pace(track->units, false);
  Json j = event("StreamDone");
  j["kind"] = "audio";
  j["count"] = sent;
  j["codec"] = track->codec;
  j["sample_rate"] = track->sample_rate;
  j["channels"] = track->channels;
  print_line(j);
}

// Reached by the quit command, by the end of stdin and by a wrong computer under --link. Closing
// the acceptor ends accept_loop(), and finish() sends a Stop if the link is still open.
void Phone::quit() {
  std::error_code ec;
  acceptor_.close(ec);
  if (discovery_) discovery_->shutdown();
  if (link_) link_->finish("quit", "local");
  // Give the last Stop its moment, then stop everything.
  auto t = std::make_shared<asio::steady_timer>(strand_, std::chrono::milliseconds(link_ ? 300 : 0));
  // The handler holds the timer itself, which would otherwise be destroyed on return and cancel
  // the wait. Stopping the context is what makes run() return.
  t->async_wait([this, t](std::error_code) { io_.stop(); });
}

// Called on the strand, one line at a time. Arguments are mostly checked before the connection, so
// a malformed command gets its own error even when nothing is connected.
void Phone::on_command(const std::string& line) {
  auto [cmd, rest] = orbilune_tools::split_command(line);
  auto error = [](const std::string& text) {
    Json j;
    j["reply"] = "error";
    j["error"] = text;
    print_line(j);
  };
  // Prints the error itself, so callers simply do nothing on null. A link in teardown counts as
  // not connected.
  auto need_link = [&]() -> Link* {
    if (!link_ || link_->ended()) {
      error("not connected");
      return nullptr;
    }
    return link_.get();
  };
  if (cmd.empty()) return;
  if (cmd == "confirm" || cmd == "decline") {
    if (auto* l = need_link()) l->confirm(cmd == "confirm");
  } else if (cmd == "stop") {
    if (auto* l = need_link()) l->finish(rest.empty() ? "user" : rest, "local");
  } else if (cmd == "forget") {
    if (auto* l = need_link()) {
      // The session stays open after this; only the pairing is given up, on this side by the next
      // line.
      l->send_control(proto::Forget{});
      store_.forget(l->remote());
    }
  } else if (cmd == "ping") {
    if (auto* l = need_link()) l->send_control(proto::Ping{wall_ms()});
  } else if (cmd == "control") {
    auto bytes = orbilune_tools::from_hex(rest);
    if (!bytes) return error("control takes hex");
    if (auto* l = need_link()) l->send_raw(proto::kChannelControl, std::move(*bytes));
  } else if (cmd == "send") {
    auto [ch, hex] = orbilune_tools::split_command(rest);
    auto channel = orbilune_tools::parse_u64(ch);
    auto bytes = orbilune_tools::from_hex(hex);
    // The channel has to fit one byte: without the check 256 would be cast to 0 and reach another
    // channel.
    if (!channel || *channel > 255 || !bytes) return error("send takes CHANNEL HEX");
    if (auto* l = need_link()) l->send_raw(static_cast<uint8_t>(*channel), std::move(*bytes));
  } else if (cmd == "input") {
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // turns into an error reply.
    auto parsed = nlohmann::json::parse(rest, nullptr, false);
    if (parsed.is_discarded()) return error("input takes a JSON batch");
    auto batch = proto::input_batch_from_json(parsed);
    if (!batch) return error("input: " + batch.error());
    if (auto* l = need_link()) l->send_raw(proto::kChannelInput, proto::encode(*batch));
  } else if (cmd == "video" || cmd == "audio") {
    if (rest.empty()) return error(cmd + " takes a file");
    if (!need_link()) return;
    if (cmd == "video")
      asio::co_spawn(strand_, stream_video(rest), asio::detached);
    else
      asio::co_spawn(strand_, stream_audio(rest), asio::detached);
  } else if (cmd == "close") {
    if (auto* l = need_link()) l->drop();
  } else if (cmd == "silent") {
    if (rest != "on" && rest != "off") return error("silent takes on or off");
    if (auto* l = need_link()) l->set_silent(rest == "on");
  } else if (cmd == "codec-config") {
    if (rest != "on" && rest != "off") return error("codec-config takes on or off");
    // Needs no connection, so it can be set before a session whose video starts by itself.
    codec_config_ = rest == "on";
  } else if (cmd == "remote-control") {
    if (rest != "on" && rest != "off") return error("remote-control takes on or off");
    remote_control_ = rest == "on";
    // Before the session is live only the value is kept; on_live() then reports it.
    if (link_ && link_->live()) send_control_state(*link_);
  } else if (cmd == "connect") {
    if (!orbilune_tools::split_host_port(rest)) return error("connect takes HOST:PORT");
    connect_to(rest, std::nullopt);
  } else if (cmd == "link") {
    auto l = orbilune_tools::parse_pair_link(rest);
    if (!l) return error("not a pairing link");
    // Leaves exit_on_refusal at false, so a wrong computer does not end the simulator here.
    connect_to(orbilune_tools::join_host_port(l->host, l->port), l->peer_id);
  } else if (cmd == "quit") {
    quit();
  } else {
    error("unknown command " + cmd);
  }
}

// Sets up the listener and prints Started, then queues the first dial and serves the context until
// quit() stops it. Returns 1 if the listener cannot be opened.
int Phone::run() {
  Json started = event("Started");
  started["peer_id"] = store_.peer_id();
  started["public_key"] = orbilune_tools::to_hex(store_.keypair().pub);
  if (opt_.listen) {
    auto hp = orbilune_tools::split_host_port(*opt_.listen);
    if (!hp) usage_error("--listen takes HOST:PORT");
    std::error_code ec;
    auto address = asio::ip::make_address(hp->first, ec);
    if (ec) usage_error("--listen needs a numeric address");
    tcp::endpoint ep(address, hp->second);
    acceptor_.open(ep.protocol(), ec);
    // Lets a restarted simulator take the same port while old connections from the last run still
    // linger in the system.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      Json j = event("StartFailed");
      j["error"] = ec.message();
      print_line(j);
      return 1;
    }
    // Read back from the socket because --listen may give port 0, which leaves the choice to the
    // system. The Hello, the Started line and the advertisement all need the real number.
    listen_port_ = acceptor_.local_endpoint().port();
    started["port"] = *listen_port_;
    if (opt_.advertise) {
      auto d = orbilune_core::discovery::Discovery::start(opt_.name, store_.peer_id(), "android", *listen_port_);
      if (d) {
        discovery_ = std::move(*d);
        discovery_->set_advertising(true);
      } else {
        // Failing to advertise does not stop the start: the phone can still be dialled by address,
        // and the error is part of the Started line.
        started["mdns_error"] = d.error();
      }
    }
  }
  // Nothing has run on the context yet, so this line comes before those of any connection.
  print_line(started);

  // Keeps io_.run() from returning when nothing is pending, as when the phone is idle and waits
  // for a command.
  auto work = asio::make_work_guard(io_);
  if (opt_.listen) asio::co_spawn(strand_, accept_loop(), asio::detached);
  if (opt_.connect) {
    if (!orbilune_tools::split_host_port(*opt_.connect)) usage_error("--connect takes HOST:PORT");
    // Posted rather than called, so that it runs on the strand, once the context is running.
    asio::post(strand_, [this] { connect_to(*opt_.connect, std::nullopt); });
  }
  if (opt_.link) {
    auto l = orbilune_tools::parse_pair_link(*opt_.link);
    if (!l) usage_error("--link takes orbilune://pair?h=HOST&p=PORT&k=ID");
    asio::post(strand_,
               [this, l = *l] { connect_to(orbilune_tools::join_host_port(l.host, l.port), l.peer_id, true); });
  }

  // The reader has a thread of its own and touches no state: lines and the end of input are both
  // posted to the strand, where they run in order.
  auto reader = orbilune_tools::start_stdin_reader(
      "phone-stdin",
      [this](std::string line) { asio::post(strand_, [this, line = std::move(line)] { on_command(line); }); },
      [this] { asio::post(strand_, [this] { quit(); }); });
  reader.detach();  // blocked in a read of stdin; ends with the process
  io_.run();
  std::fflush(stdout);
  return exit_code_;
}

}  // namespace

int main(int argc, char** argv) {
  orbilune_log::init_from_env();
  // Does not return on a bad command line, so in that case the data directory is not opened.
  Options opt = parse_options(argc, argv);
  std::string error;
  auto store = orbilune_phone::PhoneStore::open(opt.data_dir, &error);
  if (!store) {
    std::fprintf(stderr, "orbilune-phone: %s\n", error.c_str());
    return 1;
  }
  Phone phone(std::move(opt), std::move(*store));
  int rc = phone.run();
  // Detached threads (stdin, the responder's) may still run; leave at once.
  std::fflush(stdout);
  // Ends the process without running destructors or flushing stdio, which is why stdout is flushed
  // just before.
  std::_Exit(rc);
}
