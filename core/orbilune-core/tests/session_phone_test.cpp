// A first pairing with an independent phone (tests/peers/session_phone.py,
// dissononce + cbor2 + cryptography): the node's responder handshake, then
// run_session with the node's real shared state, over loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "orbilune_core/handshake.hpp"
#include "orbilune_core/identity.hpp"
#include "orbilune_core/session/session.hpp"
#include "orbilune_core/shared.hpp"
#include "orbilune_core/trust_store.hpp"
#include "session_test_util.hpp"

// Runs one whole first pairing over loopback, with a Python script in a child process as the phone
// and the node's handshake, session and trust store on our side. The session is a coroutine served
// by two threads, while the test thread steers it through Shared and watches two streams: node
// events from the channel and JSON lines from the child's standard output. The script prints its
// code first and, after the end, a report of what it received. Events are consumed as they are
// searched, so they must be asked for in the order they are emitted.
extern char** environ;

using namespace session_test;
namespace core = orbilune_core;
namespace types = orbilune_core::types;
using core::session::SessCmd;

namespace {

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v && *v ? v : fallback;
}

std::string to_hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The high half comes first, so 0x3c becomes "3c" and each byte gives two digits.
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// The phone script as a child process; its JSON lines are read from a pipe.
class Phone {
 public:
  explicit Phone(std::vector<std::string> args) {
    const std::string python = env_or("ORBILUNE_PYTHON", "/usr/bin/python3");
    const std::string script =
        env_or("ORBILUNE_SOURCE_DIR", "/work/main") + "/core/orbilune-core/tests/peers/session_phone.py";
    args.insert(args.begin(), {python, script});
    int fds[2];
    // Both ends close on exec, so the child keeps just the copy that adddup2 makes as its standard
    // output. If the pipe fails, pid_ and out_ stay -1, started() is false and the destructor has
    // nothing to do.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    // The pointers lead into the strings of args, so args must not change from here until the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number and may leave the pid unspecified on failure, hence the
    // explicit -1.
    if (posix_spawn(&pid_, python.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Phone() {
    if (out_ >= 0) ::close(out_);
    // A result of 0 means the child still runs, so it is killed and then waited for. If it has
    // exited already, this same call collects it and no zombie stays behind.
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  // The next JSON line, or nothing by the deadline.
  std::optional<nlohmann::json> next(std::chrono::milliseconds within = 20s) {
    // One deadline covers all the reads, so output arriving in small pieces does not extend the
    // wait.
    const auto deadline = Clock::now() + within;
    for (;;) {
      // The buffer is searched before any reading, because one read may bring several lines; the
      // rest stays for the next call.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // With exceptions turned off, a malformed line gives a discarded JSON value, not an empty
        // optional.
        return nlohmann::json::parse(l, nullptr, false);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // End of output or a read error. An unfinished line still in the buffer is not returned.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// The next event of type T from the node's event channel (others are kept).
template <class T>
std::optional<T> next_event(core::Receiver<types::Event>& rx, std::vector<types::Event>& seen,
                            std::chrono::milliseconds within = 20s) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    auto ev = rx.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!ev) break;
    // Events of other types go to seen and are gone from the channel. Asking for Audio before
    // Video would therefore use up the Video, and a later search for it would fail.
    seen.push_back(*ev);
    if (auto* p = std::get_if<T>(&*ev)) return *p;
  }
  return std::nullopt;
}

}  // namespace

TEST(SessionPhone, FirstPairingWithAnIndependentPhone) {
  // The process id keeps runs at the same time apart, and the removal clears what an earlier
  // process with that id may have left in the store.
  const auto dir = std::filesystem::temp_directory_path() / ("orbilune-session-phone-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  // Port 0 lets the system pick a free port, which the phone is then told on its command line.
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto ours = core::identity::Identity::generate();
  ASSERT_TRUE(ours);
  auto [ev_tx, ev_rx] = core::unbounded_channel<types::Event>();
  core::LocalDevice local{"Desk", "linux", "ThinkPad", dir, false};
  auto shared = std::make_shared<core::Shared>(local, *ours, core::NodeConfig{}, 4242, ev_tx, nullptr,
                                               core::identity::TrustStore::load(dir));
  auto claim = shared->try_claim();
  ASSERT_TRUE(claim);

  // The test makes the phone's key itself, so that it can work out the peer id expected in the
  // Live event.
  const Key32 phone_static = random_key();
  const Key32 phone_public = core::identity::public_key_of(phone_static);
  Phone phone({"--connect", "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), "--static",
               to_hex(phone_static)});
  ASSERT_TRUE(phone.started());

  std::promise<std::optional<core::session::LostSession>> ended;
  std::string failure;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await acceptor.async_accept(asio::use_awaitable);
        sock.set_option(tcp::no_delay(true));
        uint8_t mode = 0;
        co_await asio::async_read(sock, asio::buffer(&mode, 1), asio::use_awaitable);
        // The callback answers no for each key, so no phone counts as known and the session has to
        // go through pairing.
        auto hs = co_await core::handshake::respond(sock, mode, core::handshake::Keypair::from_private(ours->private_key),
                                                     [](const Key32&) { return false; });
        if (!hs) {
          failure = "handshake failed";
          ended.set_value(std::nullopt);
          co_return;
        }
        // Read before the call below, which moves the socket away.
        const auto peer = sock.remote_endpoint();
        auto r = co_await core::session::run_session(std::move(sock), std::move(*hs), std::nullopt, peer, claim->id,
                                                     false, shared, claim->commands);
        ended.set_value(std::move(r));
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ctx.run(); });

  std::vector<types::Event> seen;
  auto sas_line = phone.next();
  ASSERT_TRUE(sas_line && sas_line->contains("sas")) << (sas_line ? sas_line->dump() : "no line");
  auto req = next_event<types::PairRequest>(ev_rx, seen);
  ASSERT_TRUE(req) << failure;
  EXPECT_EQ(req->sas, (*sas_line)["sas"].get<std::string>());  // both screens show the same code
  EXPECT_EQ(req->peer_name, "Pixel");
  EXPECT_TRUE(req->incoming);

  // The phone has confirmed already; the local accept makes it live.
  ASSERT_TRUE(shared->send_cmd(SessCmd::Confirm{true, true}));
  auto live = next_event<types::Live>(ev_rx, seen);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->trusted);
  EXPECT_EQ(live->peer.id, core::identity::peer_id_of(phone_public));

  auto info = next_event<types::Control>(ev_rx, seen);
  ASSERT_TRUE(info);
  auto* di = std::get_if<orbilune_proto::DeviceInfo>(&info->msg);
  ASSERT_TRUE(di);
  EXPECT_EQ(di->w, 1080u);
  EXPECT_FLOAT_EQ(di->density, 2.75f);
  auto video = next_event<types::Video>(ev_rx, seen);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->pts_us, 33333u);
  EXPECT_TRUE(video->key);
  // 131234 bytes exceed the 65535 that one Noise message can hold, so the unit must have been put
  // together from several.
  ASSERT_EQ(video->data.size(), 2u * 65000u + 1234u);
  // Checks 33 places; at 4099 the byte must be 93. Data displaced by 65000 bytes would be off by
  // 24 everywhere, so a lost or swapped piece shows up.
  for (std::size_t i = 0; i < video->data.size(); i += 4099) ASSERT_EQ(video->data[i], static_cast<uint8_t>(i * 31));
  auto audio = next_event<types::Audio>(ev_rx, seen);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->pts_us, 44444u);
  EXPECT_EQ(audio->data, std::vector<uint8_t>(300, 0xAA));

  ASSERT_TRUE(shared->send_cmd(SessCmd::Stop{"user"}));
  auto end = next_event<types::Ended>(ev_rx, seen);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, "user");
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // A session stopped on purpose leaves no LostSession, so there is nothing to reconnect to.
  EXPECT_FALSE(f.get());

  auto report = phone.next();
  ASSERT_TRUE(report) << "no report from the phone";
  ASSERT_FALSE(report->contains("exception")) << report->dump();
  const auto& hello = (*report)["hello"];
  EXPECT_EQ(hello["proto"], 1);
  EXPECT_EQ(hello["app"], "0.1.0");
  EXPECT_EQ(hello["name"], "Desk");
  EXPECT_EQ(hello["os"], "linux");
  EXPECT_EQ(hello["model"], "ThinkPad");
  EXPECT_EQ(hello["caps"], nlohmann::json::array());
  EXPECT_EQ(hello["port"], 4242);
  EXPECT_EQ((*report)["confirm"], true);
  EXPECT_EQ((*report)["stop"], "user");
  EXPECT_EQ((*report)["eof"], true);
  EXPECT_GE((*report)["pings"].get<int>(), 1);
  // The phone's Ping was answered with its own time.
  EXPECT_EQ((*report)["pong_t"], 1234567890123ull);
  // Our Hello came first, our Stop last.
  const auto& order = (*report)["order"];
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "Hello");
  EXPECT_EQ(order.back(), "Stop");

  // The trusted phone is in the store with the address from its Hello.
  auto peers = shared->trusted_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].name, "Pixel");
  // The host part comes from the connection and the port from the Hello, as the phone's own
  // outgoing port would be no use for dialling it.
  EXPECT_EQ(peers[0].last_addr, std::optional<std::string>("127.0.0.1:5555"));

  work.reset();
  ctx.stop();
  // The coroutine refers to locals of this test, so both threads must be finished before they go
  // away, and before the store's directory is removed.
  for (auto& t : threads) t.join();
  std::filesystem::remove_all(dir);
}
