/*
 * Exercises the session slot that Shared hands out, along with the peer trust, capability and
 * event state kept beside it, using GoogleTest. Most tests build a Fixture, call try_claim for a
 * numbered claim, and pass that number back to set_slot_io, detach_io, on_live and release. The
 * number is what lets Shared tell the current holder from a stale one. Commands reach the holder
 * through the claim's own channel, raw messages leave through the Io handles attached to the slot,
 * and events arrive at the fixture's receiver. The last two tests drive the same calls from
 * several threads at once.
 */
#include "orbilune_core/shared.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "file_support.hpp"
#include "orbilune_base/log.hpp"

namespace fs = std::filesystem;
using namespace orbilune_core;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using orbilune_test::slurp;
using orbilune_test::TempDir;

namespace {

// Every byte is b, so equal arguments give equal keys and different arguments give different ones.
identity::Key32 key(uint8_t b) {
  identity::Key32 k;
  k.fill(b);
  return k;
}

// The id is derived from key(b), so peer(b) and key(b) describe the same phone. Tests that pass
// both to on_live must use the same number, while the name may vary to imitate a renamed phone.
types::PeerInfo peer(uint8_t b, std::string name = "Pixel") {
  return {identity::peer_id_of(key(b)), std::move(name), "Pixel 8", "android"};
}

struct Fixture {
  explicit Fixture(std::string os = "mac") {
    auto [tx, rx] = unbounded_channel<types::Event>();
    events = std::move(rx);
    LocalDevice dev{"Desk", std::move(os), "Mac14,2", dir.path(), false};
    shared = std::make_shared<Shared>(dev, *identity::Identity::generate(), NodeConfig{}, 5000, std::move(tx),
                                      nullptr, identity::TrustStore::load(dir.path()));
  }
  fs::path peers() const { return dir.path() / "peers.json"; }

  // Declared first so that the directory exists before the constructor body loads the trust store
  // from it, and outlives shared, since members are destroyed in reverse order.
  TempDir dir;
  Receiver<types::Event> events;
  std::shared_ptr<Shared> shared;
};

// Stands in for the output side of a session. The test keeps rx to see what send_raw delivered,
// and keeps its own video and audio pointers so that use counts show whether the slot still holds
// copies.
struct Io {
  Sender<session::Outgoing> tx;
  Receiver<session::Outgoing> rx;
  std::shared_ptr<session::VideoQueue> video = std::make_shared<session::VideoQueue>();
  std::shared_ptr<session::AudioQueue> audio = std::make_shared<session::AudioQueue>();
  Io() {
    auto [t, r] = unbounded_channel<session::Outgoing>();
    tx = std::move(t);
    rx = std::move(r);
  }
};

TEST(SharedSlotTest, ClaimsAreNumberedAndExclusive) {
  Fixture f;
  auto c1 = f.shared->try_claim();
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->id, 1u);
  EXPECT_FALSE(f.shared->try_claim());
  f.shared->release(1);
  auto c2 = f.shared->try_claim();
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->id, 2u);
  f.shared->release(1);  // a stale release leaves claim 2 alone
  EXPECT_FALSE(f.shared->try_claim());
  // Accepted only because the stale release above left claim 2's channel open. The command stays
  // queued and is read after the release below.
  EXPECT_TRUE(f.shared->send_cmd(session::SessCmd::Stop{"x"}));
  f.shared->release(2);
  // The released claim's command channel is closed for its holder.
  EXPECT_EQ(c2->commands.try_recv()->index(), 1u);
  EXPECT_EQ(c2->commands.recv(), std::nullopt);
}

TEST(SharedSlotTest, SendCmdReportsWhetherTheHolderTookIt) {
  Fixture f;
  EXPECT_FALSE(f.shared->send_cmd(session::SessCmd::Forget{}));  // no session
  {
    auto c = f.shared->try_claim();
    ASSERT_TRUE(c);
    EXPECT_TRUE(f.shared->send_cmd(session::SessCmd::Confirm{true, true}));
    auto got = c->commands.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<session::SessCmd::Confirm>(*got), (session::SessConfirm{true, true}));
  }  // the holder drops its receiver without releasing
  // The slot is still claimed here, but the receiver went away with c, so a send fails on a
  // dropped receiver as well as on an empty slot.
  EXPECT_FALSE(f.shared->send_cmd(session::SessCmd::Stop{"user"}));
}

TEST(SharedSlotTest, SlotIoFollowsTheClaim) {
  Fixture f;
  f.shared->send_raw(0, {1});  // no session: dropped, nothing to see
  auto c1 = f.shared->try_claim();
  f.shared->release(c1->id);
  auto c2 = f.shared->try_claim();
  ASSERT_EQ(c2->id, 2u);

  // These handles are offered under claim 1 after claim 2 has taken the slot. They are moved in,
  // so the weak pointer expires only if set_slot_io destroys them instead of keeping them.
  Io stale;
  std::weak_ptr<session::VideoQueue> stale_video = stale.video;
  f.shared->set_slot_io(1, std::move(stale.tx), std::move(stale.video), std::move(stale.audio));
  EXPECT_TRUE(stale_video.expired());  // let go of at once
  f.shared->send_raw(3, {9});          // claim 2 has no handles: dropped
  EXPECT_EQ(stale.rx.try_recv().has_value(), false);

  Io io;
  f.shared->set_slot_io(2, io.tx, io.video, io.audio);
  f.shared->send_raw(3, {1, 2, 3});
  auto out = io.rx.try_recv();
  ASSERT_TRUE(out);
  auto& m = std::get<session::Outgoing::Message>(out->item);
  EXPECT_EQ(m.channel, 3);
  EXPECT_EQ(m.data, (std::vector<uint8_t>{1, 2, 3}));

  // Reconnecting: output detached, commands still reach the dialer.
  f.shared->detach_io(2);
  // A count of 1 is the test's own pointer, which proves the slot gave up its copy.
  EXPECT_EQ(io.video.use_count(), 1);
  f.shared->send_raw(0, {4});
  EXPECT_FALSE(io.rx.try_recv());
  EXPECT_TRUE(f.shared->send_cmd(session::SessCmd::Stop{"user"}));
  EXPECT_TRUE(c2->commands.try_recv());

  // The same claim may attach output again after a detach, without a new try_claim.
  f.shared->set_slot_io(2, io.tx, io.video, io.audio);
  f.shared->send_raw(1, {5});
  EXPECT_TRUE(io.rx.try_recv());
  f.shared->release(2);
  EXPECT_EQ(io.video.use_count(), 1);  // released with the slot
}

// The marker carries a number, and disarming works only with the number that was armed. With 3
// armed, disarming 2 returns false and leaves it in place, disarming 3 succeeds, and a second try
// finds nothing. Taking it returns the number and clears it too.
TEST(SharedSlotTest, PendingErrorMarker) {
  Fixture f;
  EXPECT_EQ(f.shared->take_pending_error(), std::nullopt);
  f.shared->arm_pending_error(3);
  auto c = f.shared->try_claim();  // a new claim does not touch it
  EXPECT_FALSE(f.shared->disarm_pending_error(2));
  EXPECT_TRUE(f.shared->disarm_pending_error(3));
  EXPECT_FALSE(f.shared->disarm_pending_error(3));
  f.shared->arm_pending_error(4);
  EXPECT_EQ(f.shared->take_pending_error(), 4u);
  EXPECT_EQ(f.shared->take_pending_error(), std::nullopt);
  f.shared->arm_pending_error(5);
  f.shared->clear_pending_error();
  EXPECT_FALSE(f.shared->disarm_pending_error(5));
  f.shared->arm_pending_error(6);
  f.shared->on_live(c->id, key(1), peer(1), false, false, std::nullopt);
  EXPECT_EQ(f.shared->take_pending_error(), std::nullopt);  // going live disarms it
}

TEST(SharedTrustTest, UntrustedPhoneMayUseIkUntilForgotten) {
  Fixture f;
  auto c = f.shared->try_claim();
  EXPECT_FALSE(f.shared->accepts_ik(key(7)));
  // The fourth argument marks a session that came by IK and the fifth asks for trust. The result
  // says whether the peer counts as trusted. With both false nothing is stored, yet the key is
  // accepted for IK until it is forgotten.
  EXPECT_FALSE(f.shared->on_live(c->id, key(7), peer(7), false, false, std::string("10.0.0.7:1")));
  EXPECT_FALSE(fs::exists(f.peers()));  // nothing stored
  EXPECT_TRUE(f.shared->accepts_ik(key(7)));
  EXPECT_TRUE(f.shared->slot_peer_is(peer(7).id));
  EXPECT_FALSE(f.shared->slot_peer_is(peer(8).id));
  // Back by IK: still not trusted.
  EXPECT_FALSE(f.shared->on_live(c->id, key(7), peer(7), true, true, std::nullopt));
  f.shared->forget_local(peer(7).id);
  EXPECT_FALSE(f.shared->accepts_ik(key(7)));
  EXPECT_TRUE(f.shared->trusted_peers().empty());
}

TEST(SharedTrustTest, TrustedPairingIsStoredAndRefreshedInPlace) {
  Fixture f;
  auto c = f.shared->try_claim();
  EXPECT_TRUE(f.shared->on_live(c->id, key(1), peer(1, "Pixel"), false, true, std::string("10.0.0.1:4000")));
  ASSERT_TRUE(fs::exists(f.peers()));
  auto list = f.shared->trusted_peers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Pixel");
  EXPECT_EQ(list[0].last_addr, "10.0.0.1:4000");
  const uint64_t first_used = list[0].last_used;

  // An IK session from a stored peer is trusted even with the fifth argument false. It updates the
  // name in the existing entry, and the missing address leaves the earlier one in place.
  EXPECT_TRUE(f.shared->on_live(c->id, key(1), peer(1, "Pixel 2"), true, false, std::nullopt));
  list = f.shared->trusted_peers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Pixel 2");
  EXPECT_EQ(list[0].last_addr, "10.0.0.1:4000");
  EXPECT_GE(list[0].last_used, first_used);
  EXPECT_TRUE(f.shared->accepts_ik(key(1)));
  // The refresh reaches the file a moment later.
  f.shared->flush_store();
  EXPECT_NE(slurp(f.peers()).find("\"Pixel 2\""), std::string::npos);

  // IK from an unknown phone never stores it.
  EXPECT_FALSE(f.shared->on_live(c->id, key(2), peer(2), true, true, std::nullopt));
  EXPECT_EQ(f.shared->trusted_peers().size(), 1u);

  f.shared->forget_local(peer(1).id);
  EXPECT_TRUE(f.shared->trusted_peers().empty());
  EXPECT_FALSE(f.shared->accepts_ik(key(1)));
  // Read without a flush, so the removal must be on disk by the time forget_local returns.
  EXPECT_EQ(slurp(f.peers()), "{\n  \"peers\": []\n}");
}

TEST(SharedTrustTest, EntryWhoseKeyDoesNotParseAdmitsNobody) {
  // Fixture is not used because the bad entry has to be in the file before the trust store is
  // loaded.
  TempDir dir;
  identity::StoredPeer bad{identity::peer_id_of(key(0xab)), "n", "m", "o", 1, std::nullopt,
                           identity::hex_encode(key(0xab))};
  // The byte 0xab is chosen because its hex digits are letters, so upper case really alters the
  // text. A key such as key(7) encodes to digits alone and would still parse.
  for (auto& ch : bad.public_key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(identity::write_atomic(dir.path() / "peers.json", identity::TrustStore::to_json({bad})));
  auto [tx, rx] = unbounded_channel<types::Event>();
  Shared shared(LocalDevice{"Desk", "mac", "m", dir.path(), false}, *identity::Identity::generate(), NodeConfig{},
                1, tx, nullptr, identity::TrustStore::load(dir.path()));
  EXPECT_FALSE(shared.accepts_ik(key(0xab)));
  auto c = shared.try_claim();
  // Not stored (its key did not parse), so an IK session is not trusted.
  EXPECT_FALSE(shared.on_live(c->id, key(0xab), peer(0xab), true, false, std::nullopt));
}

TEST(SharedCapsTest, HelloCapsDefaultAndOverride) {
  EXPECT_THAT(Fixture("android").shared->hello_caps(), ElementsAre("a11y"));
  // The default depends on an exact match with "android": other capitals or a trailing space give
  // no capabilities.
  for (const char* os : {"mac", "Android", "android ", "windows", ""}) {
    EXPECT_THAT(Fixture(os).shared->hello_caps(), IsEmpty()) << os;
  }
  Fixture f("android");
  // An empty override is still an override, so the android default does not come back.
  f.shared->set_local_caps({});
  EXPECT_THAT(f.shared->hello_caps(), IsEmpty());
  f.shared->set_local_caps({"audio", "x"});
  EXPECT_THAT(f.shared->hello_caps(), ElementsAre("audio", "x"));

  EXPECT_THAT(f.shared->peer_caps(), IsEmpty());
  f.shared->set_peer_caps({"a11y"});
  EXPECT_THAT(f.shared->peer_caps(), ElementsAre("a11y"));
  EXPECT_EQ(f.shared->peer_ip(), std::nullopt);
  f.shared->set_peer_ip(asio::ip::make_address("fe80::1"));
  EXPECT_EQ(f.shared->peer_ip(), asio::ip::make_address("fe80::1"));
  f.shared->set_peer_ip(std::nullopt);
  EXPECT_EQ(f.shared->peer_ip(), std::nullopt);
}

TEST(SharedEmitTest, LogsAllButMediaAndDeliversInOrder) {
  orbilune_log::init("debug", orbilune_log::Style::never);
  orbilune_log::CaptureSink sink;
  Fixture f;
  f.shared->emit(types::Listening{5000});
  f.shared->emit(types::Video{1, true, {1, 2}});
  f.shared->emit(types::Audio{2, {}});
  f.shared->emit(types::Rtt{3});
  f.shared->emit(types::PairRequest{"Pixel", "m", "o", "123456", 1, true, ""});
  // Video, Audio and Rtt leave no text here, though all five events are delivered below. The
  // PairRequest line shows the name and direction but not the "123456" it carries.
  EXPECT_THAT(sink.texts("orbilune_core"),
              ElementsAre("event event=Listening { port: 5000 }", "event event=PairRequest(Pixel, incoming=true)"));
  std::vector<std::size_t> order;
  while (auto e = f.events.try_recv()) order.push_back(e->index());
  // Variant indices in the order of the emit calls: Listening, Video, Audio, Rtt, PairRequest.
  EXPECT_THAT(order, ElementsAre(0u, 9u, 10u, 11u, 1u));

  { auto drop = std::move(f.events); }
  f.shared->emit(types::Ended{"user"});  // nobody listens: dropped silently
  // Puts the default filter back so the debug setting does not carry over into later tests.
  orbilune_log::init(orbilune_log::kDefaultFilter, orbilune_log::Style::never);
}

// Many tasks racing for the slot: at most one holds it at any time, claim
// identifiers are unique and every release of a stale claim is harmless.
TEST(SharedRaceTest, ClaimAndReleaseRace) {
  Fixture f;
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::atomic<int> holders{0};
  std::atomic<int> max_holders{0};
  std::atomic<uint64_t> last_stale{0};
  std::mutex ids_mu;
  std::set<uint64_t> ids;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (auto c = f.shared->try_claim()) {
          int now = ++holders;
          int seen = max_holders.load();
          // Raises the maximum without losing a larger value from another thread. A failed
          // exchange reloads seen, so with now at 2 the loop retries while seen is 1 and stops
          // once it is 2 or more.
          while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
          }
          {
            std::lock_guard lk(ids_mu);
            EXPECT_TRUE(ids.insert(c->id).second);
          }
          Io io;
          f.shared->set_slot_io(c->id, io.tx, io.video, io.audio);
          f.shared->send_raw(3, {static_cast<uint8_t>(i)});
          EXPECT_TRUE(f.shared->send_cmd(session::SessCmd::Stop{"x"}));
          // A stale task of an older claim must not disturb this one.
          f.shared->release(last_stale.load());
          f.shared->detach_io(last_stale.load());
          // Must come before the release. Otherwise the next thread could claim and count itself
          // while this one was still counted, and max_holders would reach 2 with no real overlap.
          --holders;
          last_stale = c->id;
          f.shared->release(c->id);
        } else {
          // Losers poke the slot the way other tasks do.
          (void)f.shared->send_cmd(session::SessCmd::Forget{});
          f.shared->send_raw(0, {static_cast<uint8_t>(t)});
          (void)f.shared->slot_peer_is("x");
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(max_holders.load(), 1);
  ASSERT_FALSE(ids.empty());
  // Failed claims must not use up a number: ids 1, 2, 4 would give a largest value of 4 against a
  // size of 3.
  EXPECT_EQ(*ids.rbegin(), ids.size());  // 1..n, none skipped
  auto c = f.shared->try_claim();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, ids.size() + 1);
}

// Commands from application threads while the holder drains them on an Asio
// thread pool, then the claim is released underneath.
TEST(SharedRaceTest, CommandsWhileTheHolderDrainsAndReleases) {
  Fixture f;
  auto c = f.shared->try_claim();
  ASSERT_TRUE(c);
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  std::atomic<int> taken{0};
  std::atomic<int> received{0};
  std::vector<std::thread> ts;
  for (int s = 0; s < kSenders; ++s) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (f.shared->send_cmd(session::SessCmd::Confirm{true, false})) ++taken;
    });
  }
  asio::io_context ioc;
  // Spawned before the runner threads start, since run returns at once when the context has no
  // work. Either runner may resume the coroutine, and it ends after 4 * 500 = 2000 commands, which
  // lets both return.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        while (received.load() < kSenders * kEach) {
          auto cmd = co_await c->commands.async_recv();
          if (!cmd) break;
          ++received;
        }
      },
      asio::detached);
  std::thread runner1([&] { ioc.run(); });
  std::thread runner2([&] { ioc.run(); });
  for (auto& th : ts) th.join();
  runner1.join();
  runner2.join();
  EXPECT_EQ(taken.load(), kSenders * kEach);
  EXPECT_EQ(received.load(), kSenders * kEach);
  f.shared->release(c->id);
  // The receiver in c is still alive, so this refusal comes from the release itself.
  EXPECT_FALSE(f.shared->send_cmd(session::SessCmd::Forget{}));
}

}  // namespace
