// DNS-SD over multicast DNS: the computer advertises "_orbilune._tcp.local."
// while it is discoverable, and browses for the phones' services all the time,
// remembering the last address at which each phone identifier resolved.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbilune_base/expected.hpp"

namespace orbilune_core::discovery {

inline constexpr std::string_view kServiceType = "_orbilune._tcp.local.";
inline constexpr std::string_view kTarget = "orbilune_core::discovery";

// Ordered TXT properties (key, value).
using TxtRecord = std::vector<std::pair<std::string, std::string>>;

// What the computer registers.
struct ServiceSpec {
  std::string instance;  // the computer's name with every "." replaced by a space
  std::string host;      // "orbilune-{peer id}.local."
  uint16_t port = 0;
  TxtRecord txt;         // v, id, n, os, cap in that order

  // "{instance}._orbilune._tcp.local."
  std::string full_name() const;
};

ServiceSpec make_service(std::string_view name, std::string_view peer_id, std::string_view os,
                         uint16_t port);

// One resolved phone service as the responder reports it.
struct ResolvedService {
  // TXT properties in the order received; a property without a value has none.
  std::vector<std::pair<std::string, std::optional<std::string>>> txt;
  // Addresses in the order the responder reported them. An IPv6 link-local
  // address carries its interface as scope id.
  std::vector<asio::ip::address> addresses;
  uint16_t port = 0;
};

// The address choice of the browse loop: the `id` TXT value (empty when it has
// no value or is not UTF-8) and the first address after a stable sort with
// IPv4 before IPv6 and non-loopback before loopback. Nothing for a result
// without `id`, with our own id, or without addresses.
std::optional<std::pair<std::string, asio::ip::tcp::endpoint>> choose_peer(
    std::string_view own_peer_id, const ResolvedService& service);

// "a.b.c.d:port" or "[v6]:port"; a scoped IPv6 address keeps "%iface".
std::string endpoint_text(const asio::ip::tcp::endpoint& ep);

class Discovery {
 public:
  // Connects to the responder, prepares the registration and starts browsing
  // (thread "orbilune-mdns"); does not advertise. The error is the responder's text.
  static orbilune_base::Expected<std::shared_ptr<Discovery>, std::string> start(
      std::string_view name, std::string_view peer_id, std::string_view os, uint16_t port);

  // A Discovery with no responder behind it: advertising always fails (and
  // logs), and it learns phones only through on_resolved. For tests and tools.
  static std::shared_ptr<Discovery> without_responder(std::string_view name, std::string_view peer_id,
                                                      std::string_view os, uint16_t port);

  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Registers or unregisters the service; logs the outcome, reports nothing.
  void set_advertising(bool on);
  bool advertising() const;

  // Last resolved address of a phone as text, or nothing.
  std::optional<std::string> lookup(std::string_view peer_id) const;

  // Unregisters when registered and stops the responder; the browse thread
  // then ends. Idempotent; also run by the destructor.
  void shutdown();

  const ServiceSpec& service() const { return service_; }

  // The browse loop's handling of one resolved service (also used by tests).
  void on_resolved(const ResolvedService& service);

  struct Impl;

 private:
  Discovery(ServiceSpec service, std::string peer_id);

  ServiceSpec service_;
  std::string peer_id_;

  mutable std::mutex resolved_mu_;
  std::map<std::string, asio::ip::tcp::endpoint, std::less<>> resolved_;

  mutable std::mutex advertising_mu_;
  bool advertising_ = false;

  std::unique_ptr<Impl> impl_;
};

}  // namespace orbilune_core::discovery
