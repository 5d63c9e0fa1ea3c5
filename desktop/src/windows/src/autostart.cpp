#include <orbilune/windows/autostart.hpp>

#include <orbilune_base/log.hpp>
#include <orbilune_base/utf8.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace orbilune::windows {

namespace {

std::string errno_text(std::string_view what, const std::filesystem::path& p) {
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(errno));
}

}  // namespace

Result<std::string> desktop_exec_arg(std::string_view arg) {
  if (!orbilune_base::is_utf8(arg)) return orbilune_base::unexpected(std::string("program path is not UTF-8"));
  std::string quoted = "\"";
  for (char c : arg) {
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
  std::error_code ec;
  bool there = std::filesystem::exists(file_, ec);
  if (ec) return orbilune_base::unexpected(fmt::format("{}: {}", file_.string(), ec.message()));
  return there;
}

Result<Unit> AutostartFile::enable() {
  auto text = autostart_entry(program_);
  if (!text) return orbilune_base::unexpected(text.error());
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) return orbilune_base::unexpected(fmt::format("{}: {}", file_.parent_path().string(), ec.message()));
  auto tmp = file_;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return orbilune_base::unexpected(errno_text("cannot create", tmp));
  const std::string& t = text.value();
  size_t off = 0;
  while (off < t.size()) {
    ssize_t n = ::write(fd, t.data() + off, t.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = errno_text("cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return orbilune_base::unexpected(err);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto err = errno_text("cannot write", tmp);
    ::unlink(tmp.c_str());
    return orbilune_base::unexpected(err);
  }
  if (::rename(tmp.c_str(), file_.c_str()) != 0) {
    auto err = errno_text("cannot replace", file_);
    ::unlink(tmp.c_str());
    return orbilune_base::unexpected(err);
  }
  return Unit{};
}

Result<Unit> AutostartFile::disable() {
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    return orbilune_base::unexpected(errno_text("cannot remove", file_));
  }
  return Unit{};
}

Result<std::filesystem::path> current_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return orbilune_base::unexpected(fmt::format("cannot find this program: {}", ec.message()));
  return p;
}

void set_launch_at_login(LaunchAtLogin& service, bool on) {
  auto enabled = service.is_enabled();
  bool is_on = enabled && enabled.value();
  Result<Unit> done = Unit{};
  if (on && !is_on) done = service.enable();
  if (!on && is_on) done = service.disable();
  if (!done) orbilune_log::get("orbilune").warn(fmt::format("autostart: {}", done.error()));
}

}  // namespace orbilune::windows
