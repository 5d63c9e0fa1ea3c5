// The session transport over a real loopback connection: record sizes and
// nonces, the reader's failures, the connection's memory cap, the writer's
// order of priority and teardown.
#include <gtest/gtest.h>

#include "orbilune_base/log.hpp"
#include "session_test_util.hpp"

using namespace session_test;
using namespace orbilune_core::session;
using orbilune_core::Receiver;
using orbilune_core::Sender;
using orbilune_core::unbounded_channel;
namespace proto = orbilune_proto;

namespace {

std::vector<uint8_t> bytes(std::size_t n, uint8_t fill = 0xAB) { return std::vector<uint8_t>(n, fill); }

std::vector<uint8_t> record(uint8_t channel, uint8_t flags, std::size_t chunk, uint8_t fill = 0x11) {
  std::vector<uint8_t> r(2 + chunk, fill);
  r[0] = channel;
  r[1] = flags;
  return r;
}

// A connection whose near side is this transport, run by one background thread;
// with `opener`, its records are opened by a task on a context and thread of
// their own, as the node's live sessions are.
struct Rig {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  asio::io_context open_ctx;  // destroyed before ctx: its tasks hold ctx's strands
  asio::executor_work_guard<asio::io_context::executor_type> open_work{open_ctx.get_executor()};
  std::thread open_thread;
  const bool opener;
  Loopback lp{ctx};
  KeyPair keys;
  asio::any_io_executor strand = asio::make_strand(ctx);
  Peer peer{lp.peer, keys.peers()};
  SessionIo io;
  Receiver<Incoming> incoming;
  std::thread thread;

  explicit Rig(bool with_opener = false) : opener(with_opener) {
    thread = std::thread([this] { ctx.run(); });
    open_thread = std::thread([this] { open_ctx.run(); });
  }
  ~Rig() {
    work.reset();
    open_work.reset();
    ctx.stop();
    open_ctx.stop();
    thread.join();
    open_thread.join();
  }

  template <class F>
  void on_strand(F f) {
    std::promise<void> done;
    asio::post(strand, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void start() {
    on_strand([this] {
      io = start_io(strand, std::move(lp.ours), keys.ours(), 1, nullptr, nullptr);
      if (opener) io.connection->opener = open_ctx.get_executor();
      incoming = std::move(io.incoming);
    });
  }

  // Runs teardown on the strand; returns how long it took.
  Clock::duration teardown_now() {
    std::promise<void> done;
    const auto t0 = Clock::now();
    asio::co_spawn(strand, teardown(io), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    return Clock::now() - t0;
  }

  bool reader_finished() {
    bool f = false;
    on_strand([&] { f = io.reader.finished(); });
    return f;
  }
};

}  // namespace

TEST(SessionTransport, RecordLengthsFollowMessageSizes) {
  Rig rig;
  rig.start();
  const auto& tx = rig.io.io.sender();
  ASSERT_TRUE(tx.send(Outgoing::message(0, {})));
  ASSERT_TRUE(tx.send(Outgoing::message(1, bytes(65000))));
  ASSERT_TRUE(tx.send(Outgoing::message(3, bytes(65001))));

  std::vector<std::vector<uint8_t>> recs;
  for (int i = 0; i < 4; ++i) {
    auto r = rig.peer.read_record();
    ASSERT_TRUE(r) << "record " << i;
    recs.push_back(std::move(*r));
  }
  EXPECT_EQ(recs[0].size(), 18u);     // an empty message: header and tag
  EXPECT_EQ(recs[1].size(), 65018u);  // one full chunk
  EXPECT_EQ(recs[2].size(), 65018u);  // 65,001 bytes take two records
  EXPECT_EQ(recs[3].size(), 19u);     // the last byte, header and tag

  // The n-th record is sealed with nonce n, and only opens with it.
  const Transport peer_side = rig.keys.peers();
  for (uint64_t n = 0; n < recs.size(); ++n) EXPECT_TRUE(peer_side.open(n, recs[n])) << n;
  EXPECT_FALSE(peer_side.open(0, recs[1]));
  EXPECT_FALSE(peer_side.open(2, recs[1]));
  auto plain = peer_side.open(3, recs[3]);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0], 3);
  EXPECT_EQ((*plain)[1], proto::kFlagLast);
}

TEST(SessionTransport, ReaderDeliversWholeMessagesInOrder) {
  Rig rig;
  rig.start();
  std::vector<uint8_t> big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  rig.peer.send_message(1, big);
  rig.peer.send_message(7, bytes(3));  // unknown channels still reach the session
  rig.peer.send_message(0, {});

  auto a = rig.incoming.recv_for(5s);
  ASSERT_TRUE(a);
  auto* m = std::get_if<Incoming::Message>(&a->item);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel, 1);
  EXPECT_EQ(m->data, big);
  auto b = rig.incoming.recv_for(5s);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<Incoming::Message>(b->item).channel, 7);
  auto c = rig.incoming.recv_for(5s);
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::get<Incoming::Message>(c->item).data.empty());
}

// Each broken stream ends the reader with its error text, after the messages
// that came before, and nothing is read after it.
TEST(SessionTransport, BrokenRecordsEndTheReader) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> act;
    int messages_before;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"ciphertext shorter than the tag",
       [](Peer& p) { p.write_raw(std::vector<uint8_t>{0, 5, 1, 2, 3, 4, 5}); }, 0, "decrypt: "},
      {"zero-length record", [](Peer& p) { p.write_raw(std::vector<uint8_t>{0, 0}); }, 0, "decrypt: "},
      {"flipped ciphertext bit",
       [](Peer& p) {
         auto r = p.seal(record(0, 3, 10));
         r[7] ^= 0x04;
         p.write_raw(r);
       },
       0, "decrypt: "},
      {"two records swapped",
       [](Peer& p) {
         auto first = p.seal(record(0, 3, 4));
         auto second = p.seal(record(0, 3, 5));
         p.write_raw(second);
         p.write_raw(first);
       },
       0, "decrypt: "},
      {"record replayed",
       [](Peer& p) {
         auto r = p.seal(record(2, 3, 12));
         p.write_raw(r);
         p.write_raw(r);
       },
       1, "decrypt: "},
      {"closed between records",
       [](Peer& p) {
         p.send_message(0, bytes(4));
         ::shutdown(p.fd(), SHUT_WR);
       },
       1, "read: "},
      {"record shortened",
       [](Peer& p) {
         auto r = p.seal(record(0, 3, 40));
         r.resize(r.size() - 9);
         p.write_raw(r);
         ::shutdown(p.fd(), SHUT_WR);
       },
       0, "read: "},
      {"closed inside the length",
       [](Peer& p) {
         p.write_raw(std::vector<uint8_t>{0});
         ::shutdown(p.fd(), SHUT_WR);
       },
       0, "read: "},
      {"continuation without start",
       [](Peer& p) { p.write_raw(p.seal(record(5, 0, 0))); }, 0, "framing: continuation without start on ch 5"},
      // A record that does not authenticate fails as such, whatever its
      // header would have made of it.
      {"forged continuation without start",
       [](Peer& p) {
         auto r = p.seal(record(5, 0, 300));
         r[100] ^= 0x01;
         p.write_raw(r);
       },
       0, "decrypt: "},
      {"forged middle of a message",
       [](Peer& p) {
         p.write_raw(p.seal(record(1, proto::kFlagFirst, 65000)));
         auto r = p.seal(record(1, proto::kFlagLast, 20));
         r[r.size() - 1] ^= 0x80;
         p.write_raw(r);
       },
       0, "decrypt: "},
      {"record too short", [](Peer& p) { p.write_raw(p.seal(std::vector<uint8_t>{7})); }, 0,
       "framing: record too short"},
  };
  for (const bool opener : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << (opener ? ", opener task" : ""));
    Rig rig(opener);
    rig.start();
    c.act(rig.peer);
    for (int i = 0; i < c.messages_before; ++i) {
      auto m = rig.incoming.recv_for(5s);
      ASSERT_TRUE(m);
      ASSERT_TRUE(std::holds_alternative<Incoming::Message>(m->item));
    }
    auto e = rig.incoming.recv_for(5s);
    ASSERT_TRUE(e);
    auto* err = std::get_if<Incoming::Error>(&e->item);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text.rfind(c.prefix, 0), 0u) << err->text;
    if (c.prefix == "read: ") {
      EXPECT_EQ(err->text, "read: End of file");
    }
    // A valid record afterwards is never read.
    if (c.prefix != "read: ") rig.peer.send_message(0, bytes(1));
    EXPECT_TRUE(eventually([&] { return rig.reader_finished(); }));
    EXPECT_FALSE(rig.incoming.recv_for(100ms));
  }
}

namespace {

// Each transport record of `sealed` (length and ciphertext) opened by `reader`;
// the whole messages it gave.
std::vector<Incoming::Message> open_all(RecordReader& reader, std::span<const uint8_t> sealed) {
  std::vector<Incoming::Message> out;
  for (std::size_t at = 0; at + 2 <= sealed.size();) {
    const std::size_t len = (std::size_t{sealed[at]} << 8) | sealed[at + 1];
    auto r = reader.open(sealed.subspan(at + 2, len));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (!r) break;
    if (r->has_value()) out.push_back(std::move(**r));
    at += 2 + len;
  }
  return out;
}

std::vector<uint8_t> numbered(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

}  // namespace

// Records are opened straight into their messages: with audio between the
// records of video, around the record size, and twice, so that the second
// round lands in the buffers of the first, and nothing of the first shows.
TEST(SessionTransport, ReaderOpensRecordsIntoReusedMessageBuffers) {
  KeyPair keys;
  RecordReader reader(std::make_shared<const Transport>(keys.ours()));
  RecordWriter writer(std::make_shared<const Transport>(keys.peers()));
  const std::vector<std::size_t> sizes = {1, 9, 20'000, 64'999, 65'000, 65'001, 130'009, 300'000, 200'000};
  for (uint8_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << int(round));
    for (std::size_t n : sizes) {
      SCOPED_TRACE(testing::Message() << n << " bytes");
      const auto video = numbered(n, static_cast<uint8_t>(round * 50 + 1));
      const auto audio = numbered(900, static_cast<uint8_t>(round * 50 + 2));
      // The audio message goes in after the video's first record.
      std::vector<uint8_t> wire;
      const auto records = proto::fragment(proto::kChannelVideo, video);
      for (std::size_t i = 0; i < records.size(); ++i) {
        std::vector<uint8_t> sealed(records[i].size() + 18);
        auto n = writer.seal_record(records[i], sealed);
        ASSERT_TRUE(n);
        wire.insert(wire.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(*n));
        if (i == 0) {
          ASSERT_TRUE(writer.append_message(proto::kChannelAudio, audio, wire));
        }
      }
      auto got = open_all(reader, wire);
      ASSERT_EQ(got.size(), 2u);
      const bool split = n > proto::kChunkSize;
      const auto& vm = got[split ? 1 : 0];
      const auto& am = got[split ? 0 : 1];
      EXPECT_EQ(vm.channel, proto::kChannelVideo);
      EXPECT_EQ(am.channel, proto::kChannelAudio);
      EXPECT_EQ(vm.data, proto::MessageBytes(video));
      EXPECT_EQ(am.data, proto::MessageBytes(audio));
      EXPECT_EQ(proto::MessageBytes(vm.data).size(), n);
      EXPECT_EQ(reader.pending_bytes(), 0u);
    }
  }
  EXPECT_GT(reader.pool()->held(), 0u) << "the dropped messages' buffers are kept for the next";
}

// Once a connection is live, its records are opened by a task of their own
// while the reader reads on: every message arrives whole and in order, with
// the live limit, none is written over while it is still held, and the end
// of the stream comes last.
TEST(SessionTransport, OpenerTaskKeepsTheOrderAndBytesOfEveryMessage) {
  Rig rig(true);
  rig.start();
  rig.on_strand([&] { rig.io.connection->pending_limit = kMaxPreLiveBytes; });
  rig.peer.send_message(proto::kChannelControl, bytes(40));
  auto first = rig.incoming.recv_for(10s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<Incoming::Message>(first->item));
  rig.on_strand([&] { rig.io.connection->pending_limit = kMaxPendingBytes; });
  const std::vector<std::size_t> sizes = {1, 9'000, 65'000, 65'001, 200'000, 300'000, 0, 130'010};
  struct Sent {
    uint8_t channel;
    std::vector<uint8_t> data;
  };
  std::vector<Sent> sent;
  for (std::size_t i = 0; i < 96; ++i) {
    const bool audio = i % 3 == 2;
    sent.push_back({audio ? proto::kChannelAudio : proto::kChannelVideo,
                    numbered(audio ? 900 : sizes[i % sizes.size()], static_cast<uint8_t>(i))});
  }
  // The stream stays open until every message is in: none waits for more bytes.
  std::thread phone([&] {
    for (const auto& m : sent) rig.peer.send_message(m.channel, m.data);
  });
  std::vector<Incoming::Message> got;  // all held until the end
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto item = rig.incoming.recv_for(10s);
    if (!item) {  // the phone may still be writing to a reader that stopped
      ::shutdown(rig.peer.fd(), SHUT_RDWR);
      phone.join();
    }
    ASSERT_TRUE(item) << "message " << i;
    auto* m = std::get_if<Incoming::Message>(&item->item);
    ASSERT_TRUE(m) << "message " << i << ": " << std::get<Incoming::Error>(item->item).text;
    got.push_back(std::move(*m));
  }
  phone.join();
  ::shutdown(rig.peer.fd(), SHUT_WR);
  auto end = rig.incoming.recv_for(10s);
  ASSERT_TRUE(end);
  ASSERT_TRUE(std::holds_alternative<Incoming::Error>(end->item));
  EXPECT_EQ(std::get<Incoming::Error>(end->item).text, "read: End of file");
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].channel, sent[i].channel) << i;
    EXPECT_TRUE(got[i].data == proto::MessageBytes(sent[i].data)) << i;
  }
  EXPECT_TRUE(eventually([&] { return rig.reader_finished(); }));
}

// Before anyone has confirmed anything, a peer could start a 16 MiB message
// on every channel; the connection as a whole holds at most one such message
// plus one record.
TEST(SessionTransport, PendingBytesOfAConnectionAreCapped) {
  KeyPair keys;
  RecordReader reader(std::make_shared<const Transport>(keys.ours()));
  for (int ch = 0; ch < 256; ++ch) {
    ASSERT_TRUE(reader.push_record(record(static_cast<uint8_t>(ch), proto::kFlagFirst, 65000))) << ch;
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.push_record(record(0, 0, 65000))) << i;
  EXPECT_EQ(reader.pending_bytes(), 259u * 65000u);
  auto r = reader.push_record(record(0, 0, 65000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "framing: message too large");
  // The failure is final.
  EXPECT_FALSE(reader.push_record(record(9, 3, 1)));
}

TEST(SessionTransport, LargestMessageWithInterleavedAudioStillCompletes) {
  KeyPair keys;
  RecordReader reader(std::make_shared<const Transport>(keys.ours()));
  const std::size_t total = proto::kMaxMessageSize;
  std::size_t sent = 0;
  int audio = 0;
  bool first = true;
  while (sent < total) {
    const std::size_t chunk = std::min<std::size_t>(65000, total - sent);
    sent += chunk;
    uint8_t flags = (first ? proto::kFlagFirst : 0) | (sent == total ? proto::kFlagLast : 0);
    first = false;
    auto r = reader.push_record(record(1, flags, chunk));
    ASSERT_TRUE(r) << r.error();
    if (sent == total) {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->data.size(), total);
    } else {
      ASSERT_FALSE(r->has_value());
      // A whole audio message between the records of the large one.
      auto a = reader.push_record(record(2, 3, 900));
      ASSERT_TRUE(a) << a.error();
      ASSERT_TRUE(a->has_value());
      ++audio;
    }
  }
  EXPECT_GT(audio, 250);
  EXPECT_EQ(reader.pending_bytes(), 0u);
  // A second pending message of the largest size on another channel is too much.
  ASSERT_TRUE(reader.push_record(record(3, proto::kFlagFirst, 65000)));
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(reader.push_record(record(3, 0, 65000)));
  ASSERT_TRUE(reader.push_record(record(4, proto::kFlagFirst, 65000)));
  EXPECT_FALSE(reader.push_record(record(5, proto::kFlagFirst, 65000)));
}

TEST(SessionTransport, ConnectionOverTheCapFailsWithFramingError) {
  Rig rig;
  rig.start();
  for (int ch = 0; ch < 256; ++ch) rig.peer.write_raw(rig.peer.seal(record(static_cast<uint8_t>(ch), 1, 65000)));
  for (int i = 0; i < 4; ++i) rig.peer.write_raw(rig.peer.seal(record(0, 0, 65000)));
  auto e = rig.incoming.recv_for(20s);
  ASSERT_TRUE(e);
  auto* err = std::get_if<Incoming::Error>(&e->item);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "framing: message too large");
}

TEST(SessionTransport, WriterRefusesOversizedRecordAndStopsSealing) {
  KeyPair keys;
  RecordWriter writer(std::make_shared<const Transport>(keys.ours()));
  std::vector<uint8_t> out(70000);
  EXPECT_TRUE(writer.seal_record(bytes(kMaxSealableRecord), out));
  auto bad = writer.seal_record(bytes(kMaxSealableRecord + 1), out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("encrypt: ", 0), 0u);
  EXPECT_FALSE(writer.seal_record(bytes(10), out));
  std::vector<uint8_t> msg;
  EXPECT_FALSE(writer.append_message(0, bytes(5), msg));
  EXPECT_TRUE(msg.empty());
  EXPECT_EQ(writer.sent(), 1u);
}

TEST(SessionTransport, MediaQueuesPopOldestFirstAndCountBytes) {
  VideoQueue video;
  EXPECT_FALSE(video.take_notification());
  video.push({}, bytes(10, 1));
  video.push({}, bytes(20, 2));
  EXPECT_TRUE(video.take_notification());
  EXPECT_FALSE(video.take_notification());
  EXPECT_EQ(video.queued_bytes(), 30u);
  auto a = video.pop();
  ASSERT_TRUE(a.message);
  EXPECT_EQ(a.message->size(), 10u);
  EXPECT_TRUE(a.more);
  auto b = video.pop();
  ASSERT_TRUE(b.message);
  EXPECT_EQ((*b.message)[0], 2);
  EXPECT_FALSE(b.more);
  EXPECT_EQ(video.queued_bytes(), 0u);
  auto c = video.pop();
  EXPECT_FALSE(c.message);
  EXPECT_FALSE(c.more);
  EXPECT_EQ(video.queued_bytes(), 0u);
}

namespace {

// A writer started by hand over queues filled before it runs.
struct WriterRig {
  asio::io_context ctx;
  Loopback lp{ctx};
  KeyPair keys;
  asio::any_io_executor strand = asio::make_strand(ctx);
  std::shared_ptr<Wakeup> wake = std::make_shared<Wakeup>(strand);
  std::shared_ptr<VideoQueue> video = std::make_shared<VideoQueue>(wake);
  std::shared_ptr<AudioQueue> audio = std::make_shared<AudioQueue>(wake);
  std::pair<Sender<Outgoing>, Receiver<Outgoing>> out = unbounded_channel<Outgoing>();
  std::shared_ptr<Connection> conn = std::make_shared<Connection>(std::move(lp.ours), strand);
  Peer peer{lp.peer, keys.peers()};
  bool done = false;

  void spawn() {
    asio::co_spawn(strand,
                   writer_task(conn, std::make_shared<const Transport>(keys.ours()), std::move(out.second), video,
                               audio, wake),
                   [this](std::exception_ptr) { done = true; });
  }
};

}  // namespace

TEST(SessionTransport, WriterSendsOutgoingThenAudioThenVideo) {
  WriterRig w;
  w.video->push({}, proto::video_message(7, true, bytes(100)));
  w.audio->push({}, proto::audio_message(1, bytes(10)));
  w.audio->push({}, proto::audio_message(2, bytes(10)));
  ASSERT_TRUE(w.out.first.send(Outgoing::message(3, bytes(5))));
  w.spawn();
  std::thread t([&] { w.ctx.run_for(10s); });
  std::vector<int> channels;
  for (int i = 0; i < 4; ++i) {
    auto m = w.peer.read_message();
    ASSERT_TRUE(m);
    channels.push_back(m->channel);
  }
  EXPECT_EQ(channels, (std::vector<int>{3, 2, 2, 1}));
  w.out.first.send(Outgoing::end_of_stream());
  EXPECT_TRUE(w.peer.wait_eof());
  w.ctx.stop();
  t.join();
  EXPECT_TRUE(w.done);
}

TEST(SessionTransport, AudioIsWrittenBetweenTheRecordsOfAVideoMessage) {
  WriterRig w;
  const auto frame = proto::video_message(1, false, bytes(3 * 65000 - 9 - 100));  // three records
  ASSERT_EQ(proto::fragment(1, frame).size(), 3u);
  w.video->push({}, frame);
  w.spawn();
  // Step the writer until the first video record is on the wire, then queue audio.
  const auto deadline = Clock::now() + 10s;
  while (readable(w.peer.fd()) < 65020 && Clock::now() < deadline) w.ctx.run_one_for(10ms);
  ASSERT_GE(readable(w.peer.fd()), 65020);
  w.audio->push({}, proto::audio_message(10, bytes(50)));
  w.audio->push({}, proto::audio_message(11, bytes(60)));
  std::thread t([&] { w.ctx.run_for(10s); });

  const Transport peer_side = w.keys.peers();
  std::vector<std::pair<int, int>> seen;  // channel, flags of each record
  for (uint64_t n = 0; n < 5; ++n) {
    auto ct = w.peer.read_record();
    ASSERT_TRUE(ct);
    auto plain = peer_side.open(n, *ct);
    ASSERT_TRUE(plain);
    seen.emplace_back((*plain)[0], (*plain)[1]);
  }
  const std::vector<std::pair<int, int>> expected = {{1, 1}, {2, 3}, {2, 3}, {1, 0}, {1, 2}};
  EXPECT_EQ(seen, expected);
  w.out.first.send(Outgoing::end_of_stream());
  EXPECT_TRUE(w.peer.wait_eof());
  w.ctx.stop();
  t.join();
}

TEST(SessionTransport, WriterEndsWhenEverySenderIsGone) {
  WriterRig w;
  w.spawn();
  std::thread t([&] { w.ctx.run_for(10s); });
  w.out.first.send(Outgoing::message(0, bytes(3)));
  w.out.first = Sender<Outgoing>();
  auto m = w.peer.read_message();
  ASSERT_TRUE(m);
  EXPECT_TRUE(w.peer.wait_eof());
  w.ctx.stop();
  t.join();
  EXPECT_TRUE(w.done);
}

TEST(SessionTransport, TeardownWritesWhatWasQueuedThenHalfCloses) {
  Rig rig;
  rig.start();
  auto tx = rig.io.io.sender();
  rig.on_strand([&] { rig.io.io.send(proto::ControlMsg(proto::Stop{"user"})); });
  const auto took = rig.teardown_now();
  EXPECT_LT(took, 1s);
  auto stop = rig.peer.read_control();
  ASSERT_TRUE(stop);
  EXPECT_EQ(std::get<proto::Stop>(*stop).reason, "user");
  EXPECT_TRUE(rig.peer.wait_eof());
  // Items after the marker are never sent; the writer's channel is closed.
  EXPECT_TRUE(eventually([&] { return tx.is_closed(); }));
  EXPECT_FALSE(tx.send(Outgoing::message(0, bytes(1))));
  Io late(tx);
  late.send(proto::ControlMsg(proto::Ping{1}));  // dropped without harm
}

TEST(SessionTransport, PeerThatNeverReadsDelaysTeardownByTheGraceOnly) {
  Rig rig;
  rig.start();
  JoinHandle writer;
  rig.on_strand([&] { writer = rig.io.writer; });
  for (int i = 0; i < 8; ++i) rig.io.io.sender().send(Outgoing::message(1, bytes(2 << 20)));
  // The writer is stuck once the socket buffers are full.
  ASSERT_TRUE(eventually([&] { return readable(rig.peer.fd()) > 100000; }));
  std::this_thread::sleep_for(50ms);
  const auto took = rig.teardown_now();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  // The socket was closed under the writer, which then ended.
  EXPECT_TRUE(eventually([&] {
    bool f = false;
    rig.on_strand([&] { f = writer.finished(); });
    return f;
  }));
  EXPECT_TRUE(rig.peer.wait_eof());
}

// A peer that floods Pings without reading gets at most kMaxQueuedPongs
// answers queued behind a stuck writer; other messages are never dropped, and
// once the writer moves again Pongs are queued again.
TEST(SessionTransport, PongsWaitingForTheWriterAreBounded) {
  Rig rig;
  rig.start();
  rig.io.io.sender().send(Outgoing::message(1, bytes(4 << 20)));
  ASSERT_TRUE(eventually([&] { return readable(rig.peer.fd()) > 100000; }));
  const auto send_on_strand = [&](int pongs, int pings, const char* marker) {
    rig.on_strand([&] {
      for (int i = 0; i < pongs; ++i) rig.io.io.send(proto::ControlMsg(proto::Pong{uint64_t(i)}));
      for (int i = 0; i < pings; ++i) rig.io.io.send(proto::ControlMsg(proto::Ping{uint64_t(i)}));
      rig.io.io.send(proto::ControlMsg(proto::Stop{marker}));
    });
  };
  // Counts Pongs and Pings up to the Stop that closes the batch.
  const auto read_batch = [&](const char* marker) {
    std::pair<int, int> n{0, 0};
    for (;;) {
      auto m = rig.peer.read_control(10s, /*keep_heartbeat=*/true);
      if (!m) {
        ADD_FAILURE() << "batch " << marker << " incomplete";
        return n;
      }
      if (std::holds_alternative<proto::Pong>(*m)) ++n.first;
      if (std::holds_alternative<proto::Ping>(*m)) ++n.second;
      if (auto* s = std::get_if<proto::Stop>(&*m)) {
        EXPECT_EQ(s->reason, marker);
        return n;
      }
    }
  };
  send_on_strand(50, 12, "first");
  auto m = rig.peer.read_message(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel, 1);
  EXPECT_EQ(read_batch("first"), std::make_pair(int(kMaxQueuedPongs), 12));
  send_on_strand(3, 0, "second");
  EXPECT_EQ(read_batch("second"), std::make_pair(3, 0));
}

TEST(SessionTransport, SendBufferIsRaised) {
  Rig rig;
  rig.start();
  int sndbuf = 0;
  rig.on_strand([&] {
    asio::socket_base::send_buffer_size opt;
    rig.io.connection->socket.get_option(opt);
    sndbuf = opt.value();
  });
  EXPECT_GE(sndbuf, kSendBufferBytes);  // Linux reports twice what was asked
}
