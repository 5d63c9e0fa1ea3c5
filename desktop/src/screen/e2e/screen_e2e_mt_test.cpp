// The screen worker inside the application: a real node on loopback, the
// phone simulator as the phone, the page commands as the pages call them,
// and the fake adb as the phone's debugging bridge.
#include "fake_adb.hpp"

#include <orbilune/screen/screen_worker.hpp>

#include <orbilune/app/events.hpp>
#include <orbilune/app/worker_thread.hpp>
#include <orbilune/app/node_host.hpp>
#include <orbilune/app/snapshot.hpp>
#include <orbilune/app/testing/fakes.hpp>
#include <orbilune_core/node.hpp>

#include <gtest/gtest.h>
#include <host.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace orbilune::screen::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orbilune::host::Json;

// Keeps every line the host prints, and for each "app_state" the number of
// adb calls made by then.
class Lines final : public orbilune::host::Sink {
 public:
  explicit Lines(const FakeAdb& adb) : adb_(adb) {}
  void line(const Json& j) override {
    // Read before `mu_` is taken, so the adb log is not consulted under this lock. Lines other
    // than an app_state keep 0, which says nothing about adb.
    const std::size_t calls = j.contains("emit") && j["emit"] == "app_state" ? adb_.calls().size() : 0;
    std::lock_guard lk(mu_);
    lines_.push_back({j, calls});
    cv_.notify_all();
  }
  struct Line {
    Json j;
    std::size_t adb_calls;
  };
  // The first app_state after `from` whose payload satisfies `pred`.
  std::optional<Line> wait_state(const std::function<bool(const Json&)>& pred, std::size_t from = 0,
                                 std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu_);
    std::optional<Line> found;
    // The predicate is checked before the first wait, so a state already printed counts. `pred`
    // runs with `mu_` held and must not call back into this object. On timeout `found` stays
    // empty.
    cv_.wait_for(lk, limit, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        const auto& l = lines_[i];
        if (l.j.contains("emit") && l.j["emit"] == "app_state" && pred(l.j["payload"])) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return lines_.size();
  }
  std::vector<Json> screens(std::size_t from) const {
    std::lock_guard lk(mu_);
    std::vector<Json> out;
    for (std::size_t i = from; i < lines_.size(); ++i) {
      const auto& j = lines_[i].j;
      if (j.contains("emit") && j["emit"] == "app_state") {
        // Only neighbours are compared: states A, A, B, A give A, B, A, so a return to an earlier
        // state still shows.
        if (out.empty() || out.back() != j["payload"]["screen"]) out.push_back(j["payload"]["screen"]);
      }
    }
    return out;
  }

 private:
  const FakeAdb& adb_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

// The phone simulator, fed nothing, killed at the end.
class Phone {
 public:
  explicit Phone(std::vector<std::string> argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers lead into `argv`, which is taken by value and lives until the spawn has
    // returned.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Its stdin stays a pipe that we hold, so it runs until we end it.
    int in[2];
    // Close-on-exec keeps the write end out of the child. If the child inherited it, closing ours
    // would never give it end of file on stdin.
    if (pipe2(in, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    in_ = in[1];
  }
  ~Phone() {
    ::close(in_);
    // A failed spawn leaves -1 here, and kill with -1 would signal every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

Json one_phone_rules() {
  // The model must equal the one given to the simulator below, since the address listed here is
  // not the loopback one the session uses.
  return Json::array({rule({"start-server"}, Json::array({reply("")})), devices_rule({"HW1\tdevice"}),
                      query_rule("HW1", "HW1", "Pixel 8", {"192.168.1.77"}), probe_rule("HW1"), push_rule("HW1"),
                      agent_rule("HW1", "sc", "off"), agent_rule("HW1", "sc", "on")});
}

TEST(ScreenEndToEnd, LiveOffStopQuit) {
  FakeAdb adb;
  adb.scenario(one_phone_rules(), Json{{"wake", "Awake"}, {"mode", "ON"}});
  const fs::path dir = adb.dir() / "app";
  fs::create_directories(dir);
  std::ofstream(adb.dir() / "agent.jar") << "PK";

  auto env = std::make_shared<orbilune::testing::FakeEnv>();
  env->set("ORBILUNE_ADB", adb.path().string());
  env->set("ORBILUNE_SCREEN_JAR", (adb.dir() / "agent.jar").string());
  auto deps = orbilune::screen::default_screen_deps();
  deps.env = env;
  auto screen = orbilune::screen::spawn_screen_worker(deps);

  orbilune_core::NodeConfig config;
  // Port 0 lets the system pick a free port, so the pairing link has to take the real one from
  // get_pair_info.
  config.listen = "127.0.0.1:0";
  config.mdns = false;
  config.heartbeat = 200ms;
  auto started = orbilune_core::Node::start_full(
      orbilune_core::LocalDevice{"Desk", "mac", "headless", dir / "node", true}, config, nullptr);
  ASSERT_TRUE(started) << started.error();
  auto lines = std::make_shared<Lines>(adb);
  auto node = std::make_shared<orbilune::NodeHost>(std::move(started->first));
  const auto shell = orbilune::host::printing_shell(lines, dir);
  std::atomic<bool> exited{false};
  // Quit only sets this flag, which lets the test go on to its own teardown.
  shell.program->on_exit = [&](int) { exited = true; };

  orbilune::SharedInit init;
  init.data_dir = dir;
  init.status.computerName = "Desk";
  init.status.peerId = node->peer_id();
  init.status.listenPort = node->port();
  init.status.lanIp = "127.0.0.1";
  init.node = node;
  shell.install(init);
  init.audio_tx = std::make_shared<orbilune::host::PrintingAudio>(lines);
  init.screen_worker = screen.worker;
  init.env = std::make_shared<orbilune::ProcessEnv>();
  init.clock = std::make_shared<orbilune::SystemClock>();
  // Deleted at the end, once every thread that reaches it has ended.
  auto* shared = new orbilune::Shared(std::move(init));
  shell.windows->attach(shared);
  // The worker was started before the shared state existed, because that state holds the worker.
  // Binding afterwards closes the circle.
  screen.binding->bind(orbilune::screen::shared_screen_host(*shared, std::nullopt));
  orbilune::WorkerThread events;
  orbilune::start_event_thread(events, *shared, std::move(started->second));

  auto call = [&](const Json& cmd) { return orbilune::host::run_line(*shared, cmd.dump(), lines); };
  const Json info = call({{"cmd", "get_pair_info"}});
  ASSERT_TRUE(info.contains("reply")) << info.dump();
  const std::string link = "orbilune://pair?h=127.0.0.1&p=" + std::to_string(info["reply"]["port"].get<int>()) +
                           "&k=" + info["reply"]["peerId"].get<std::string>();
  Phone phone({ORBILUNE_PHONE_BIN, "--data-dir", (adb.dir() / "phone").string(), "--name", "Pixel 8", "--model",
               "Pixel 8", "--link", link, "--auto-confirm", "--heartbeat-ms", "200"});
  ASSERT_TRUE(phone.started());
  ASSERT_TRUE(lines->wait_state([](const Json& s) { return s["menu"] == "request"; }));
  call({{"cmd", "accept_pair"}, {"args", {{"trust", true}}}});

  // Live: the worker finds the phone by its model (the session's address is loopback).
  auto live = lines->wait_state([](const Json& s) { return s["menu"] == "live" && s["screen"]["available"] == true; });
  ASSERT_TRUE(live);
  EXPECT_EQ(live->j["payload"]["screen"],
            (Json{{"available", true}, {"off", false}, {"busy", false}, {"serial", "HW1"}, {"method", nullptr},
                  {"error", nullptr}}));

  // Taken before the command, as the worker may print states before `call` returns.
  const std::size_t before_off = lines->size();
  call({{"cmd", "set_screen_off"}, {"args", {{"off", true}}}});
  ASSERT_TRUE(lines->wait_state([](const Json& s) { return s["screen"]["off"] == true && s["screen"]["busy"] == false; },
                                before_off));
  // Other events may push the state again before the switch starts.
  auto switching = lines->screens(before_off);
  // One erase is enough, because `screens` has already merged equal neighbours.
  if (!switching.empty() && switching.front() == live->j["payload"]["screen"]) switching.erase(switching.begin());
  EXPECT_EQ(switching,
            (std::vector<Json>{
                {{"available", true}, {"off", false}, {"busy", true}, {"serial", "HW1"}, {"method", nullptr}, {"error", nullptr}},
                {{"available", true}, {"off", true}, {"busy", false}, {"serial", "HW1"}, {"method", "helper-sc"}, {"error", nullptr}}}));
  EXPECT_EQ(adb.state()["mode"], "OFF");

  // Without this index the wait could match an app_state from before the phone was live.
  const std::size_t before_stop = lines->size();
  call({{"cmd", "stop_session"}});
  auto gone = lines->wait_state([](const Json& s) { return s["screen"]["available"] == false; }, before_stop);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->j["payload"]["screen"]["off"], false);
  EXPECT_EQ(adb.state()["mode"], "ON");
  // The agent had switched the panel on before the view said it was gone.
  const auto calls = adb.calls();
  const auto on = std::find(calls.begin(), calls.end(), agent_call("HW1", "sc", "on"));
  ASSERT_NE(on, calls.end());
  // The count was taken as the state was printed. If the "on" call has index 6, at least 7 calls
  // must have been logged by then, and 6 < 7 holds.
  EXPECT_LT(static_cast<std::size_t>(on - calls.begin()), gone->adb_calls);

  const auto q0 = Clock::now();
  call({{"cmd", "quit"}});
  EXPECT_LT(Clock::now() - q0, 4s);
  // Checked without waiting, so the exit callback must have run by the time the quit command
  // returns.
  EXPECT_TRUE(exited);

  // As the program's exit: each thread that reaches the state ends first.
  events.stop();
  events.join();
  // The worker reaches `shared` through the bound host, so it has to end before the delete, just
  // as the event thread does.
  EXPECT_TRUE(screen.shut_down(2s));
  node->shut_down();
  delete shared;
}

}  // namespace
