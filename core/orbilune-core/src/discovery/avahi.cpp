// The DNS-SD responder and browser: avahi-client on its threaded poll.
//
// Every avahi call outside a callback runs under the poll's lock; callbacks
// run on the poll thread with that lock held. Resolved services travel from
// the poll thread to the "orbilune-mdns" thread through a queue, so the
// browse loop never runs under avahi's lock.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <tuple>

#include "orbilune_base/log.hpp"
#include "orbilune_base/thread.hpp"
#include "orbilune_core/discovery.hpp"

namespace orbilune_core::discovery {

namespace {

// Publishes this computer as a DNS-SD service through the Avahi daemon and looks for services of
// the same type. `start` sets up the poll, client, browser and timers before either thread runs. A
// browse event creates resolvers, their results are merged into one record per service, and each
// successful result sends the merged record through the queue to `on_resolved`. For publishing,
// `registered` holds what is wanted, so callbacks can restore the records after a host-name or
// address change. `shutdown` depends on its order: withdraw the records, stop the poll, free the
// client, then close the queue and join the browse thread.
constexpr const char* kAvahiType = "_orbilune._tcp";
// How often the published interface addresses are compared with the system's.
constexpr int kAddressRefreshSeconds = 5;

// Strips one trailing dot: "pc.local." becomes "pc.local", while an empty or dotless name comes
// back unchanged. The validity check in `start` and the records in `add_entries` both go through
// here, so they use the same spelling.
std::string host_for_avahi(const std::string& host) {
  // avahi takes names without the root dot.
  return !host.empty() && host.back() == '.' ? host.substr(0, host.size() - 1) : host;
}

// (interface index, address) of an interface that can carry multicast DNS.
using IfAddress = std::pair<int, asio::ip::address>;

// Gives one pair per address, so an interface with one IPv4 and two IPv6 addresses appears three
// times. Being a set, the result does not depend on the system's listing order, which lets
// `refresh_cb` compare two snapshots with a plain `!=`.
std::set<IfAddress> interface_addresses() {
  std::set<IfAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_MULTICAST))
      continue;
    // Index 0 means the name no longer resolves, for instance because the interface vanished after
    // the list was taken.
    const int index = static_cast<int>(if_nametoindex(i->ifa_name));
    if (index == 0) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The socket structure holds the address in network byte order, while asio's integer
      // constructor expects host order.
      out.emplace(index, asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // No scope is set on the address here; the index in the pair already tells apart equal
      // link-local addresses on two interfaces.
      out.emplace(index, asio::ip::address_v6(b));
    }
  }
  freeifaddrs(list);
  return out;
}

// Avahi keeps an IPv4 address as an integer in network byte order, hence `htonl`. The 16 IPv6
// bytes are already in wire order and are copied as they are; a scope id has no place in the
// result and is dropped.
AvahiAddress to_avahi(const asio::ip::address& a) {
  AvahiAddress out{};
  if (a.is_v4()) {
    out.proto = AVAHI_PROTO_INET;
    out.data.ipv4.address = htonl(a.to_v4().to_uint());
  } else {
    out.proto = AVAHI_PROTO_INET6;
    const auto b = a.to_v6().to_bytes();
    std::memcpy(out.data.ipv6.address, b.data(), 16);
  }
  return out;
}

// The reverse of `to_avahi`, plus the scope. Anything not marked IPv4 is read as IPv6, so the
// caller must pass an address Avahi has filled in. A link-local address seen on interface 3 gets
// scope 3; an unspecified interface is negative and sets none.
asio::ip::address to_asio(const AvahiAddress& a, AvahiIfIndex iface) {
  if (a.proto == AVAHI_PROTO_INET) return asio::ip::address_v4(ntohl(a.data.ipv4.address));
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), a.data.ipv6.address, 16);
  asio::ip::address_v6 v6(b);
  // A link-local address is only reachable through the interface it was seen on.
  if ((v6.is_link_local() || v6.is_multicast_link_local()) && iface > 0)
    v6.scope_id(static_cast<unsigned long>(iface));
  return v6;
}

// Resolved services on their way to the browse thread; closing ends the stream.
class ResultQueue {
 public:
  void push(ResolvedService s) {
    {
      std::lock_guard lock(mu_);
      // Results that arrive after closing are dropped, so the consumer has only a finite rest to
      // drain.
      if (closed_) return;
      items_.push_back(std::move(s));
    }
    cv_.notify_one();
  }
  // Blocks until there is an item or the queue is closed. Items queued before the close are still
  // handed out: with two left, the next two calls return them and the third returns nothing, which
  // ends the browse loop.
  std::optional<ResolvedService> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    auto s = std::move(items_.front());
    items_.pop_front();
    return s;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    // Wakes a waiting `pop` even though no item came; without this the join in `shutdown` could
    // wait forever.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ResolvedService> items_;
  bool closed_ = false;
};

}  // namespace

// Holds the Avahi objects and the callbacks that work on them. Avahi receives a raw pointer to
// this object as user data, so it must stay in place until the client is freed and the poll
// stopped.
struct Discovery::Impl {
  // Everything below is touched only under the poll's lock (or before the
  // poll thread runs / after it stopped).
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiTimeout* refresh = nullptr;
  bool registered = false;  // what the service should be; survives host-name re-registration
  // The addresses put into the group by the last `add_entries`; `refresh_cb` compares the current
  // ones with these.
  std::set<IfAddress> published;
  // Points at the owning Discovery's `service_`, which therefore has to outlive every use of the
  // group.
  const ServiceSpec* service = nullptr;

  // (interface, protocol, name, type, domain) of a browse result.
  using InstanceKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;
  // (name, type, domain): one phone service across interfaces and protocols.
  using ServiceKey = std::tuple<std::string, std::string, std::string>;
  // One address and the resolver it came from. Interface, protocol and `aproto` together identify
  // the resolver, so a new result replaces its own earlier address and no other.
  struct Source {
    AvahiIfIndex iface;
    AvahiProtocol proto;
    AvahiProtocol aproto;
    asio::ip::address addr;
  };
  struct Aggregate {
    std::vector<Source> sources;  // in order of arrival
  };
  struct Resolver {
    AvahiServiceResolver* handle;
    AvahiProtocol aproto;
    std::string host;  // the host of its last result
  };
  // Each browse result owns up to two resolvers, one per address family. A service seen on two
  // interfaces over both protocols gives four keys here, up to eight resolvers, and a single entry
  // in `services`.
  std::map<InstanceKey, std::vector<Resolver>> resolvers;
  std::map<ServiceKey, Aggregate> services;

  ResultQueue queue;
  orbilune_base::Thread browse_thread;
  bool shut = false;  // guarded by the owner's advertising mutex

  ~Impl() {
    // Null after `shutdown`, which has already freed it. The client must go before the poll,
    // because its watches and timeouts live on that poll.
    if (client) avahi_client_free(client);  // frees groups, browsers and resolvers
    if (poll) avahi_threaded_poll_free(poll);
  }

  std::string error_text() const { return avahi_strerror(client ? avahi_client_errno(client) : AVAHI_ERR_FAILURE); }

  // Adds the service and the host's address records; on failure the group is
  // left empty and the error is returned.
  int add_entries() {
    const std::string host = host_for_avahi(service->host);
    AvahiStringList* txt = nullptr;
    // avahi serialises its string list from the end: adding in order keeps the order on the wire.
    for (const auto& [key, value] : service->txt) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    // The service itself goes out on all interfaces; only the address records below are tied to
    // one. A negative `rc` here skips the address records and the commit, so a partial set is
    // never published.
    int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                  service->instance.c_str(), kAvahiType, nullptr, host.c_str(),
                                                  service->port, txt);
    // Avahi has copied the list into its request, so it is freed whether or not the call
    // succeeded.
    avahi_string_list_free(txt);
    // A custom host name has no address records of its own; publish the
    // interfaces' addresses for it. No reverse entries: those belong to the
    // machine's own host name.
    published = interface_addresses();
    for (const auto& [index, ip] : published) {
      if (rc < 0) break;
      const AvahiAddress addr = to_avahi(ip);
      rc = avahi_entry_group_add_address(group, index, addr.proto, AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &addr);
    }
    // Nothing is announced until the commit. Success only means the daemon took the request; a
    // name collision is reported later, through `group_cb`.
    if (rc >= 0) rc = avahi_entry_group_commit(group);
    if (rc < 0) avahi_entry_group_reset(group);
    return rc;
  }

  // Creates the group on first use and keeps it. Unregistering merely empties it, so switching
  // advertising off and on fills the same group again. The client must exist and the caller must
  // hold the poll's lock.
  int do_register() {
    if (!group) {
      group = avahi_entry_group_new(client, &Impl::group_cb, this);
      if (!group) return avahi_client_errno(client);
    }
    return add_entries();
  }

  int do_unregister() { return group ? avahi_entry_group_reset(group) : 0; }

  static void group_cb(AvahiEntryGroup* g, AvahiEntryGroupState state, void* ud) {
    (void)ud;
    if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE) {
      // A collision is a group state and not a client error, so its code is supplied here; for a
      // failure the reason is read from the client.
      const int err = state == AVAHI_ENTRY_GROUP_COLLISION ? AVAHI_ERR_COLLISION
                                                           : avahi_client_errno(avahi_entry_group_get_client(g));
      orbilune_log::get(kTarget).warn(fmt::format("mDNS (un)register failed: {}", avahi_strerror(err)));
    }
  }

  // Avahi may call this from inside `avahi_client_new`, before `client` is assigned, so the error
  // is read from `c` and the group is tested for null.
  static void client_cb(AvahiClient* c, AvahiClientState state, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // The daemon (re)established its host name: our records go back up.
        if (self->registered && self->group && avahi_entry_group_is_empty(self->group)) {
          if (int rc = self->add_entries(); rc < 0)
            orbilune_log::get(kTarget).warn(fmt::format("mDNS (un)register failed: {}", avahi_strerror(rc)));
        }
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // While the host name is unsettled the records are withdrawn. `registered` stays as it
        // was, which is how the running state knows to add them again.
        if (self->group) avahi_entry_group_reset(self->group);
        break;
      case AVAHI_CLIENT_FAILURE:
        orbilune_log::get(kTarget).warn(fmt::format("mDNS daemon lost: {}", avahi_strerror(avahi_client_errno(c))));
        // The client was created without the flag that makes it wait for a daemon, so this state
        // is final. Closing the queue lets the browse thread finish what is queued and end.
        self->queue.close();
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  // Runs on the poll thread, so it may touch the group directly. An empty group is skipped: after
  // a host-name change `client_cb` refills it. When the addresses differ, the whole group is
  // rebuilt, service record included.
  static void refresh_cb(AvahiTimeout* t, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    if (self->registered && self->group && !avahi_entry_group_is_empty(self->group) &&
        interface_addresses() != self->published) {
      avahi_entry_group_reset(self->group);
      if (int rc = self->add_entries(); rc < 0)
        orbilune_log::get(kTarget).warn(fmt::format("mDNS (un)register failed: {}", avahi_strerror(rc)));
    }
    timeval tv;
    // Avahi timeouts fire once, so the callback arms itself again, 5 × 1000 = 5000 ms from now and
    // without jitter.
    avahi_threaded_poll_get(self->poll)->timeout_update(t, avahi_elapse_time(&tv, kAddressRefreshSeconds * 1000, 0));
  }

  // The poll creates its own thread, so the name can only be set from a callback running on it.
  // Linux allows 15 characters, and this name has 14. The timeout is needed once and frees itself.
  static void name_thread_cb(AvahiTimeout* t, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    pthread_setname_np(pthread_self(), "orbilune-avahi");
    avahi_threaded_poll_get(self->poll)->timeout_free(t);
  }

  static void browse_cb(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    if (event == AVAHI_BROWSER_NEW) {
      auto& rs = self->resolvers[InstanceKey{iface, proto, name, type, domain}];
      // A repeated announcement finds its resolvers in place and adds none. If neither could be
      // created the list stays empty, and the next announcement tries again.
      if (!rs.empty()) return;
      // One resolver per address family: avahi reports one address per resolver.
      for (AvahiProtocol aproto : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
        if (auto* r = self->new_resolver(iface, proto, name, type, domain, aproto))
          rs.push_back(Resolver{r, aproto, {}});
      }
    } else if (event == AVAHI_BROWSER_REMOVE) {
      if (auto it = self->resolvers.find(InstanceKey{iface, proto, name, type, domain}); it != self->resolvers.end()) {
        for (auto& r : it->second) avahi_service_resolver_free(r.handle);
        self->resolvers.erase(it);
      }
      // Removes both address families for this interface and protocol only. A service that is
      // still visible elsewhere keeps its other addresses.
      self->drop_sources({name, type, domain}, [&](const Source& s) { return s.iface == iface && s.proto == proto; });
    } else if (event == AVAHI_BROWSER_FAILURE) {
      orbilune_log::get(kTarget).warn(fmt::format("mDNS browse failed: {}", self->error_text()));
    }
  }

  AvahiServiceResolver* new_resolver(AvahiIfIndex iface, AvahiProtocol proto, const char* name, const char* type,
                                     const char* domain, AvahiProtocol aproto) {
    return avahi_service_resolver_new(client, iface, proto, name, type, domain, aproto, AvahiLookupFlags(0),
                                      &Impl::resolve_cb, this);
  }

  // Erases a service with its last source, so no entry is left without addresses. An unknown key
  // does nothing, which lets callers drop sources without checking that there are any. Nothing is
  // queued: the browse thread hears of found services, not of lost ones.
  template <class Pred>
  void drop_sources(const ServiceKey& key, Pred pred) {
    if (auto it = services.find(key); it != services.end()) {
      std::erase_if(it->second.sources, pred);
      if (it->second.sources.empty()) services.erase(it);
    }
  }

  static void resolve_cb(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol proto, AvahiResolverEvent event,
                         const char* name, const char* type, const char* domain, const char* host,
                         const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                         void* ud) {
    auto* self = static_cast<Impl*>(ud);
    auto rit = self->resolvers.find(InstanceKey{iface, proto, name, type, domain});
    if (rit == self->resolvers.end()) return;
    // Both address families share the instance key, so the handle tells which of the two resolvers
    // is reporting.
    auto entry = std::find_if(rit->second.begin(), rit->second.end(), [&](const Resolver& x) { return x.handle == r; });
    if (entry == rit->second.end()) return;
    const ServiceKey skey{name, type, domain};
    const AvahiProtocol aproto = entry->aproto;
    auto same_source = [&](const Source& s) { return s.iface == iface && s.proto == proto && s.aproto == aproto; };

    if (event != AVAHI_RESOLVER_FOUND || !address) {
      // Only this resolver's address goes, so an IPv6 failure leaves the IPv4 address of the same
      // service alone. The resolver is kept, and a later success puts its address back.
      self->drop_sources(skey, same_source);
      return;
    }
    if (!entry->host.empty() && entry->host != host) {
      // The service moved to another host, but avahi reports the old host's
      // address with it: resolve afresh.
      self->drop_sources(skey, same_source);
      // The old handle is freed inside its own callback, so `r` must not be used after this.
      // Clearing the host makes the replacement's first answer count as a first result; without a
      // replacement the entry goes too, so no freed handle stays in the list.
      avahi_service_resolver_free(r);
      entry->handle = self->new_resolver(iface, proto, name, type, domain, aproto);
      entry->host.clear();
      if (!entry->handle) rit->second.erase(entry);
      return;
    }
    entry->host = host ? host : "";

    auto& agg = self->services[skey];
    Source src{iface, proto, aproto, to_asio(*address, iface)};
    // An update overwrites its source in place, so the addresses keep their order of arrival.
    if (auto it = std::find_if(agg.sources.begin(), agg.sources.end(), same_source); it != agg.sources.end())
      *it = src;
    else
      agg.sources.push_back(src);

    ResolvedService out;
    out.port = port;
    for (auto* l = txt; l; l = avahi_string_list_get_next(l)) {
      char* key = nullptr;
      char* value = nullptr;
      size_t size = 0;
      // On success `key` and `value` are fresh allocations that must go back through `avahi_free`;
      // an entry that cannot be split is skipped.
      if (avahi_string_list_get_pair(l, &key, &value, &size) < 0) continue;
      std::optional<std::string> v;
      // A bare key has no value and stays empty as an optional, whereas "key=" yields an empty
      // string. The explicit size keeps values that contain zero bytes whole.
      if (value) v = std::string(value, size);
      out.txt.emplace_back(key, std::move(v));
      avahi_free(key);
      avahi_free(value);
    }
    // Port and TXT come from this one result, but the addresses come from all sources. If IPv4
    // resolves first and IPv6 second, the first push carries one address and the second carries
    // both.
    for (const auto& s : agg.sources) out.addresses.push_back(s.addr);
    self->queue.push(std::move(out));
  }
};

Discovery::Discovery(ServiceSpec service, std::string peer_id)
    : service_(std::move(service)), peer_id_(std::move(peer_id)), impl_(std::make_unique<Impl>()) {
  impl_->service = &service_;
}

Discovery::~Discovery() { shutdown(); }

// Any early return drops the last reference to `d`, and the destructor then cleans up whatever was
// built so far. Until the poll thread starts, the Avahi calls need no lock.
orbilune_base::Expected<std::shared_ptr<Discovery>, std::string> Discovery::start(std::string_view name,
                                                                                  std::string_view peer_id,
                                                                                  std::string_view os, uint16_t port) {
  using orbilune_base::unexpected;
  std::shared_ptr<Discovery> d(new Discovery(make_service(name, peer_id, os, port), std::string(peer_id)));
  Impl& im = *d->impl_;

  im.poll = avahi_threaded_poll_new();
  if (!im.poll) return unexpected(std::string("could not create the avahi poll"));
  int error = 0;
  im.client = avahi_client_new(avahi_threaded_poll_get(im.poll), AvahiClientFlags(0), &Impl::client_cb, &im, &error);
  if (!im.client) return unexpected(std::string(avahi_strerror(error)));

  // Checked here so that a bad host name fails the start instead of every later attempt to
  // register.
  if (!avahi_is_valid_domain_name(host_for_avahi(d->service_.host).c_str()))
    return unexpected(fmt::format("invalid host name {}", d->service_.host));

  im.browser = avahi_service_browser_new(im.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kAvahiType, nullptr,
                                         AvahiLookupFlags(0), &Impl::browse_cb, &im);
  if (!im.browser) return unexpected(im.error_text());

  const AvahiPoll* api = avahi_threaded_poll_get(im.poll);
  timeval tv;
  im.refresh = api->timeout_new(api, avahi_elapse_time(&tv, kAddressRefreshSeconds * 1000, 0), &Impl::refresh_cb, &im);
  api->timeout_new(api, avahi_elapse_time(&tv, 0, 0), &Impl::name_thread_cb, &im);

  if (avahi_threaded_poll_start(im.poll) < 0) return unexpected(std::string("could not start the avahi poll thread"));

  try {
    // Started last; results that came in earlier wait in the queue. The thread holds a raw pointer
    // and so does not keep the object alive, which is why `shutdown` has to join it.
    im.browse_thread = orbilune_base::Thread("orbilune-mdns", [self = d.get()] {
      while (auto s = self->impl_->queue.pop()) self->on_resolved(*s);
    });
  } catch (const orbilune_base::ThreadStartFailed& e) {
    return unexpected(std::string(e.what()));  // the destructor stops the poll
  }
  return d;
}

// Leaves poll, client and browser null and starts no thread. A later change of advertising only
// logs a warning.
std::shared_ptr<Discovery> Discovery::without_responder(std::string_view name, std::string_view peer_id,
                                                        std::string_view os, uint16_t port) {
  return std::shared_ptr<Discovery>(new Discovery(make_service(name, peer_id, os, port), std::string(peer_id)));
}

// Takes the advertising mutex first and the poll's lock second. Callbacks already hold the poll's
// lock, so they must not take this mutex, or the two threads could block each other.
void Discovery::set_advertising(bool on) {
  auto& log = orbilune_log::get(kTarget);
  std::lock_guard lock(advertising_mu_);
  if (impl_->shut || on == advertising_) return;
  if (!impl_->poll) {
    log.warn("mDNS (un)register failed: no responder");
    return;
  }
  avahi_threaded_poll_lock(impl_->poll);
  const int rc = on ? impl_->do_register() : impl_->do_unregister();
  // On failure neither this flag nor `advertising_` changes, so the same call can be made again.
  if (rc >= 0) impl_->registered = on;
  avahi_threaded_poll_unlock(impl_->poll);
  if (rc >= 0) {
    advertising_ = on;
    log.info("mDNS advertising", {{"on", on}});
  } else {
    log.warn(fmt::format("mDNS (un)register failed: {}", avahi_strerror(rc)));
  }
}

void Discovery::shutdown() {
  bool was = false;
  {
    std::lock_guard lock(advertising_mu_);
    if (!impl_ || impl_->shut) return;
    // Set before any teardown: from here on `set_advertising` returns at once, and so does a
    // second `shutdown`, without waiting for the first to finish.
    impl_->shut = true;
    was = advertising_;
    advertising_ = false;
  }
  Impl& im = *impl_;
  const bool running = im.browse_thread.joinable();
  if (im.poll && im.client && running) {
    avahi_threaded_poll_lock(im.poll);
    if (was) im.do_unregister();
    // Without this, a running state reported between the unlock and the stop would find the group
    // empty and publish the records again.
    im.registered = false;
    avahi_threaded_poll_unlock(im.poll);
  }
  // Must come before the client is freed: once the poll thread has stopped no callback can run, so
  // the rest needs no lock. The lock must not be held here, since the stop waits for that thread.
  if (im.poll) avahi_threaded_poll_stop(im.poll);  // a poll that never started reports an error; ignored
  if (im.client) {
    avahi_client_free(im.client);
    im.client = nullptr;
    im.group = nullptr;
    im.browser = nullptr;
    im.resolvers.clear();
  }
  im.queue.close();
  im.browse_thread.join();  // on the browse thread itself it is let go
}

}  // namespace orbilune_core::discovery
