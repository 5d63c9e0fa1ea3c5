#include "orbilune/commands/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace orbilune {

std::string dev_os_word(std::optional<std::string_view> value) {
  if (value && *value == "windows") return "windows";
  return "mac";
}

const std::string& dev_os() {
  static const std::string word = [] {
    const char* v = std::getenv("ORBILUNE_DEV_OS");
    return dev_os_word(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return word;
}

std::string local_ipv4() {
  const std::string fallback = "127.0.0.1";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fallback;
  std::string result = fallback;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(9);
  inet_pton(AF_INET, "10.255.255.255", &far.sin_addr);
  // A UDP connect only picks the route and the source address; nothing is sent.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&far), sizeof far) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN];
    // Without a route the socket may still report the unspecified address.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_addr.s_addr != htonl(INADDR_ANY) && inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
      result = text;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace orbilune
