// Child processes with time limits, against small shell scripts.
#include <orbilune/screen/child.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbilune::screen::run_with_timeout;
using Clock = std::chrono::steady_clock;

orbilune::screen::ChildResult sh(const std::string& script, std::chrono::seconds limit = 5s) {
  return run_with_timeout("/bin/sh", {"-c", script}, limit);
}

struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("orbilune-child-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
  static inline int n = 0;
};

// True when no process (not even a zombie) has that id.
bool gone(const std::string& pid) { return !fs::exists("/proc/" + pid); }

// True when the process has ended: gone, or a zombie that nobody reaps
// (an orphan's new parent need not).
bool ended(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::string read_pid(const fs::path& p) {
  std::ifstream f(p);
  std::string s;
  f >> s;
  return s;
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}
std::size_t threads() { return entries("/proc/self/task"); }
std::size_t descriptors() { return entries("/proc/self/fd"); }

// Polls `done` every 20 ms for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

TEST(RunWithTimeout, OutputStatusAndSignals) {
  struct Case {
    const char* name;
    std::string script;
    int exit_code;
    std::string output;
  };
  const Case cases[] = {
      {"output then error, no separator", "printf out; printf err >&2", 0, "outerr"},
      {"error only", "printf 'only on stderr\\n' >&2; exit 3", 3, "only on stderr\n"},
      {"standard input is the null device", "cat; echo done", 0, "done\n"},
      {"killed by a signal", "printf partial; kill -9 $$", -1, "partial"},
      {"invalid UTF-8, each bad sequence replaced", "printf 'a\\377b\\300\\200c\\342\\202d'", 0,
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d"},
      // Only 0, 1 and 2: neither the pipes' other ends nor anything else the
      // program holds leaks into the child.
      {"no inherited descriptors", "ls /proc/$$/fd", 0, "0\n1\n2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sh(c.script);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->output, c.output);
  }
}

TEST(RunWithTimeout, ProgramThatCannotStart) {
  TempDir dir;
  const fs::path plain = dir.path / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    fs::path program;
    std::string error;
  };
  for (const auto& c : {Case{dir.path / "missing", "adb: No such file or directory"},
                        Case{plain, "adb: Permission denied"}}) {
    auto r = run_with_timeout(c.program, {"devices"}, 5s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(RunWithTimeout, ChildPastItsLimitIsKilledAndReaped) {
  TempDir dir;
  const fs::path pidfile = dir.path / "pid";
  const auto t0 = Clock::now();
  auto r = run_with_timeout("/bin/sh", {"-c", "echo $$ > " + pidfile.string() + "; exec sleep 30"}, 1s);
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "adb -c echo $$ > " + pidfile.string() + "; exec sleep 30 timed out");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);  // the limit, not the sleep
  const std::string pid = read_pid(pidfile);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(gone(pid)) << "process " << pid << " left behind";
}

// An adb wrapper whose own child hangs: the time-out ends that child too, so
// no process, reader thread or pipe is left waiting for it.
TEST(RunWithTimeout, TimeOutEndsWhatTheChildStarted) {
  TempDir dir;
  const fs::path adb = dir.path / "adb";
  const fs::path pidfile = dir.path / "grandchild";
  write_script(adb, "sleep 60 &\necho $! > " + pidfile.string() + "\nwait\n");
  const std::size_t threads_before = threads(), fds_before = descriptors();
  auto r = run_with_timeout(adb, {"devices"}, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "adb devices timed out");
  const std::string pid = read_pid(pidfile);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(eventually([&] { return ended(pid); })) << "process " << pid << " left behind";
  EXPECT_TRUE(eventually([&] { return threads() <= threads_before; })) << threads() << " threads";
  EXPECT_TRUE(eventually([&] { return descriptors() <= fds_before; })) << descriptors() << " descriptors";
}

// In a forked copy under a user id of its own that may run `tasks` tasks in
// all: the child is started, and its first or second pipe reader is not.
// Every descriptor is closed exactly once and the child is ended; "" or what
// went wrong.
std::string reader_start_failure(unsigned tasks) {
  const std::size_t fds_before = descriptors();
  const uid_t uid = 2'000'000'000u + static_cast<uid_t>(::getpid());
  if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return "cannot change user";
  const rlimit lim{tasks, tasks};
  if (::setrlimit(RLIMIT_NPROC, &lim) != 0) return "cannot limit tasks";
  try {
    auto r = run_with_timeout("/bin/sh", {"-c", "exec sleep 30"}, 30s);
    return r ? "the call succeeded" : "the call failed: " + r.error();
  } catch (const orbilune_base::ThreadStartFailed& e) {
    if (!std::string(e.what()).starts_with("could not start the thread orbilune-pipe: "))
      return std::string("thrown: ") + e.what();
  }
  int status = 0;
  if (::waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD) return "the child was left running";
  // A reader that did start ends with the killed child's pipe.
  if (!eventually([&] { return descriptors() == fds_before; })) {
    return std::to_string(descriptors()) + " descriptors open, " + std::to_string(fds_before) + " before";
  }
  return "";
}

TEST(RunWithTimeout, ReaderThatCannotStartClosesEachPipeOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run under a user id of its own";
  // This process, the child, then the first reader.
  for (unsigned tasks : {2u, 3u}) {
    SCOPED_TRACE(tasks);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      const std::string what = reader_start_failure(tasks);
      (void)!::write(report[1], what.data(), what.size());
      ::_exit(what.empty() ? 0 : 1);
    }
    ::close(report[1]);
    std::string what;
    char buf[256];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) what.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what;
  }
}

TEST(RunWithTimeout, GrandchildHoldingThePipeCountsAsEmptyAfterHalfASecond) {
  const auto t0 = Clock::now();
  // The grandchild keeps standard output open well past the child's end.
  auto r = sh("(sleep 5; echo late) 2>/dev/null & printf early >&2; exit 4");
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->output, "early");  // standard output never closed in time
  EXPECT_LT(took, 4s);
}

TEST(RunWithTimeout, OutputIsCappedAndTheChildStillEnds) {
  auto r = sh("head -c 1200000 /dev/zero | tr '\\0' x; echo tail >&2");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->output.size(), orbilune::screen::kPipeOutputCap + 5);
  EXPECT_EQ(r->output.substr(r->output.size() - 5), "tail\n");
}

TEST(RunWithTimeout, ChildGetsACleanSignalMask) {
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  auto r = sh("kill -USR1 $$; sleep 1; echo survived");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->output, "");
}

// With SIGCHLD ignored the system reaps children itself: the wait fails, and
// the id, no longer ours, is never signalled.
TEST(RunWithTimeout, ChildReapedElsewhereIsATimeOutWithoutAKill) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  const auto t0 = Clock::now();
  auto r = sh("exit 0", 30s);
  const auto took = Clock::now() - t0;
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "adb -c exit 0 timed out");
  EXPECT_LT(took, 10s);  // not the 30 s limit
}

// The server that start-server leaves running is not part of its time-out.
TEST(StartAdbServer, BoundedWaitAndReap) {
  TempDir dir;
  const fs::path fake = dir.path / "adb";
  const fs::path pidfile = dir.path / "pid";
  const fs::path serverfile = dir.path / "server";
  write_script(fake, "echo $$ > " + pidfile.string() + "\nsleep 30 &\necho $! > " + serverfile.string() +
                         "\n[ \"$1\" = start-server ] && exec sleep 30\n");
  const auto t0 = Clock::now();
  orbilune::screen::start_adb_server(fake, 300ms);
  EXPECT_LT(Clock::now() - t0, 5s);
  const std::string pid = read_pid(pidfile);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(gone(pid));
  const std::string server = read_pid(serverfile);
  ASSERT_FALSE(server.empty());
  EXPECT_FALSE(ended(server));
  ::kill(std::stoi(server), SIGKILL);

  orbilune::screen::start_adb_server(dir.path / "missing", 300ms);  // nothing to report
}

}  // namespace
