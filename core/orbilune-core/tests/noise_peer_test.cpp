// Our handshake against an independent implementation (dissononce under
// Debian's python3), both roles, over loopback TCP, with the pairing code and
// the first transport records in both directions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handshake_support.hpp"
#include "orbilune_core/handshake.hpp"

// Passed to posix_spawn below so that the child inherits the test's environment.
extern char** environ;

namespace hs = orbilune_core::handshake;
using orbilune_test::Spawned;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// Two lowercase digits per byte, high nibble first, so 0x0a gives "0a". Keys travel to the peer
// and back as such text and are compared as strings, so padding and case matter.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The python peer as a child process with its stdout on a pipe.
class Peer {
 public:
  // Builds the command line as interpreter, script, then the caller's arguments. A failed pipe or
  // spawn doesn't throw; it leaves pid_ at -1, so callers check started() before they wait for
  // output.
  explicit Peer(std::vector<std::string> args) {
    const std::string python = env_or("ORBILUNE_PYTHON", "/usr/bin/python3");
    const std::string script = env_or("ORBILUNE_SOURCE_DIR", "/work/main") + "/core/orbilune-core/tests/peers/noise_peer.py";
    args.insert(args.begin(), {python, script});
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes on its stdout
    // loses the flag, so that copy is the child's single hold on the pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    // The pointers refer to the strings inside args, which therefore must not change until
    // posix_spawn returns. The list has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number, and pid_ has no defined value after a failure, hence
    // the explicit -1.
    if (posix_spawn(&pid_, python.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end is closed by now. Left open, it would keep read() from reporting end
    // of file once the child exits.
    out_ = fds[0];
  }
  // Reaps the child in either case: the WNOHANG call collects one that has already exited, and a
  // result of 0 means it still runs, so it is killed and then waited for. No zombie stays behind.
  ~Peer() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  bool started() const { return pid_ > 0; }

  // The next line that starts with `prefix` (prefix removed), or nothing by the deadline.
  std::optional<std::string> line(const std::string& prefix, std::chrono::seconds within = 20s) {
    // One deadline covers the whole call, so lines with other prefixes don't extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      // Buffered lines are used up before polling, because poll knows nothing of bytes already
      // read. If one read brings both a PORT and a RESULT line, the call for PORT leaves the
      // RESULT line in buf_ for the next call.
      auto nl = buf_.find('\n');
      while (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // Lines that don't match are dropped for good, so prefixes must be asked for in the order
        // the peer prints them: PORT before RESULT.
        if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
        nl = buf_.find('\n');
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout and a poll error both end as nothing. When the child closes its stdout, poll
      // wakes, read gives 0 and the call ends early; a last line without a newline is then not
      // returned.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Nothing means that no RESULT line came in time or before end of file. A line that isn't valid
  // JSON makes parse throw, which fails the test.
  std::optional<nlohmann::json> result() {
    auto l = line("RESULT ");
    if (!l) return std::nullopt;
    return nlohmann::json::parse(*l);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// What our side saw of one connection: on success result is set and received holds the decrypted
// texts in order; otherwise failure holds the reason and received stays empty.
struct Exchange {
  std::optional<hs::HandshakeResult> result;
  std::string failure;
  std::vector<std::string> received;
};

// The last line relies on HandshakeError being the one alternative left; std::get would throw for
// another.
std::string failure_text(const hs::Failure& f) {
  if (std::holds_alternative<hs::IkRefused>(f)) return "ik refused";
  if (std::holds_alternative<hs::Busy>(f)) return "busy";
  return std::get<hs::HandshakeError>(f).text();
}

// A failed read turns into an empty record. That is too short to hold a tag, so it shows up in
// received as a failed open instead of ending the exchange.
asio::awaitable<Bytes> read_record(asio::ip::tcp::socket& s) {
  auto f = co_await hs::read_frame(s);  // a transport record has the same u16 frame
  co_return f ? *f : Bytes{};
}

// Two records each way with nonces 0 and 1, as the session will count them.
asio::awaitable<void> transport(asio::ip::tcp::socket& s, Exchange& ex) {
  // Needs ex.result to be set, so both callers emplace it first.
  const auto& t = ex.result->transport;
  // Both records are written before one is read, so a peer that also reads first is not left
  // waiting. The second loop starts at nonce 0 again because each direction counts its own.
  for (uint64_t n = 0; n < 2; ++n) {
    const std::string text = "from-cpp-" + std::to_string(n);
    auto ct = t.seal(n, Bytes(text.begin(), text.end()));
    co_await hs::write_frame(s, *ct);
  }
  for (uint64_t n = 0; n < 2; ++n) {
    auto rec = co_await read_record(s);
    auto pt = t.open(n, rec);
    // The error text takes the place of the plaintext, so the comparison with the expected list
    // prints the reason.
    ex.received.push_back(pt ? std::string(pt->begin(), pt->end()) : "open failed: " + pt.error().message);
  }
}

// Handles a single connection. The mode byte is taken off the socket here because respond()
// expects it as an argument and continues with what follows it.
asio::awaitable<Exchange> serve(asio::ip::tcp::acceptor& acceptor, hs::Keypair local, hs::AcceptsIk accepts) {
  Exchange ex;
  auto s = co_await acceptor.async_accept(asio::use_awaitable);
  uint8_t mode = 0;
  co_await asio::async_read(s, asio::buffer(&mode, 1), asio::use_awaitable);
  auto r = co_await hs::respond(s, mode, std::move(local), std::move(accepts));
  if (!r) {
    ex.failure = failure_text(r.error());
    co_return ex;
  }
  ex.result.emplace(std::move(*r));
  co_await transport(s, ex);
  co_return ex;
}

// The presence of rs picks the pattern: with the peer's static key the dial uses IK, without it
// XX.
asio::awaitable<Exchange> dial_and_talk(std::string address, hs::Keypair local, std::optional<hs::Key32> rs) {
  Exchange ex;
  auto d = co_await hs::dial(std::move(address), std::move(local), rs, 10s);
  if (!d) {
    // Gives the same words as failure_text, so the tests can compare a refusal in either role with
    // one string.
    ex.failure = d.error().kind == hs::DialError::IkRefused ? "ik refused" : d.error().text;
    co_return ex;
  }
  ex.result.emplace(std::move(d->result));
  co_await transport(d->stream, ex);
  co_return ex;
}

const std::vector<std::string> kFromPython{"from-python-0", "from-python-1"};
const std::vector<std::string> kFromCpp{"from-cpp-0", "from-cpp-1"};

}  // namespace

// The acceptor comes before the peer because its port goes on the peer's command line. No accept
// callback is passed, since this run uses XX, where the pairing code takes that part.
TEST(NoisePeer, PythonInitiatorXxAgainstOurResponder) {
  asio::io_context io;
  auto acceptor = orbilune_test::loopback_acceptor(io);
  auto server = hs::generate_keypair();
  auto phone = hs::generate_keypair();
  Peer py({"initiate", "--pattern", "xx", "--connect", "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
           "--static", hex(phone.priv)});
  ASSERT_TRUE(py.started());
  Spawned<Exchange> ours(io, serve(acceptor, server, nullptr));
  orbilune_test::run(io);
  // The peer's result line waits in the pipe while io runs, so it can be read afterwards.
  auto r = py.result();
  ASSERT_TRUE(r);
  ASSERT_TRUE(ours.done());
  ASSERT_TRUE(ours.get().result) << ours.get().failure;
  ASSERT_TRUE((*r)["ok"].get<bool>()) << r->dump();
  const auto& res = *ours.get().result;
  ASSERT_TRUE(res.sas);
  EXPECT_EQ((*r)["sas"], *res.sas);  // both sides derive the same six digits
  EXPECT_EQ(res.sas->size(), 7u);
  EXPECT_FALSE(res.ik);
  // Each side must report the static key the other one holds; the phone's public key reaches us
  // through the handshake alone.
  EXPECT_EQ((*r)["remote_static"], hex(server.pub));
  EXPECT_EQ(res.remote_static, phone.pub);
  EXPECT_EQ((*r)["received"], kFromCpp);
  EXPECT_EQ(ours.get().received, kFromPython);
}

// The two rounds differ just in what the accept callback answers, which the peer sees as answer
// byte 0 or 1.
TEST(NoisePeer, PythonInitiatorIkAcceptedAndRefused) {
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "unknown");
    asio::io_context io;
    auto acceptor = orbilune_test::loopback_acceptor(io);
    auto server = hs::generate_keypair();
    auto phone = hs::generate_keypair();
    Peer py({"initiate", "--pattern", "ik", "--connect",
             "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), "--static", hex(phone.priv), "--remote",
             hex(server.pub)});
    ASSERT_TRUE(py.started());
    // The callback also compares the key, so acceptance shows that it was given the initiator's
    // real static key. It captures by reference, which holds because io finishes within this
    // round.
    Spawned<Exchange> ours(io, serve(acceptor, server, [&](const hs::Key32& k) { return trusted && k == phone.pub; }));
    orbilune_test::run(io);
    auto r = py.result();
    ASSERT_TRUE(r);
    ASSERT_TRUE(ours.done());
    if (trusted) {
      ASSERT_TRUE(ours.get().result) << ours.get().failure;
      ASSERT_TRUE((*r)["ok"].get<bool>()) << r->dump();
      EXPECT_EQ((*r)["answer"], 0);
      EXPECT_TRUE(ours.get().result->ik);
      // IK has no pairing code: the optional is empty on our side and the peer's JSON has null.
      EXPECT_FALSE(ours.get().result->sas);
      EXPECT_TRUE((*r)["sas"].is_null());
      EXPECT_EQ(ours.get().result->remote_static, phone.pub);
      EXPECT_EQ((*r)["received"], kFromCpp);
      EXPECT_EQ(ours.get().received, kFromPython);
    } else {
      EXPECT_EQ(ours.get().failure, "ik refused");
      EXPECT_EQ((*r)["answer"], 1);
      EXPECT_EQ((*r)["rest"], "");  // the single byte 1, then the close
    }
  }
}

// Here the peer picks the port and prints it, so that line must be read before we can dial.
// Without a remote key our side announces mode 1, XX.
TEST(NoisePeer, OurDialXxAgainstPythonResponder) {
  auto server = hs::generate_keypair();  // the phone's key here
  auto ours_key = hs::generate_keypair();
  Peer py({"respond", "--static", hex(server.priv)});
  ASSERT_TRUE(py.started());
  auto port = py.line("PORT ");
  ASSERT_TRUE(port);
  asio::io_context io;
  Spawned<Exchange> ours(io, dial_and_talk("127.0.0.1:" + *port, ours_key, std::nullopt));
  orbilune_test::run(io);
  auto r = py.result();
  ASSERT_TRUE(r);
  ASSERT_TRUE(ours.get().result) << ours.get().failure;
  ASSERT_TRUE((*r)["ok"].get<bool>()) << r->dump();
  EXPECT_EQ((*r)["mode"], 1);
  EXPECT_EQ((*r)["sas"], *ours.get().result->sas);
  EXPECT_EQ((*r)["remote_static"], hex(ours_key.pub));
  EXPECT_EQ(ours.get().result->remote_static, server.pub);
  EXPECT_EQ((*r)["received"], kFromCpp);
  EXPECT_EQ(ours.get().received, kFromPython);
}

TEST(NoisePeer, OurDialIkAgainstPythonResponderAcceptedAndRefused) {
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "unknown");
    auto phone = hs::generate_keypair();
    auto ours_key = hs::generate_keypair();
    std::vector<std::string> args{"respond", "--static", hex(phone.priv)};
    // Leaving out --accept is all that makes our key unknown to the peer in the second round.
    if (trusted) args.insert(args.end(), {"--accept", hex(ours_key.pub)});
    Peer py(args);
    ASSERT_TRUE(py.started());
    auto port = py.line("PORT ");
    ASSERT_TRUE(port);
    asio::io_context io;
    Spawned<Exchange> ours(io, dial_and_talk("127.0.0.1:" + *port, ours_key, phone.pub));
    orbilune_test::run(io);
    auto r = py.result();
    ASSERT_TRUE(r);
    ASSERT_TRUE(ours.done());
    // Checked before the branch, because the mode byte goes out whether or not the peer then
    // accepts.
    EXPECT_EQ((*r)["mode"], 2);
    if (trusted) {
      ASSERT_TRUE(ours.get().result) << ours.get().failure;
      ASSERT_TRUE((*r)["ok"].get<bool>()) << r->dump();
      EXPECT_TRUE(ours.get().result->ik);
      EXPECT_FALSE(ours.get().result->sas);
      EXPECT_EQ((*r)["received"], kFromCpp);
      EXPECT_EQ(ours.get().received, kFromPython);
    } else {
      EXPECT_EQ(ours.get().failure, "ik refused");
      EXPECT_EQ((*r)["refused"], true);
    }
  }
}
