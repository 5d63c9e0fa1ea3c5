#include <orbilune/screen/child.hpp>

#include <orbilune_proto/cbor.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace orbilune::screen {

namespace {

using Clock = std::chrono::steady_clock;

// File actions and attributes shared by every child: a clean signal mask and
// default dispositions, so nothing the application blocked or ignored leaks
// into adb.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa_);
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Descriptors that the rest of the program left inheritable (sockets,
  // locks) must not outlive us in a daemonised adb server.
  void close_the_rest() { posix_spawn_file_actions_addclosefrom_np(&fa_, 3); }

  // The child leads a process group of its own, so that a time-out can end
  // whatever it started as well.
  void own_group() {
    short flags = 0;
    posix_spawnattr_getflags(&attr_, &flags);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  }

  void null_to(int fd, int flags) { posix_spawn_file_actions_addopen(&fa_, fd, "/dev/null", flags, 0); }
  void dup_to(int from, int fd) { posix_spawn_file_actions_adddup2(&fa_, from, fd); }

  // 0 or the error number.
  int spawn(pid_t* pid, const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program.string());
    for (const auto& a : args) argv_text.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    return posix_spawn(pid, argv_text.front().c_str(), &fa_, &attr_, argv.data(), environ);
  }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
};

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Waits without a limit; false when the child is not ours to wait for.
bool reap(pid_t pid, int* status) {
  for (;;) {
    if (::waitpid(pid, status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

// Only called while the child is known to be unreaped, so the process id
// cannot have been given to another process.
void kill_and_reap(pid_t pid) {
  (void)::kill(pid, SIGKILL);
  int status = 0;
  (void)reap(pid, &status);
}

// The same for a child that leads its own group: the group goes first, while
// the unreaped leader still holds its id; a child that left its group is at
// least ended itself.
void kill_group_and_reap(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) (void)::kill(pid, SIGKILL);
  int status = 0;
  (void)reap(pid, &status);
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s.push_back(' ');
    s += a;
  }
  return s;
}

// adb's output is nearly always ASCII: spare it the byte-by-byte check.
std::string to_text(const std::vector<uint8_t>& bytes) {
  if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t c) { return c < 0x80; })) {
    return std::string(bytes.begin(), bytes.end());
  }
  return orbilune_proto::lossy_utf8(bytes);
}

}  // namespace

void drain_pipe(int fd, orbilune_core::OneshotSender<std::string> tx, const std::atomic<bool>& stop) {
  std::vector<uint8_t> kept;
  uint8_t buf[16384];
  while (!stop.load(std::memory_order_acquire)) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;  // keep what was read
    }
    const std::size_t room = kPipeOutputCap - kept.size();
    kept.insert(kept.end(), buf, buf + std::min(room, static_cast<std::size_t>(n)));
  }
  (void)tx.send(to_text(kept));
  ::close(fd);
}

PipeReader::PipeReader(int fd) : stop_(std::make_shared<std::atomic<bool>>(false)) {
  auto [tx, rx] = orbilune_core::oneshot<std::string>();
  rx_ = std::move(rx);
  struct Owned {
    int fd = -1;
    ~Owned() {
      if (fd >= 0) ::close(fd);
    }
  };
  // Closed here when the thread never starts, else by the reader.
  auto owned = std::make_shared<Owned>();
  owned->fd = fd;
  thread_ = orbilune_base::Thread("orbilune-pipe", [owned, stop = stop_, tx = std::move(tx)]() mutable {
    drain_pipe(std::exchange(owned->fd, -1), std::move(tx), *stop);
  });
}

PipeReader::~PipeReader() {
  if (stop_) stop_->store(true, std::memory_order_release);
}

std::optional<std::string> PipeReader::take(std::chrono::milliseconds limit) {
  auto text = rx_.recv_for(limit);
  stop_->store(true, std::memory_order_release);
  thread_.join();
  return text;
}

ChildResult run_with_timeout(const std::filesystem::path& program, const std::vector<std::string>& args,
                             std::chrono::seconds limit) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) close_fd(fd);
    return orbilune_base::unexpected("adb: " + std::generic_category().message(e));
  }
  pid_t pid = -1;
  int rc = 0;
  {
    SpawnSetup setup;
    setup.null_to(0, O_RDONLY);
    setup.dup_to(out[1], 1);
    setup.dup_to(err[1], 2);
    setup.close_the_rest();
    setup.own_group();
    rc = setup.spawn(&pid, program, args);
  }
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    return orbilune_base::unexpected("adb: " + std::generic_category().message(rc));
  }

  // Each reader owns its descriptor from the call on, even when it fails.
  std::optional<PipeReader> out_rx, err_rx;
  try {
    out_rx.emplace(std::exchange(out[0], -1));
    err_rx.emplace(std::exchange(err[0], -1));
  } catch (const orbilune_base::ThreadStartFailed&) {
    close_fd(err[0]);
    kill_group_and_reap(pid);
    throw;
  }

  const auto deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      // Not ours to wait for any more (reaped elsewhere): the id may already
      // name another process, so it is never signalled.
      return orbilune_base::unexpected("adb " + joined(args) + " timed out");
    }
    if (Clock::now() >= deadline) {
      kill_group_and_reap(pid);
      return orbilune_base::unexpected("adb " + joined(args) + " timed out");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }

  ChildOutput result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.output = out_rx->take(std::chrono::milliseconds(500)).value_or(std::string());
  result.output += err_rx->take(std::chrono::milliseconds(500)).value_or(std::string());
  return result;
}

void start_adb_server(const std::filesystem::path& adb, std::chrono::milliseconds limit) {
  pid_t pid = -1;
  int rc = 0;
  {
    SpawnSetup setup;
    setup.null_to(0, O_RDONLY);
    setup.null_to(1, O_WRONLY);
    setup.null_to(2, O_WRONLY);
    setup.close_the_rest();
    rc = setup.spawn(&pid, adb, {"start-server"});
  }
  if (rc != 0) return;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return;
    if (r < 0 && errno != EINTR) return;  // not ours any more: nothing to kill or reap
    if (Clock::now() >= deadline) {
      // The child alone, not its group: the server it started must stay.
      kill_and_reap(pid);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace orbilune::screen
