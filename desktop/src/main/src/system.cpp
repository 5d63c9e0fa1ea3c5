/*
 * Answers questions about the computer and its user: the interface flavour, the computer's name,
 * the hardware model, the desktop folder and the output of a command. Text from files, commands
 * and the host name ends in non_empty_utf8, so a caller gets trimmed, valid, non-empty UTF-8 or
 * nothing. ui_flavour_of and pretty_hostname_from work purely on the text passed in; ui_flavour
 * and system_computer_name fetch that text and feed them. Failures give an empty optional without
 * a reason, except that the flavour falls back to "mac".
 */
#include "orbilune/main/system.hpp"

#include <gio/gio.h>
#include <orbilune_base/text.hpp>
#include <orbilune_base/utf8.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

extern char** environ;

namespace orbilune {
namespace {

using orbilune_base::trim;

std::optional<std::string> read_small_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<std::string> non_empty_utf8(std::string_view s) {
  s = trim(s);
  if (s.empty() || !orbilune_base::is_utf8(s)) return std::nullopt;
  return std::string(s);
}

}  // namespace

// Only "win" and "windows", in any mix of ASCII case, select "windows"; an absent or unknown value
// gives "mac".
std::string ui_flavour_of(std::optional<std::string_view> value) {
  if (!value) return "mac";
  std::string lower(*value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "win" || lower == "windows" ? "windows" : "mac";
}

std::string ui_flavour() {
  const char* v = std::getenv("ORBILUNE_PLATFORM");
  if (v == nullptr || !orbilune_base::is_utf8(v)) return ui_flavour_of(std::nullopt);
  return ui_flavour_of(std::string_view(v));
}

// Blocks until both pipes reach their end and the child exits; there is no timeout. Nothing is
// returned if the child cannot start, is ended by a signal, exits non-zero, or prints only
// whitespace or invalid UTF-8.
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return std::nullopt;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 lose close-on-exec and survive into the program, while the original
  // pipe ends close there.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or read would never report the end of the output.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return std::nullopt;
  }

  // Both pipes are drained together: a child that fills one while we block on
  // the other would never end.
  std::string captured;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // One read per reported descriptor does not block. Standard error is read only to keep it
      // flowing, and its bytes are dropped.
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        if (p.fd == out[0]) captured.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(p.fd);
        // poll ignores negative descriptors, so a finished pipe can stay in the array.
        p.fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  // Reaps the child even after a poll failure, so that it does not stay behind as a zombie.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!orbilune_base::is_utf8(captured)) return std::nullopt;
  return non_empty_utf8(captured);
}

// Reads the value much as a shell would: PRETTY_HOSTNAME="Lab \"A\"" gives Lab "A". If the last
// assignment is empty the result is nothing, even when an earlier one had a name.
std::optional<std::string> pretty_hostname_from(std::string_view text) {
  std::optional<std::string> found;
  size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (!line.starts_with(key)) continue;
    std::string_view raw = line.substr(key.size());
    std::string value;
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
        // Takes the next character literally; inside single quotes a backslash stands for itself
        // and does not get here.
        value += raw[++i];
      } else {
        value += c;
      }
    }
    found = value;  // the last assignment wins, as in a shell
  }
  if (!found) return std::nullopt;
  return non_empty_utf8(*found);
}

// A missing file, or one without a usable pretty name, leads on to the host name.
std::optional<std::string> system_computer_name(const std::filesystem::path& machine_info) {
  if (auto text = read_small_file(machine_info)) {
    if (auto pretty = pretty_hostname_from(*text)) return pretty;
  }
  char host[256] = {};
  // One byte less than the buffer, so the zeroed last byte still ends a truncated name.
  if (gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  return non_empty_utf8(host);
}

std::optional<std::string> hardware_model(const std::filesystem::path& product_name) {
  auto text = read_small_file(product_name);
  if (!text) return std::nullopt;
  return non_empty_utf8(*text);
}

std::optional<std::filesystem::path> user_desktop_dir() {
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0') return std::nullopt;
  // GLib falls back to ~/Desktop itself when user-dirs.dirs names no desktop.
  const char* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  if (desktop == nullptr || *desktop == '\0') return std::filesystem::path(home) / "Desktop";
  return std::filesystem::path(desktop);
}

}  // namespace orbilune
