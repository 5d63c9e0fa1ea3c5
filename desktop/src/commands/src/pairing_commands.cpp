#include "orbilune/commands/pairing_commands.hpp"

#include <orbilune/commands/base64.hpp>
#include <orbilune/commands/screenshot.hpp>
#include <orbilune_base/file_write.hpp>
#include <orbilune_base/text.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace orbilune {

namespace {

// Screenshots within one second take " 2", " 3"… up to this many.
constexpr int kMaxCopies = 100;

std::string os_error_text(int err) { return err == 0 ? std::string("write failed") : std::string(std::strerror(err)); }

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
  const std::string ip = shared.system->local_ipv4();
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
  auto bytes = base64_decode_strict(orbilune_base::trim(text));
  if (!bytes) return orbilune_base::unexpected(std::move(bytes).error());

  const auto desktop = shared.system->desktop_dir();
  if (!desktop) return orbilune_base::unexpected(std::string("unknown path"));
  if (auto made = make_folder(*desktop); !made) return orbilune_base::unexpected(std::move(made).error());

  const std::string name =
      shared.status.with([](const AppStatus& st) { return st.peer ? st.peer->name : std::string("Phone"); });

  const std::time_t now = static_cast<std::time_t>(shared.clock->now_ms() / 1000);
  std::tm local{};
  localtime_r(&now, &local);
  // Names are easy to guess and the folder may be shared: the picture only ever
  // lands on a new file, under the next free name.
  const int dir = ::open(desktop->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return orbilune_base::unexpected(os_error_text(errno));
  std::optional<std::string> saved;
  int err = EEXIST;
  for (int copy = 1; copy <= kMaxCopies && !saved; ++copy) {
    const std::string file = screenshot_file_name(name, local, copy);
    auto w = orbilune_base::write_file_at(dir, file, *bytes, {.mode = 0644, .placement = orbilune_base::Placement::exclusive});
    if (w) {
      saved = file;
    } else if (w.error().code != EEXIST) {
      err = w.error().code;
      break;
    }
  }
  ::close(dir);
  if (!saved) return orbilune_base::unexpected(os_error_text(err));
  shared.system->copy_png_to_clipboard(*bytes);
  return (*desktop / *saved).string();
}

}  // namespace orbilune
