/*
 * Writes, reads and removes the desktop entry that starts the program at login, and works out
 * which program path belongs in it. The path recorded at start-up is the fallback when the running
 * executable's link no longer names a usable file. The chosen path is quoted into the entry text,
 * which AutostartFile writes to disk and later parses to tell whether the entry is active.
 * Failures travel up as strings, and set_launch_at_login() turns them into a log line. It also
 * holds the lock that makes the check and the change one step.
 */
#include <orbilune/windows/autostart.hpp>

#include <orbilune_base/file_write.hpp>
#include <orbilune_base/log.hpp>
#include <orbilune_base/text.hpp>
#include <orbilune_base/utf8.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <unistd.h>

namespace orbilune::windows {

namespace {

using orbilune_base::trim;

// Shared by the reader and the parser: is_enabled() stops once it holds more than this, and
// entry_starts_at_login() answers false for such a text. Exactly 65536 bytes is still accepted.
constexpr size_t kMaxEntryBytes = 64 * 1024;

// Reads errno when called, so call it straight after the failing system call, before anything else
// can change the value.
std::string errno_text(std::string_view what, const std::filesystem::path& p) {
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(errno));
}

constexpr std::string_view kDeleted = " (deleted)";

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Uses the overload that does not throw: a path that cannot be examined counts as no file.
bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The path this process was started from; set once at start-up.
std::optional<std::filesystem::path>& start_path() {
  // No lock guards this value, so it has to be set before another thread can ask for it.
  static std::optional<std::filesystem::path> p;
  return p;
}

}  // namespace

// Scans line by line and keeps the last value seen for each key, so Hidden=true followed by
// Hidden=false leaves the entry active. Only keys inside [Desktop Entry] count.
bool entry_starts_at_login(std::string_view text) {
  if (text.size() > kMaxEntryBytes) return false;
  bool in_entry = false;
  bool seen_entry = false;
  bool hidden = false;
  bool enabled = true;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // The last line may lack a newline. Without the npos case, nl + 1 would wrap to 0 and the loop
    // would see the same text forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header ends the entry group, so a Hidden key under an action group has no
      // effect.
      in_entry = line == "[Desktop Entry]";
      seen_entry = seen_entry || in_entry;
      continue;
    }
    if (!in_entry) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    // The defaults differ: only the exact word "true" hides the entry, and only the exact word
    // "false" disables it. Other values leave it active.
    if (key == "Hidden") hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") enabled = value != "false";
  }
  return seen_entry && !hidden && enabled;
}

// Escapes in two passes, because a reader undoes the string escapes first and the quoting second.
// A $ becomes \$ and then \\$; a single backslash ends up as four.
Result<std::string> desktop_exec_arg(std::string_view arg) {
  if (!orbilune_base::is_utf8(arg)) return orbilune_base::unexpected(std::string("program path is not UTF-8"));
  std::string quoted = "\"";
  for (char c : arg) {
    // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would pass for control
    // characters without this cast.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return orbilune_base::unexpected(std::string("program path holds a control character"));
    }
    // Inside quotes these four take a backslash; a literal % is always %%.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Exec= is a string value: its own escapes are undone before the quoting.
  std::string out;
  // Backslash is the only character left to escape here, as newlines, tabs and other control
  // characters were refused above.
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> autostart_entry(const std::filesystem::path& program) {
  if (!program.is_absolute()) return orbilune_base::unexpected(std::string("program path is not absolute"));
  auto exec = desktop_exec_arg(program.string());
  if (!exec) return orbilune_base::unexpected(exec.error());
  // The text has the group header and the enabled key and no Hidden key, which is what
  // entry_starts_at_login() accepts.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Orbilune\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec.value());
}

Result<std::filesystem::path> autostart_file(const EnvReader& env) {
  std::filesystem::path base;
  // An empty or relative XDG_CONFIG_HOME falls through to HOME. With HOME=/home/u the result is
  // /home/u/.config/autostart/orbilune.desktop.
  if (auto x = env.get("XDG_CONFIG_HOME"); x && std::filesystem::path(*x).is_absolute()) {
    base = *x;
  } else if (auto h = env.get("HOME"); h && std::filesystem::path(*h).is_absolute()) {
    base = std::filesystem::path(*h) / ".config";
  } else {
    return orbilune_base::unexpected(std::string("no configuration folder (XDG_CONFIG_HOME and HOME unset)"));
  }
  return base / "autostart" / "orbilune.desktop";
}

AutostartFile::AutostartFile(std::filesystem::path file, std::filesystem::path program)
    : file_(std::move(file)), program_(std::move(program)) {}

Result<bool> AutostartFile::is_enabled() {
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the ordinary "off" state, not a failure.
    if (errno == ENOENT) return false;
    return orbilune_base::unexpected(errno_text("cannot read", file_));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before the close, which may overwrite errno.
      auto err = errno_text("cannot read", file_);
      ::close(fd);
      return orbilune_base::unexpected(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // No desktop file is this large; the session would not start it either.
    if (text.size() > kMaxEntryBytes) break;
  }
  ::close(fd);
  return entry_starts_at_login(text);
}

Result<Unit> AutostartFile::enable() {
  auto text = autostart_entry(program_);
  if (!text) return orbilune_base::unexpected(text.error());
  std::error_code ec;
  // Folders that already exist are no error here, so this also works on a fresh account without an
  // autostart folder.
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) return orbilune_base::unexpected(fmt::format("{}: {}", file_.parent_path().string(), ec.message()));
  auto w = orbilune_base::write_file(file_, text.value(), {.mode = 0644, .sync = true});
  if (w) return Unit{};
  using Step = orbilune_base::FileError::Step;
  const auto& e = w.error();
  const char* what = e.step == Step::open ? "cannot create" : e.step == Step::place ? "cannot replace" : "cannot write";
  return orbilune_base::unexpected(fmt::format("{} {}: {}", what, e.path, e.reason()));
}

Result<Unit> AutostartFile::disable() {
  // An entry that is already gone counts as removed, so calling this twice succeeds.
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    return orbilune_base::unexpected(errno_text("cannot remove", file_));
  }
  return Unit{};
}

std::optional<std::filesystem::path> resolve_start_path(std::string_view argv0, const std::filesystem::path& cwd,
                                                       std::optional<std::string_view> path_var) {
  namespace fs = std::filesystem;
  if (argv0.empty() || !cwd.is_absolute()) return std::nullopt;
  // Joining an absolute argv0 to cwd yields argv0 itself; "./bin/app" under /home/u gives
  // /home/u/bin/app. Existence is not checked here but later, in choose_program().
  if (argv0.find('/') != std::string_view::npos) return (cwd / fs::path(argv0)).lexically_normal();
  if (!path_var) return std::nullopt;
  std::string_view rest = *path_var;
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry stands for the working directory, as for a shell.
    const fs::path candidate = (cwd / fs::path(dir.empty() ? "." : dir) / fs::path(argv0)).lexically_normal();
    // The file test comes first because directories usually pass X_OK too.
    if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last piece has no colon after it and has just been tried, so the search ends here.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

void remember_start_path(std::optional<std::filesystem::path> path) { start_path() = std::move(path); }

Result<std::filesystem::path> choose_program(const Result<std::filesystem::path>& running,
                                             const std::optional<std::filesystem::path>& started_from) {
  // A program file replaced while it runs (an upgrade, a rebuild) reads as
  // "path (deleted)": the entry must name the file that is there now.
  if (running && !ends_with(running.value().native(), kDeleted)) return running.value();
  // Reached when the link could not be read or ends in " (deleted)". The start path is checked on
  // disk now, since it was only recorded at start-up.
  if (started_from && !ends_with(started_from->native(), kDeleted) && is_file(*started_from)) {
    return *started_from;
  }
  if (!running) return orbilune_base::unexpected(fmt::format("cannot find this program: {}", running.error()));
  return orbilune_base::unexpected(
      fmt::format("cannot find this program: {} is gone", running.value().string()));
}

Result<std::filesystem::path> current_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  Result<std::filesystem::path> running = p;
  // On failure read_symlink() returns an empty path; replacing it with the error keeps that path
  // from being chosen.
  if (ec) running = orbilune_base::unexpected(ec.message());
  return choose_program(running, start_path());
}

void set_launch_at_login(LaunchAtLogin& service, bool on) {
  // Pages' commands run side by side (setup's finish and the settings
  // toggle): the look and the change must not interleave with another's,
  // nor two writers share the one temporary file.
  static std::mutex mu;
  Result<Unit> done = Unit{};
  {
    std::lock_guard lock(mu);
    auto enabled = service.is_enabled();
    // An entry that cannot be read counts as off, so switching on tries to write it anew.
    bool is_on = enabled && enabled.value();
    if (on && !is_on) done = service.enable();
    if (!on && is_on) done = service.disable();
  }
  if (!done) orbilune_log::get("orbilune").warn(fmt::format("autostart: {}", done.error()));
}

}  // namespace orbilune::windows
