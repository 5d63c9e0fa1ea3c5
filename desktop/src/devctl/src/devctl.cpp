/*
 * Polls a directory for a `cmd` file and runs its lines one after another on a single worker
 * thread. Each look first makes sure that the open descriptor still matches the directory the path
 * names, then takes the file by renaming it, checks it and reads it whole. The lines are parsed
 * and passed to the application's commands, with warnings in the log for those that fail. The
 * `done` file is written last, so a caller that sees it knows that the batch is over.
 */
#include <orbilune/devctl/devctl.hpp>
#include <orbilune/devctl/steps.hpp>

#include <orbilune/app/snapshot.hpp>
#include <orbilune/commands/connection_commands.hpp>
#include <orbilune/commands/page_commands.hpp>
#include <orbilune/snap/text.hpp>
#include <orbilune_base/file_write.hpp>
#include <orbilune_base/log.hpp>
#include <orbilune_base/utf8.hpp>
#include <orbilune_proto/cbor.hpp>
#include <orbilune_proto/input.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace orbilune {

namespace {

orbilune_log::Logger& ctl_log() { return orbilune_log::get("orbilune"); }

constexpr const char* kCmd = "cmd";
// Same directory as `cmd`, so taking the file is one rename that happens completely or not at all.
constexpr const char* kTaken = ".cmd.taken";

std::string errno_text(int e) { return std::strerror(e); }

// Every missing part of `dir` made 0700; existing parts are left as they are.
void make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    // Nothing is reported from here: the open that follows fails and gives the reason.
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

namespace {

std::string refusal_text(const std::filesystem::path& dir, std::string_view why) {
  return fmt::format("dev ctl: control directory {} refused: {}", orbilune_proto::quote_text(dir.string()), why);
}

// Opens an existing directory and checks it; the error is why it is refused.
orbilune_base::Expected<int, std::string> open_checked(const std::filesystem::path& path, struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because the lstat below may change errno.
    const int e = errno;
    struct stat lst {};
    // On Linux a link opened with both O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR, so lstat
    // is asked before that error is taken at its word.
    if (e == ELOOP || (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)))
      return orbilune_base::unexpected(std::string("it is a symbolic link"));
    if (e == ENOTDIR) return orbilune_base::unexpected(std::string("it is not a directory"));
    return orbilune_base::unexpected(errno_text(e));
  }
  std::string problem;
  // Asks about the descriptor and not the path, so the answers belong to the directory that was
  // really opened.
  if (::fstat(fd, &st) != 0) {
    problem = errno_text(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    problem = "it is not a directory";
  } else if (st.st_uid != ::geteuid()) {
    problem = "it belongs to another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problem = "other users can write to it";
  }
  if (!problem.empty()) {
    ::close(fd);
    return orbilune_base::unexpected(std::move(problem));
  }
  return fd;
}

}  // namespace

orbilune_base::Expected<CtlDir, std::string> CtlDir::open(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir.empty() ? std::filesystem::path(".") : dir;
  make_private_dirs(path);
  struct stat st {};
  auto fd = open_checked(path, st);
  if (!fd) return orbilune_base::unexpected(std::move(fd.error()));
  CtlDir d(path, *fd);
  // Device and inode together identify the directory; follow_path compares them on each look.
  d.dev_ = st.st_dev;
  d.ino_ = st.st_ino;
  return d;
}

CtlDir::CtlDir(CtlDir&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_), dev_(o.dev_), ino_(o.ino_), refused_(std::move(o.refused_)) {
  // Leaves the source without a descriptor, so its destructor does not close the one that now
  // belongs here.
  o.fd_ = -1;
}

CtlDir::~CtlDir() { drop(); }

// Can be called again without harm, since the descriptor is set to -1 after the close.
void CtlDir::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// True means that `fd_` is open on the directory the path names now. On false it is closed and -1,
// and the next look tries again.
bool CtlDir::follow_path() {
  // The name may now stand for another directory (removed and made again,
  // or moved away): commands are taken only from what the name names now.
  struct stat now {};
  if (::lstat(path_.c_str(), &now) != 0) {
    drop();
    return false;
  }
  if (fd_ >= 0 && now.st_dev == dev_ && now.st_ino == ino_) return true;
  drop();
  struct stat st {};
  auto fd = open_checked(path_, st);
  if (!fd) {
    // Once per directory and reason, not on every look.
    std::string key = fmt::format("{}:{}:{}", now.st_dev, now.st_ino, fd.error());
    // The key holds the device, inode and reason, so a new directory or a new reason is warned
    // about again.
    if (key != refused_) ctl_log().warn(refusal_text(path_, fd.error()));
    refused_ = std::move(key);
    return false;
  }
  fd_ = *fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // Forgets the last warning, so the same refusal is logged again if it comes back after a good
  // spell.
  refused_.clear();
  return true;
}

TakenCmd CtlDir::take_cmd() {
  if (!follow_path()) return {};
  // A directory cannot be read as commands; left alone, like an unreadable file.
  struct stat pre {};
  if (::fstatat(fd_, kCmd, &pre, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(pre.st_mode)) return {};
  // Renamed first, so a `cmd` written while this one is read stays for the next look.
  if (::renameat(fd_, kCmd, fd_, kTaken) != 0) return {};
  // Removes the taken file and reports a refusal, which the poll answers with `done`.
  auto refuse = [&](std::string_view why) -> TakenCmd {
    ctl_log().warn(fmt::format("dev ctl: cmd refused: {}", why));
    ::unlinkat(fd_, kTaken, 0);
    return TakenCmd{std::nullopt, true};
  };
  auto put_back = [&]() -> TakenCmd {
    // NOREPLACE keeps a newer `cmd` that has arrived meanwhile; the older taken file is then
    // dropped.
    if (::renameat2(fd_, kTaken, fd_, kCmd, RENAME_NOREPLACE) != 0) ::unlinkat(fd_, kTaken, 0);
    return {};
  };
  // Without O_NONBLOCK, opening a named pipe that has no writer would block the thread before its
  // type could be checked.
  const int fd = ::openat(fd_, kTaken, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return refuse("it is a symbolic link");
    return put_back();
  }
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = errno_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "it is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    problem = "it belongs to another user";
  } else if (static_cast<std::size_t>(st.st_size) > kCmdMaxBytes) {
    problem = fmt::format("it is larger than {} bytes", kCmdMaxBytes);
  }
  if (!problem.empty()) {
    ::close(fd);
    return refuse(problem);
  }
  std::string text;
  char buf[16384];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked again while reading, because the file can grow after its size was taken.
    if (text.size() > kCmdMaxBytes) {
      ::close(fd);
      return refuse(fmt::format("it is larger than {} bytes", kCmdMaxBytes));
    }
  }
  ::close(fd);
  // Text that is not UTF-8 may be a file still being written, so it goes back for a later look.
  if (failed || !orbilune_base::is_utf8(text)) return put_back();
  ::unlinkat(fd_, kTaken, 0);
  return TakenCmd{std::move(text), false};
}

void CtlDir::replace_file(const char* name, std::string_view content) {
  // A fresh file renamed over the old name: a planted link is replaced, never followed.
  if (fd_ < 0) return;
  (void)orbilune_base::write_file_at(fd_, name, content, {.mode = 0600});
}

void CtlDir::write_done() { replace_file("done", "1"); }
void CtlDir::write_state(std::string_view json) { replace_file("state.json", json); }

// A failed or unknown command does not stop the batch: the caller goes on with the next line.
void run_ctl_line(Shared& shared, DevCtlTools& tools, CtlDir& dir, const CtlLine& line) {
  const std::string& w = line.word;
  if (w == "js") {
    if (!tools.eval_mirror || !tools.eval_mirror(line.arg)) ctl_log().warn("dev ctl js: no mirror window");
  } else if (w == "set") {
    // A key with no value is set to JSON null; "volume 5" gives the key "volume" and the number 5.
    auto [key, text] = split_first_space(line.arg, "null");
    auto value = parse_one_json_value(text);
    if (!value) {
      ctl_log().warn(fmt::format("dev ctl set: bad JSON value: {}", value.error()));
      return;
    }
    auto r = set_setting(shared, key, std::move(*value));
    if (!r) ctl_log().warn(fmt::format("dev ctl set: {}", r.error()));
  } else if (w == "snap") {
    // A line with only a target, such as "snap main", uses the name "ctl".
    auto [where, name] = split_first_space(line.arg, "ctl");
    if (tools.capturer) snap_and_wait(*tools.capturer, where, name);
  } else if (w == "stop") {
    stop_session(shared);
  } else if (w == "quit") {
    quit(shared);
  } else if (w == "accept") {
    accept_pair(shared, true);
  } else if (w == "decline") {
    decline_pair(shared);
  } else if (w == "connect") {
    // With no trusted phone in the recents the line does nothing and logs nothing.
    if (auto id = newest_trusted_id(shared)) connect(shared, *id);
  } else if (w == "global") {
    if (shared.node) {
      orbilune_proto::InputBatch batch;
      batch.events.push_back(orbilune_proto::InputEvent{orbilune_proto::Global{line.arg}});
      shared.node->send_raw(3, orbilune_proto::encode(batch));
    }
  } else if (w == "state") {
    const AppState st = get_state(shared);
    std::string json;
    try {
      json = serialize_app_state(st, true);
    } catch (const std::exception&) {
      // A failed serialization writes an empty state.json, so an older state is not mistaken for
      // this answer.
      json.clear();
    }
    dir.write_state(json);
  } else if (w == "screen") {
    const std::string_view arg = trim_white_space(line.arg);
    if (arg == "off") {
      set_screen_off(shared, true);
    } else if (arg == "on") {
      set_screen_off(shared, false);
    } else if (arg == "probe") {
      send_screen_cmd(shared, ScreenCmd{ScreenCmd::Probe{}});
    } else {
      ctl_log().warn(fmt::format("dev ctl screen: expected off|on|probe, got {}", orbilune_proto::quote_text(arg)));
    }
  } else if (w == "popover") {
    shared.windows->post_show_popover();
  } else if (w == "enable_control") {
    enable_control(shared);
  } else {
    ctl_log().warn(fmt::format("dev ctl: unknown command {}", w));
  }
}

void run_ctl_batch(Shared& shared, DevCtlTools& tools, CtlDir& dir, std::string_view text) {
  for (const CtlLine& line : parse_ctl_lines(text)) {
    ctl_log().info(fmt::format("dev ctl: {}", line.line));
    run_ctl_line(shared, tools, dir, line);
  }
  // Written for a batch without lines too. It says that the lines were run, not that they
  // succeeded.
  dir.write_done();
}

bool poll_dev_ctl(Shared& shared, DevCtlTools& tools, CtlDir& dir) {
  auto taken = dir.take_cmd();
  if (taken.text) {
    run_ctl_batch(shared, tools, dir, *taken.text);
  } else if (taken.refused) {
    dir.write_done();  // so that the caller does not wait for ever
  } else {
    // Covers both no `cmd` and one put back for later; neither gets a `done`.
    return false;
  }
  return true;
}

void run_dev_ctl(Shared& shared, DevCtlTools tools, CtlDir dir, const StopSignal& stop) {
  while (stop.sleep_for(std::chrono::milliseconds(200))) poll_dev_ctl(shared, tools, dir);
}

void start_dev_ctl(WorkerThread& worker, Shared& shared, DevCtlTools tools) {
  const auto value = shared.env->get("ORBILUNE_DEV_CTL");
  // Unset turns the channel off, but a value that is set and empty means the working directory.
  if (!value) return;
  auto dir = CtlDir::open(*value);
  if (!dir) {
    ctl_log().warn(refusal_text(*value, dir.error()));
    return;
  }
  Shared* sp = &shared;
  // CtlDir can be moved but not copied; the shared pointer keeps the closure copyable. The thread
  // moves the directory out of it, so the closure serves one run.
  auto held = std::make_shared<CtlDir>(std::move(*dir));
  worker.start("orbilune-devctl",
               [sp, tools = std::move(tools), held](const StopSignal& stop) mutable {
                 run_dev_ctl(*sp, std::move(tools), std::move(*held), stop);
               });
}

}  // namespace orbilune
