#include "orbilune_core/node.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <asio.hpp>
#include <cstdlib>
#include <mutex>

#include "connections.hpp"
#include "listen.hpp"
#include "orbilune_base/log.hpp"
#include "orbilune_base/thread.hpp"
#include "orbilune_core/discovery.hpp"
#include "orbilune_core/identity.hpp"
#include "orbilune_core/shared.hpp"
#include "orbilune_core/trust_store.hpp"

namespace orbilune_core {

namespace {

using orbilune_base::unexpected;

orbilune_log::Logger& log() { return orbilune_log::get("orbilune_core"); }

}  // namespace

// The node's own task run time: two worker threads named "orbilune". One
// runs the context of every task; the other opens a live connection's
// records when the phone sends faster than one thread can open them, so the
// worker that reads them does not also decrypt them.
class Runtime {
 public:
  // Told that one thread runs it, the context keeps what a worker posts on
  // that worker instead of waking another whenever two handlers are queued,
  // as it otherwise does for every record read.
  Runtime() : ctx(1), opener(1), work_(asio::make_work_guard(ctx)), opener_work_(asio::make_work_guard(opener)) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { stop_and_join(); }

  orbilune_base::Expected<void, std::string> start() {
    try {
      threads_.emplace_back("orbilune", [this] { run(ctx); });
      threads_.emplace_back("orbilune", [this] { run(opener); });
    } catch (const orbilune_base::ThreadStartFailed& e) {
      stop_and_join();
      return unexpected(std::string(e.what()));
    }
    return {};
  }

  bool on_worker() const {
    return std::any_of(threads_.begin(), threads_.end(), [](const orbilune_base::Thread& t) { return t.is_current(); });
  }

  // Cancels every task without waiting for it: the workers leave after their
  // current handler; pending tasks are destroyed with the context.
  void stop_and_join() {
    work_.reset();
    opener_work_.reset();
    ctx.stop();
    opener.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  asio::io_context ctx;
  // Where live records are opened. Destroyed before `ctx`: its tasks hold
  // strands of `ctx`.
  asio::io_context opener;

 private:
  static void run(asio::io_context& c) {
    for (;;) {
      try {
        c.run();
        return;
      } catch (const std::exception& e) {
        log().error(fmt::format("task failed: {}", e.what()));
      }
    }
  }

  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::executor_work_guard<asio::io_context::executor_type> opener_work_;
  std::vector<orbilune_base::Thread> threads_;
};

class NodeInner {
 public:
  NodeInner(std::unique_ptr<Runtime> rt, std::shared_ptr<Shared> sh) : runtime(std::move(rt)), shared(std::move(sh)) {}
  NodeInner(const NodeInner&) = delete;
  NodeInner& operator=(const NodeInner&) = delete;

  ~NodeInner() {
    if (shared->discovery) shared->discovery->shutdown();
    if (runtime->on_worker()) {
      // A worker cannot join itself: finish from a thread of its own.
      // Nobody is left to wait for it; it holds everything it touches.
      orbilune_base::Thread("orbilune-end", [rt = std::move(runtime), sh = std::move(shared)]() mutable {
        finish(std::move(rt), std::move(sh));
      }).detach();
    } else {
      finish(std::move(runtime), std::move(shared));
    }
  }

  // The owner's stop at the exit: the node's threads end and peers.json is
  // written, while other copies of the handle may still be held. Later calls
  // find nothing running and queue work that never runs.
  void shut_down() {
    std::lock_guard lk(shut_mu_);
    if (shut_) return;
    shut_ = true;
    if (shared->discovery) shared->discovery->shutdown();
    runtime->stop_and_join();
    shared->clear_slot();
    shared->flush_store();
  }

  // Nothing that refers to the run time may outlive it: the workers stop, the
  // slot lets go of the session's queues and channels (they hold strands of
  // the context), and the context goes with every pending task. Only then our
  // reference: the shared state may outlive us in other hands, but it holds
  // nothing of the run time any more, and peers.json is up to date.
  static void finish(std::unique_ptr<Runtime> rt, std::shared_ptr<Shared> sh) {
    rt->stop_and_join();
    sh->clear_slot();
    sh->flush_store();
    rt.reset();
    sh.reset();
  }

  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<Shared> shared;

 private:
  std::mutex shut_mu_;
  bool shut_ = false;
};

orbilune_base::Expected<Node::Started, std::string> Node::start_full(LocalDevice device, const NodeConfig& config,
                                                                     std::shared_ptr<identity::SecretStore> store) {
  auto ident = identity::Identity::load_or_create(device.data_dir, store);
  if (!ident) return unexpected(ident.error().text());
  auto trust = identity::TrustStore::load(device.data_dir);

  auto runtime = std::make_unique<Runtime>();
  if (auto r = runtime->start(); !r) return unexpected(std::move(r.error()));

  auto listener = bind_listener(config.listen, std::getenv(std::string(kPortEnv).c_str()),
                                device.data_dir / std::string(kListenPortFile));
  if (!listener) return unexpected(std::move(listener.error()));
  const int flags = ::fcntl(listener->fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->fd(), F_SETFL, flags | O_NONBLOCK) != 0)
    return unexpected(std::system_category().message(errno));
  auto port = bound_port(listener->fd());
  if (!port) return unexpected(std::move(port.error()));

  log().info("orbilune node listening", {{"port", *port}, {"peer_id", ident->id}});

  std::shared_ptr<discovery::Discovery> disc;
  if (config.mdns) {
    auto d = discovery::Discovery::start(device.name, ident->id, device.os, *port);
    if (d) {
      disc = std::move(*d);
    } else {
      log().warn(fmt::format("mDNS unavailable: {}", d.error()));
    }
  }

  auto [events_tx, events_rx] = unbounded_channel<types::Event>();
  auto shared = std::make_shared<Shared>(std::move(device), std::move(*ident), config, *port, std::move(events_tx),
                                         std::move(disc), std::move(trust));
  shared->opener = runtime->opener.get_executor();
  shared->emit(types::Listening{*port});
  asio::co_spawn(runtime->ctx, accept_loop(std::move(*listener), shared), asio::detached);

  Node node(std::make_shared<NodeInner>(std::move(runtime), shared));
  if (shared->local.discoverable) node.set_discoverable(true);
  return Started{std::move(node), std::move(events_rx)};
}

void Node::set_caps(std::vector<std::string> caps) const { inner_->shared->set_local_caps(std::move(caps)); }

void Node::send_input(orbilune_proto::InputBatch batch) const { send_raw(3, orbilune_proto::encode(batch)); }

void Node::send_raw(uint8_t channel, std::vector<uint8_t> bytes) const {
  inner_->shared->send_raw(channel, std::move(bytes));
}

bool Node::send_cmd(session::SessCmd cmd) const { return inner_->shared->send_cmd(std::move(cmd)); }

std::vector<types::TrustedPeer> Node::trusted_peers() const { return inner_->shared->trusted_peers(); }

bool Node::has_discovery() const { return inner_->shared->discovery != nullptr; }

void Node::set_discoverable(bool on) const {
  if (const auto& d = inner_->shared->discovery) {
    d->set_advertising(on);
  } else {
    log().debug("set_discoverable: mDNS not available in this build", {{"on", on}});
  }
}

void Node::start_dial(std::vector<std::string> targets, std::optional<std::array<uint8_t, 32>> key,
                      std::string display_name) const {
  const auto& shared = inner_->shared;
  auto claim = shared->try_claim();
  if (!claim) {
    shared->emit(types::Error{"E-BUSY", "a session is already active"});
    return;
  }
  shared->clear_pending_error();
  shared->emit(types::Connecting{std::move(display_name)});
  asio::co_spawn(asio::make_strand(inner_->runtime->ctx),
                 dial_task(std::move(targets), key, claim->id, std::move(claim->commands), shared), asio::detached);
}

void Node::dial(std::string_view host, uint16_t port) const {
  const bool bare_v6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string text = bare_v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);

  auto found = inner_->shared->with_store([&](identity::TrustStore& st) -> std::optional<identity::StoredPeer> {
    const identity::StoredPeer* best = nullptr;
    for (const auto& p : st.entries()) {
      // The later entry wins a tie.
      if (p.last_addr && *p.last_addr == text && (!best || p.last_used >= best->last_used)) best = &p;
    }
    if (best) return *best;
    return st.find_by_addr(host);
  });

  std::optional<std::array<uint8_t, 32>> key;
  std::string name = text;
  if (found) {
    if (auto k = identity::parse_hex_key(found->public_key)) {
      key = *k;
      name = found->name;
    }
  }
  start_dial({std::move(text)}, key, std::move(name));
}

void Node::dial_peer(std::string_view peer_id) const {
  const auto& shared = inner_->shared;
  auto entry = shared->with_store([&](identity::TrustStore& st) -> std::optional<identity::StoredPeer> {
    for (const auto& p : st.entries()) {
      if (p.id == peer_id) return p;
    }
    return std::nullopt;
  });
  if (!entry) {
    shared->emit(types::Error{"E-HANDSHAKE", fmt::format("unknown peer {}", peer_id)});
    return;
  }
  std::vector<std::string> targets;
  if (shared->discovery) {
    if (auto a = shared->discovery->lookup(peer_id)) targets.push_back(std::move(*a));
  }
  if (entry->last_addr && std::find(targets.begin(), targets.end(), *entry->last_addr) == targets.end())
    targets.push_back(*entry->last_addr);
  if (targets.empty()) {
    shared->emit(types::Error{"E-NET-LOST", fmt::format("no known address for {}", entry->name)});
    return;
  }
  std::optional<std::array<uint8_t, 32>> key;
  if (auto k = identity::parse_hex_key(entry->public_key)) key = *k;
  start_dial(std::move(targets), key, entry->name);
}

void Node::stop(std::string reason) const {
  const auto& shared = inner_->shared;
  if (shared->send_cmd(session::SessCmd(session::SessCmd::Stop{reason}))) return;
  // Nobody holds the slot: a lost incoming session may still be waiting to report.
  if (shared->take_pending_error()) shared->emit(types::Ended{std::move(reason)});
}

bool Node::wait_slot_free(std::chrono::milliseconds limit) const {
  return inner_->shared->wait_slot_free(std::chrono::steady_clock::now() + limit);
}

void Node::forget(std::string_view peer_id) const {
  const auto& shared = inner_->shared;
  shared->forget_local(std::string(peer_id));
  if (shared->slot_peer_is(peer_id)) (void)shared->send_cmd(session::SessCmd(session::SessCmd::Forget{}));
}

std::optional<asio::ip::address> Node::peer_ip() const { return inner_->shared->peer_ip(); }

std::vector<std::string> Node::peer_caps() const { return inner_->shared->peer_caps(); }

const std::string& Node::peer_id() const { return inner_->shared->identity.id; }

uint16_t Node::port() const { return inner_->shared->port; }

void Node::shut_down() const { inner_->shut_down(); }

const std::shared_ptr<Shared>& Node::shared() const { return inner_->shared; }

asio::any_io_executor Node::executor() const { return inner_->runtime->ctx.get_executor(); }

}  // namespace orbilune_core
