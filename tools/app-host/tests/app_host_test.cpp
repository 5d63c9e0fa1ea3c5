// The app host driven as a page would drive it, over its stdin and stdout;
// with a real node, against the phone simulator on loopback.
#include <gtest/gtest.h>
#include <orbilune_proto/control.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Handed to posix_spawn, so a child gets the variables as they stand at the spawn; the last test
// changes them around a single one.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;


// A child process with pipes on stdin and stdout, read line by line.
class Child {
 public:
  // Standard error goes to `err` when given, else stays the test's.
  explicit Child(std::vector<std::string> argv, const fs::path& err = {}) {
    // Index 0 is a pipe's read end and index 1 its write end: the test writes in[1] and reads
    // out[0], the child has the other two.
    int in[2], out[2];
    // Close-on-exec keeps the test's pipe ends out of children spawned later. If the phone
    // inherited the host's in[1], close_stdin() would not give the host an end of input. The dup2
    // copies made in the child do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!err.empty()) posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    // posix_spawn wants mutable C strings. `argv` was taken by value, so these pointers refer to
    // strings that live until the constructor returns.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // args[0] is used as a path, with no search of PATH. A failure leaves pid_ at -1, which
    // started() reports and which keeps the destructor from signalling or waiting.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // With this process's copies of the child's ends closed, the end of the child shows up as end
    // of file on out_.
    in_ = in[1];
    out_ = out[0];
  }
  // Kills a child that wait_exit() has not collected, so a test that returns early leaves no
  // process behind. The exited_ check matters because a collected pid may already belong to
  // another process.
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  bool started() const { return pid_ > 0; }

  // Adds the newline that ends a command. ASSERT_EQ returns from this method only, so after a
  // failed write the calling test still runs on.
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void close_stdin() {
    ::close(in_);
    // Marks the descriptor as closed, so that the destructor does not close the same number a
    // second time.
    in_ = -1;
  }

  // The next line, or nothing at the deadline or the end of output.
  std::optional<json> next(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Lines already buffered go out before any polling. One read may bring several: with
      // "a\nb\nc" in buf_, this call returns a, the next returns b, and "c" stays until its
      // newline arrives.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // Kept before parsing, since json::parse throws on text that is not JSON and dump() should
        // still show the line.
        seen_.push_back(l);
        return json::parse(l);
      }
      // Worked out anew on each round, so output that trickles in without a newline cannot stretch
      // the limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout and an interrupted poll both go round again; the check of the time left decides
      // whether to stop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[65536];
      ssize_t n = ::read(out_, b, sizeof b);
      // Zero is the end of the child's output. An unfinished last line stays in buf_ and is not
      // returned.
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Lines up to and including the first that `pred` accepts.
  std::vector<json> until(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = 20s) {
    std::vector<json> got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // All lines share one limit: when the first takes 5 s of 20 s, the next call may wait 15 s
      // at the longest.
      auto j = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!j) break;
      got.push_back(*j);
      if (pred(*j)) return got;
    }
    // A non-fatal failure: the test goes on with the lines collected so far, which may be none. A
    // child that ended early gets here at once, without using up the limit.
    ADD_FAILURE() << "no such line; seen:\n" << dump();
    return got;
  }
  // Sends one command and returns every line up to its answer.
  std::vector<json> call(const json& cmd) {
    // Answers carry no id that is checked here, so the next reply or error is taken as this
    // command's. Send one command at a time; calls and events printed before the answer are
    // returned too, with the answer last.
    send(cmd.dump());
    return until([](const json& j) { return j.contains("reply") || j.contains("error"); });
  }
  int wait_exit() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Tells the destructor that the pid is used up.
    exited_ = true;
    // A child ended by a signal has no exit status and gives -1, so a test expecting 0 fails on a
    // crash as well.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string dump() const {
    std::string s;
    for (auto& l : seen_) s += l + "\n";
    return s;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool exited_ = false;
  // Bytes read but not yet returned; may hold several lines and a partial one.
  std::string buf_;
  // Each line returned so far, as raw text, for the failure messages.
  std::vector<std::string> seen_;
};

// A fresh directory for one test, removed with its contents. The tests declare it before their
// Child objects, so it is destroyed after them and no child is still writing when it goes.
struct TempDir {
  TempDir() {
    // The pid separates test processes running at the same time, the counter separates directories
    // within one process.
    path = fs::temp_directory_path() / ("orbilune-app-host-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // A crashed run that had the same pid may have left its directory; old settings or peers in it
    // would change the results.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
  static inline int counter = 0;
};

// Shortens each line to its kind and name so that whole sequences can be compared:
// {"emit":"app_state","payload":{...}} becomes "emit app_state". The first key that matches
// decides. Payloads of emits are dropped, while audio, screen and reply values stay in full.
std::vector<std::string> strip(const std::vector<json>& lines) {
  std::vector<std::string> s;
  for (const auto& l : lines) {
    if (l.contains("shell")) s.push_back("shell " + l["shell"].get<std::string>());
    else if (l.contains("emit")) s.push_back("emit " + l["emit"].get<std::string>());
    else if (l.contains("emit_to")) s.push_back("emit_to " + l["emit_to"].get<std::string>() + " " + l["event"].get<std::string>());
    else if (l.contains("node")) s.push_back("node " + l["node"].get<std::string>());
    else if (l.contains("audio")) s.push_back("audio " + l["audio"].dump());
    else if (l.contains("screen")) s.push_back("screen " + l["screen"].dump());
    else if (l.contains("video")) s.push_back("video");
    else if (l.contains("reply")) s.push_back("reply " + l["reply"].dump());
    else if (l.contains("error")) s.push_back("error " + l["error"].get<std::string>());
    else s.push_back(l.dump());
  }
  return s;
}

// Two lowercase digits per byte, high half first: 0x1f gives "1f". The phone's control command
// takes its message in this form.
std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

fs::path host_binary() { return ORBILUNE_APP_HOST_BIN; }

// An empty path when the build names no simulator; the tests with a real node skip themselves on
// it.
fs::path phone_binary() {
#ifdef ORBILUNE_PHONE_BIN
  return ORBILUNE_PHONE_BIN;
#else
  return {};
#endif
}

TEST(AppHostNoNode, DrivenLikeAPage) {
  TempDir dir;
  // Both the data and the home directory lie in the temporary one, so the test leaves the user's
  // own settings and Desktop alone.
  Child host({host_binary().string(), "--no-node", "--data-dir", (dir.path / "data").string(), "--name", "Desk",
              "--home", dir.path.string()});
  ASSERT_TRUE(host.started());
  auto first = host.until([](const json& j) { return j.contains("emit"); });
  // An exact comparison: nothing else may be printed before the first snapshot, and the tray is
  // updated ahead of it.
  EXPECT_EQ(strip(first), (std::vector<std::string>{"shell update_tray", "emit app_state"}));
  const json st = first.back()["payload"];
  EXPECT_EQ(st["menu"], "idle");
  EXPECT_EQ(st["peerId"], "");
  EXPECT_EQ(st["listenPort"], 0);
  EXPECT_EQ(st["computerName"], "Desk");

  EXPECT_EQ(strip(host.call({{"cmd", "nope"}})), (std::vector<std::string>{"error Command nope not found"}));
  EXPECT_EQ(strip(host.call({{"cmd", "accept_pair"}, {"args", json::object()}})),
            (std::vector<std::string>{
                "error invalid args `trust` for command `accept_pair`: command accept_pair missing required key trust"}));
  // Compares the first 26 characters only, up to "Syste", so the remaining settings do not matter
  // here.
  EXPECT_EQ(strip(host.call({{"cmd", "get_settings"}})).back().substr(0, 26), "reply {\"appearance\":\"Syste");

  auto d = host.call({{"cmd", "set_setting"}, {"args", {{"key", "discoverable"}, {"value", false}}}});
  // The expected reply is copied from the answer itself, so this checks only the order of the
  // lines; the value is checked next. An error in place of a reply makes the last element "?",
  // which cannot match.
  EXPECT_EQ(strip(d), (std::vector<std::string>{"shell update_tray", "emit app_state", "emit settings",
                                                d.back().contains("reply") ? "reply " + d.back()["reply"].dump() : "?"}));
  EXPECT_EQ(d.back()["reply"]["discoverable"], false);
  EXPECT_TRUE(fs::exists(dir.path / "data" / "settings.json"));

  // Without a node and outside demo mode the attempt shows, but no made-up phone goes live.
  auto c = host.call({{"cmd", "connect"}, {"args", {{"peerId", "p1"}}}});
  EXPECT_EQ(strip(c), (std::vector<std::string>{"shell update_tray", "emit app_state", "reply null"}));
  // Index 1 is the app_state line, after the tray update at index 0.
  EXPECT_EQ(c[1]["payload"]["menu"], "connecting");

  auto v = host.call({{"cmd", "subscribe_video"}, {"args", {{"channel", "m1"}}}});
  EXPECT_EQ(strip(v), (std::vector<std::string>{"reply null"}));
  auto bad = host.call({{"cmd", "subscribe_video"}, {"args", {{"channel", true}}}});
  EXPECT_EQ(strip(bad).back(),
            "error invalid args `channel` for command `subscribe_video`: invalid type: boolean `true`, expected a channel id");

  // The screenshot is expected in the Desktop folder under --home, and the new temporary directory
  // has none yet.
  fs::create_directories(dir.path / "Desktop");
  auto shot = host.call({{"cmd", "save_screenshot"}, {"args", {{"pngBase64", "data:image/png;base64,iVBORw0KGgo="}}}});
  ASSERT_TRUE(shot.back().contains("reply")) << host.dump();
  const std::string path = shot.back()["reply"];
  EXPECT_EQ(fs::path(path).parent_path(), dir.path / "Desktop");
  // Without its data URL prefix the picture is 12 base64 characters with one '=' of padding: 12 /
  // 4 * 3 - 1 = 8 bytes.
  EXPECT_EQ(fs::file_size(path), 8u);
  EXPECT_EQ(strip(shot), (std::vector<std::string>{"shell desktop_dir", "shell copy_png_to_clipboard", "reply \"" + path + "\""}));

  // The program ends before it could answer.
  host.send(json{{"cmd", "quit"}}.dump());
  auto rest = host.until([](const json& j) { return j.contains("shell") && j["shell"] == "exit"; });
  EXPECT_EQ(host.wait_exit(), 0);
}

// A whole session: pairing through the link of get_pair_info, accept, live,
// video to the subscribed page, the phone's control messages, stop.
TEST(AppHostRealNode, PairLiveVideoStop) {
  const fs::path phone_bin = phone_binary();
  // GTEST_SKIP leaves the test, so a build without the simulator reports it as skipped and not as
  // failed.
  if (phone_bin.empty() || !fs::exists(phone_bin)) GTEST_SKIP() << "phone simulator not built";
  TempDir dir;
  Child host({host_binary().string(), "--data-dir", (dir.path / "host").string(), "--name", "Desk", "--listen",
              "127.0.0.1:0", "--no-mdns", "--heartbeat-ms", "200"});
  ASSERT_TRUE(host.started());
  // Port 0 lets the system pick a free port, so the test waits for a snapshot that names the real
  // one. The check for "emit" comes first because operator[] on a const json requires the key to
  // exist.
  host.until([](const json& j) { return j.contains("emit") && j["payload"]["listenPort"] != 0; });

  auto info = host.call({{"cmd", "get_pair_info"}});
  ASSERT_TRUE(info.back().contains("reply")) << host.dump();
  std::string url = info.back()["reply"]["url"];
  const std::string peer_id = info.back()["reply"]["peerId"];
  EXPECT_EQ(peer_id.size(), 12u);
  // The simulator dials loopback; the link's address is this computer's LAN address.
  const int port = info.back()["reply"]["port"];
  url = "orbilune://pair?h=127.0.0.1&p=" + std::to_string(port) + "&k=" + peer_id;

  Child phone({phone_bin.string(), "--data-dir", (dir.path / "phone").string(), "--name", "Pixel 8", "--model", "Pixel 8",
               "--link", url, "--auto-confirm", "--heartbeat-ms", "200"});
  ASSERT_TRUE(phone.started());

  auto req = host.until([](const json& j) { return j.contains("emit") && j["payload"]["menu"] == "request"; });
  auto names = strip(req);
  // Both calls must come somewhere before the request's snapshot; their order between themselves
  // is left open.
  EXPECT_NE(std::find(names.begin(), names.end(), "shell notify"), names.end()) << host.dump();
  EXPECT_NE(std::find(names.begin(), names.end(), "shell post_show_popover"), names.end());
  const json pending = req.back()["payload"];
  EXPECT_EQ(pending["peer"]["name"], "Pixel 8");
  EXPECT_EQ(pending["incoming"], true);
  EXPECT_EQ(pending["sas"].get<std::string>().size(), 7u);

  // Subscribed before the session exists, so the channel is known before the first frame can
  // arrive.
  host.call({{"cmd", "subscribe_video"}, {"args", {{"channel", "mirror"}}}});
  auto acc = host.call({{"cmd", "accept_pair"}, {"args", {{"trust", true}}}});
  // The answer to the request has to go to the node before anything else is printed, and the node
  // has to take it.
  EXPECT_EQ(strip(acc).front(), "node send_cmd");
  EXPECT_EQ(acc.front()["taken"], true);

  auto live = host.until([](const json& j) { return j.contains("emit") && j["payload"]["menu"] == "live"; });
  // The event thread goes live while accept_pair is still answering, so its
  // first calls may come before that reply.
  names = strip(acc);
  // Joins the lines of both waits, then looks for each expected call anywhere among them, because
  // which side of the reply a call lands on depends on the threads.
  for (auto& n : strip(live)) names.push_back(n);
  for (const char* want : {"node send_raw", "screen {\"SessionLive\":{\"addr\":\"127.0.0.1\",\"model\":\"Pixel 8\"}}",
                           "shell hide_popover", "shell post_open_mirror_window"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want << "\n" << host.dump();
  }
  const json on = live.back()["payload"];
  EXPECT_EQ(on["trusted"], true);
  EXPECT_EQ(on["peer"]["name"], "Pixel 8");
  ASSERT_EQ(on["recents"].size(), 1u);

  // The phone reports its screen; a key frame then reaches the page.
  const auto info_msg = orbilune_proto::encode(orbilune_proto::ControlMsg{
      orbilune_proto::DeviceInfo{1080, 2400, 2.75f, 0, std::nullopt, "Pixel 8", "Google"}});
  // The message is encoded by the same protocol library and passed as hex, so the simulator can
  // send it on as bytes.
  phone.send("control " + hex(info_msg));
  auto dev = host.until([](const json& j) { return j.contains("emit") && !j["payload"]["device"].is_null(); });
  // The reported screen is 1080 by 2400, which the page sees as "1080p".
  EXPECT_EQ(dev.back()["payload"]["stats"]["quality"], "1080p");
  EXPECT_EQ(dev.back()["payload"]["device"]["manufacturer"], "Google");

  // These 30 hex digits are 15 bytes. The page's line gives a length of 6, so 9 of them go ahead
  // of the frame data.
  phone.send("send 1 000000000000000101000000016588");
  auto vid = host.until([](const json& j) { return j.contains("video"); });
  EXPECT_EQ(vid.back()["video"], (json{{"channel", "mirror"}, {"pts_us", 1}, {"key", true}, {"len", 6}}));

  // A tray update and the held-back snapshot of the phone's last reports may
  // still come ahead of the stop's own calls.
  auto stop = strip(host.call({{"cmd", "stop_session"}}));
  // Tray updates are dropped wherever they stand, snapshots only at the front: the first line left
  // must be the stop's own call, and later snapshots may belong to it.
  std::erase(stop, "shell update_tray");
  while (!stop.empty() && stop.front() == "emit app_state") stop.erase(stop.begin());
  ASSERT_FALSE(stop.empty());
  EXPECT_EQ(stop.front(), "node stop");
  // The phone sees the session end with the user's reason.
  auto phone_end = phone.until([](const json& j) { return j.value("event", "") == "Ended"; });
  // Searches the whole line, so the test does not depend on which field of the event holds the
  // reason.
  EXPECT_NE(phone_end.back().dump().find("user"), std::string::npos) << phone_end.back().dump();
  EXPECT_EQ(host.call({{"cmd", "get_state"}}).back()["reply"]["menu"], "idle");
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0);
}

// The phone chooses its name and model, and both end up in the host's log. Control characters in
// them must be written as visible escapes, or a phone could add lines of its own to the log.
TEST(AppHostRealNode, PhoneTextWithLineBreaksStaysOnOneLogLine) {
  const fs::path phone_bin = phone_binary();
  if (phone_bin.empty() || !fs::exists(phone_bin)) GTEST_SKIP() << "phone simulator not built";
  TempDir dir;
  // The host's standard error goes here, inside the temporary directory, so the test can read it
  // back.
  const fs::path err = dir.path / "host.log";
  Child host({host_binary().string(), "--data-dir", (dir.path / "host").string(), "--name", "Desk", "--listen",
              "127.0.0.1:0", "--no-mdns"},
             err);
  ASSERT_TRUE(host.started());
  host.until([](const json& j) { return j.contains("emit") && j["payload"]["listenPort"] != 0; });
  auto info = host.call({{"cmd", "get_pair_info"}});
  ASSERT_TRUE(info.back().contains("reply")) << host.dump();
  const std::string url = "orbilune://pair?h=127.0.0.1&p=" + std::to_string(info.back()["reply"]["port"].get<int>()) +
                          "&k=" + info.back()["reply"]["peerId"].get<std::string>();
  // The name has a newline followed by text that looks like a log entry; the model has a carriage
  // return and a terminal escape sequence.
  Child phone({phone_bin.string(), "--data-dir", (dir.path / "phone").string(), "--name",
               "Pixel\nINFO orbilune::app: live with forged", "--model", "P8\r\x1b[2J", "--link", url, "--auto-confirm"});
  ASSERT_TRUE(phone.started());
  host.until([](const json& j) { return j.contains("emit") && j["payload"]["menu"] == "request"; });

  // The request's line comes before its snapshot is emitted.
  std::ifstream in(err);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const std::string want = R"(pair request from Pixel\nINFO orbilune::app: live with forged (P8\r\u{1b}[2J), incoming=true)";
  // A newline written as it came would cut the text in two, and the count would be 0.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(want) != l.npos; }), 1);
  for (const auto& l : lines) {
    // rfind from position 0 matches only at the start of the line. The tail of a split entry would
    // start with "INFO" and fail.
    EXPECT_EQ(l.rfind("20", 0), 0u) << "every line is a whole log line: " << l;
    // Read as unsigned, so the bytes of UTF-8 text, 0x80 and up, do not count as negative and fail
    // the comparison.
    for (unsigned char c : l) EXPECT_GE(c, 0x20) << l;
  }
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0);
}

// The host ends its process the moment the exit is asked for, as the program
// does soon after: a quit while live must still get the phone its Stop.
TEST(AppHostRealNode, QuitWhileLiveTellsThePhoneWhy) {
  const fs::path phone_bin = phone_binary();
  if (phone_bin.empty() || !fs::exists(phone_bin)) GTEST_SKIP() << "phone simulator not built";
  TempDir dir;
  Child host({host_binary().string(), "--data-dir", (dir.path / "host").string(), "--name", "Desk", "--listen",
              "127.0.0.1:0", "--no-mdns", "--heartbeat-ms", "200"});
  ASSERT_TRUE(host.started());
  auto listening = host.until([](const json& j) { return j.contains("emit") && j["payload"]["listenPort"] != 0; });
  const json st = listening.back()["payload"];
  const std::string url = "orbilune://pair?h=127.0.0.1&p=" + std::to_string(st["listenPort"].get<int>()) +
                          "&k=" + st["peerId"].get<std::string>();
  Child phone({phone_bin.string(), "--data-dir", (dir.path / "phone").string(), "--name", "Pixel 8", "--model", "Pixel 8",
               "--link", url, "--auto-confirm", "--heartbeat-ms", "200"});
  ASSERT_TRUE(phone.started());
  host.until([](const json& j) { return j.contains("emit") && j["payload"]["menu"] == "request"; });
  host.call({{"cmd", "accept_pair"}, {"args", {{"trust", true}}}});
  host.until([](const json& j) { return j.contains("emit") && j["payload"]["menu"] == "live"; });
  // The phone has to be live as well before the quit, or its Ended would not be that of a running
  // session.
  phone.until([](const json& j) { return j.value("event", "") == "Live"; });

  host.send(json{{"cmd", "quit"}}.dump());
  host.until([](const json& j) { return j.contains("shell") && j["shell"] == "exit"; });
  // The host process is gone before the phone's output is read for the end, so the reason must
  // have been sent before the exit.
  EXPECT_EQ(host.wait_exit(), 0);
  auto end = phone.until([](const json& j) { return j.value("event", "") == "Ended"; });
  // Only a Stop that arrived can carry "quit"; a connection that just broke off could not tell the
  // phone this reason.
  EXPECT_EQ(end.back().value("reason", ""), "quit") << phone.dump();
}

// A trusted phone comes back from a new address and the user quits at once,
// while the node's writer still has the new address in hand (its rename is
// held): the exit waits for the write, so the next start dials the phone
// where it now is.
TEST(AppHostRealNode, QuitRightAfterAReconnectionKeepsThePhonesNewAddress) {
  const fs::path phone_bin = phone_binary();
  if (phone_bin.empty() || !fs::exists(phone_bin)) GTEST_SKIP() << "phone simulator not built";
  TempDir dir;
  const fs::path data = dir.path / "host";
  // Each start shares the data directory, so the second host finds the peer trusted in the first;
  // only the listen address changes.
  auto host_args = [&](const std::string& listen) {
    return std::vector<std::string>{host_binary().string(), "--data-dir", data.string(), "--name", "Desk", "--listen",
                                    listen, "--no-mdns", "--heartbeat-ms", "200"};
  };
  // The phone keeps its data directory too, so it comes back as the same peer. Its --hello-port of
  // 7001 is the port expected in last_addr.
  auto phone_args = [&](std::vector<std::string> more) {
    std::vector<std::string> a{phone_bin.string(), "--data-dir", (dir.path / "phone").string(), "--name", "Pixel 8",
                               "--model", "Pixel 8", "--hello-port", "7001", "--heartbeat-ms", "200"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // Problems come back as text in parentheses, which matches no address, so the failed comparison
  // shows what was found.
  auto last_addr = [&] {
    std::ifstream in(data / "peers.json");
    // With exceptions off, a missing or broken file gives a discarded value instead of a throw.
    const json j = json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.contains("peers") || j["peers"].size() != 1) return std::string("(no single peer)");
    return j["peers"][0]["last_addr"].is_string() ? j["peers"][0]["last_addr"].get<std::string>() : "(null)";
  };

  // Declared outside the block because the second host has to listen on the same port.
  std::string port;
  {
    // First session: pair and trust the phone, then end both programs so that peers.json is
    // settled before it is read.
    Child host(host_args("127.0.0.1:0"));
    ASSERT_TRUE(host.started());
    auto listening = host.until([](const json& j) { return j.contains("emit") && j["payload"]["listenPort"] != 0; });
    const json st = listening.back()["payload"];
    port = std::to_string(st["listenPort"].get<int>());
    Child phone(phone_args({"--link", "orbilune://pair?h=127.0.0.1&p=" + port + "&k=" + st["peerId"].get<std::string>(),
                            "--auto-confirm"}));
    host.until([](const json& j) { return j.contains("emit") && j["payload"]["menu"] == "request"; });
    host.call({{"cmd", "accept_pair"}, {"args", {{"trust", true}}}});
    phone.until([](const json& j) { return j.value("event", "") == "Live"; });
    host.close_stdin();
    EXPECT_EQ(host.wait_exit(), 0);
  }
  ASSERT_EQ(last_addr(), "127.0.0.1:7001");

  // The same port again, with peers.json's rename held for a while.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Copied because setenv may invalidate what getenv returned. The extra option is appended after
  // a colon: "a=1" becomes "a=1:verify_asan_link_order=0". AddressSanitizer would otherwise refuse
  // to start with another library loaded ahead of its runtime.
  const std::string asan_before = asan ? asan : "";
  ::setenv("LD_PRELOAD", ORBILUNE_SLOW_PEERS, 1);
  ::setenv("ASAN_OPTIONS", (asan_before + (asan_before.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  ::setenv("ORBILUNE_TEST_SLOW_PEERS_MS", "1500", 1);
  // The child receives its environment in this constructor, so the variables can be removed
  // directly afterwards and the phone starts without the preloaded library.
  Child host(host_args("127.0.0.1:" + port));
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("ORBILUNE_TEST_SLOW_PEERS_MS");
  // A variable that was unset is removed again rather than left empty. By now the pointer is only
  // compared with null; the text comes from the copy.
  if (asan) ::setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
  else ::unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(host.started());
  auto listening = host.until([](const json& j) { return j.contains("emit") && j["payload"]["listenPort"] != 0; });
  ASSERT_EQ(std::to_string(listening.back()["payload"]["listenPort"].get<int>()), port);

  // No link and no --auto-confirm this time: the phone dials the host itself, from another
  // loopback address.
  Child phone(phone_args({"--connect", "127.0.0.1:" + port, "--from", "127.0.0.2"}));
  // No accept_pair is sent, so the session can only go live because the phone was trusted before.
  host.until([](const json& j) { return j.contains("emit") && j["payload"]["menu"] == "live"; });
  host.send(json{{"cmd", "quit"}}.dump());
  host.until([](const json& j) { return j.contains("shell") && j["shell"] == "exit"; });
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_EQ(last_addr(), "127.0.0.2:7001");
}

}  // namespace
