// Binding the node's listening socket by the start-up's port rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "orbilune_base/expected.hpp"

namespace orbilune_core {

// A bound, listening, blocking TCP socket; closed on destruction unless released.
class ListenSocket {
 public:
  ListenSocket() = default;
  explicit ListenSocket(int fd) : fd_(fd) {}
  ListenSocket(ListenSocket&& o) noexcept : fd_(o.release()) {}
  ListenSocket& operator=(ListenSocket&& o) noexcept;
  ~ListenSocket();

  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The rules, first that applies: `listen` (every address it resolves to in
// turn), ORBILUNE_PORT (`port_env`) on 0.0.0.0, the port file on 0.0.0.0 (a
// taken port falls through), 0.0.0.0 at a port of the system's choice. After
// the last two the bound port is written to the file (failures ignored).
orbilune_base::Expected<ListenSocket, std::string> bind_listener(const std::optional<std::string>& listen,
                                                                 const char* port_env,
                                                                 const std::filesystem::path& port_file);

// Binds and listens on one socket address ("host:port"); resolution errors and
// the last bind error are returned as text.
orbilune_base::Expected<ListenSocket, std::string> bind_address_text(const std::string& address);

// The locally bound port of a socket.
orbilune_base::Expected<uint16_t, std::string> bound_port(int fd);

}  // namespace orbilune_core
