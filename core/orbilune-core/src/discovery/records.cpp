// What is advertised, and what is kept of a phone's resolved service.
#include <fmt/format.h>
#include <orbilune_base/utf8.hpp>

#include <algorithm>
#include <cctype>

#include "orbilune_base/log.hpp"
#include "orbilune_core/discovery.hpp"

namespace orbilune_core::discovery {

namespace {

// TXT keys compare case-insensitively (RFC 6763 section 6.4).
bool key_is(std::string_view key, std::string_view want) {
  return key.size() == want.size() &&
         std::equal(key.begin(), key.end(), want.begin(), [](char a, char b) {
           // The casts matter because std::tolower has undefined behaviour for a negative char,
           // and TXT keys come from the network.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

bool is_loopback(const asio::ip::address& a) {
  return a.is_v4() ? (a.to_v4().to_uint() >> 24) == 127 : a.to_v6().is_loopback();
}

}  // namespace

std::string ServiceSpec::full_name() const { return fmt::format("{}.{}", instance, kServiceType); }

ServiceSpec make_service(std::string_view name, std::string_view peer_id, std::string_view os,
                         uint16_t port) {
  ServiceSpec s;
  s.instance = std::string(name);
  // full_name() joins the instance and service type with a dot, so dots inside the name become
  // spaces: "Jo.Phone" is advertised as "Jo Phone". The "n" record below keeps the name unaltered.
  std::replace(s.instance.begin(), s.instance.end(), '.', ' ');
  s.host = fmt::format("orbilune-{}.local.", peer_id);
  s.port = port;
  s.txt = {{"v", "1"}, {"id", std::string(peer_id)}, {"n", std::string(name)}, {"os", std::string(os)}, {"cap", "a11y"}};
  return s;
}

std::optional<std::pair<std::string, asio::ip::tcp::endpoint>> choose_peer(std::string_view own_peer_id,
                                                                            const ResolvedService& service) {
  const auto it = std::find_if(service.txt.begin(), service.txt.end(),
                               [](const auto& kv) { return key_is(kv.first, "id"); });
  if (it == service.txt.end()) return std::nullopt;
  // An id key with no value, or one that is not UTF-8, gives an empty id, which is then compared
  // with our own like any other.
  std::string id = it->second && orbilune_base::is_utf8(*it->second) ? *it->second : std::string();
  if (id == own_peer_id) return std::nullopt;
  if (service.addresses.empty()) return std::nullopt;
  std::vector<asio::ip::address> addrs = service.addresses;
  std::stable_sort(addrs.begin(), addrs.end(), [](const asio::ip::address& a, const asio::ip::address& b) {
    return std::pair(a.is_v6(), is_loopback(a)) < std::pair(b.is_v6(), is_loopback(b));
  });
  return std::pair(std::move(id), asio::ip::tcp::endpoint(addrs.front(), service.port));
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  // Brackets keep the colons of an IPv6 address apart from the port, as in [::1]:80.
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

void Discovery::on_resolved(const ResolvedService& service) {
  auto chosen = choose_peer(peer_id_, service);
  if (!chosen) return;
  orbilune_log::get(kTarget).debug("mDNS resolved peer", {{"id", chosen->first}, {"sa", endpoint_text(chosen->second)}});
  std::lock_guard lock(resolved_mu_);
  // A later resolution of the same id replaces its endpoint. The log line above must come first,
  // as the id is moved from here.
  resolved_.insert_or_assign(std::move(chosen->first), chosen->second);
}

std::optional<std::string> Discovery::lookup(std::string_view peer_id) const {
  std::optional<asio::ip::tcp::endpoint> ep;
  {
    // The endpoint is copied under the lock, so the text is formatted without holding up
    // on_resolved.
    std::lock_guard lock(resolved_mu_);
    const auto it = resolved_.find(peer_id);
    if (it != resolved_.end()) ep = it->second;
  }
  if (!ep) return std::nullopt;
  return endpoint_text(*ep);
}

bool Discovery::advertising() const {
  std::lock_guard lock(advertising_mu_);
  return advertising_;
}

}  // namespace orbilune_core::discovery
