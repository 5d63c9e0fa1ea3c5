#include "orbilune/commands/pairing_commands.hpp"

#include <orbilune/commands/base64.hpp>
#include <orbilune/commands/screenshot.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace orbilune {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string os_error_text(int err) { return std::strerror(err); }

// Writes the whole buffer, creating or truncating the file.
orbilune_base::Expected<orbilune_base::Unit, std::string> write_file(const std::string& path,
                                                                    const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return orbilune_base::unexpected(os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return orbilune_base::unexpected(os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return orbilune_base::unexpected(os_error_text(errno));
  return orbilune_base::Unit{};
}

// Makes the folder and any missing parents, each private to the user as the
// XDG rules ask of folders a program creates; existing ones are left as they are.
orbilune_base::Expected<orbilune_base::Unit, std::string> make_folder(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return orbilune_base::unexpected(os_error_text(errno));
  }
  return orbilune_base::Unit{};
}

}  // namespace

PairInfo get_pair_info(Shared& shared) {
  // Probed outside the status lock: no port is called with a lock held.
  const std::string ip = shared.shell->local_ipv4();
  const std::uint16_t node_port = shared.node ? shared.node->port() : 0;
  PairInfo info;
  shared.status.with([&](AppStatus& st) {
    st.lanIp = ip;
    if (shared.node && st.listenPort == 0) st.listenPort = node_port;
    info.ip = st.lanIp;
    info.port = st.listenPort;
    info.peerId = st.peerId;
    info.computerName = st.computerName;
  });
  info.url = pairing_link(info.ip, info.port, info.peerId);
  info.qrSvg = qr_svg(info.url);
  return info;
}

orbilune_base::Expected<std::string, std::string> save_screenshot(Shared& shared, std::string_view png_base64) {
  std::string_view text = png_base64;
  if (auto comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  auto bytes = base64_decode_strict(trim(text));
  if (!bytes) return orbilune_base::unexpected(std::move(bytes).error());

  const auto desktop = shared.shell->desktop_dir();
  if (!desktop) return orbilune_base::unexpected(std::string("unknown path"));
  if (auto made = make_folder(*desktop); !made) return orbilune_base::unexpected(std::move(made).error());

  const std::string name =
      shared.status.with([](const AppStatus& st) { return st.peer ? st.peer->name : std::string("Phone"); });

  const std::time_t now = static_cast<std::time_t>(shared.clock->now_ms() / 1000);
  std::tm local{};
  localtime_r(&now, &local);
  const std::filesystem::path path = *desktop / screenshot_file_name(name, local);

  if (auto w = write_file(path.string(), *bytes); !w) return orbilune_base::unexpected(std::move(w).error());
  shared.shell->copy_png_to_clipboard(path);
  return path.string();
}

}  // namespace orbilune
