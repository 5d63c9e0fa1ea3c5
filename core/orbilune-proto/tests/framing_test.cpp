/*
 * Checks record framing in both directions: fragment() output is compared with expected flags and
 * sizes, then fed to a Reassembler to get the message back. A record is a channel byte, a flags
 * byte and the payload; flag value 1 marks the first record of a message and 2 the last. The
 * Reassembler tests push literal records in a fixed order, because each push depends on what
 * earlier ones left pending on that channel. Separate tests cover the 16-bit length prefix and the
 * timestamped video and audio payloads.
 */
#include "orbilune_proto/framing.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace orbilune_proto;

namespace {

// Fills n bytes that repeat only every 256. Since 65,000 is not a multiple of 256, the second
// chunk starts with 89 where the first starts with 1, so swapped chunks would not compare equal.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// Pushes every record; expects one message at the end and nothing before.
ChannelMessage reassemble(const std::vector<Bytes>& records) {
  Reassembler r;
  std::optional<ChannelMessage> out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto res = r.push(records[i]);
    // The streamed error() is evaluated only when the check fails, which is the only time the
    // result holds an error.
    EXPECT_TRUE(res.has_value()) << res.error();
    if (i + 1 < records.size()) EXPECT_FALSE(res->has_value()) << "message before the last record";
    else out = std::move(*res);
  }
  // A completed message must leave nothing behind on its channel.
  EXPECT_EQ(r.pending_count(), 0u);
  return out.value_or(ChannelMessage{});
}

}  // namespace

TEST(ProtoFragment, RecordCountsFlagsAndSizes) {
  struct Case {
    std::size_t n;
    // Flags are 3 for a lone record, 1 for the first, 0 for a middle one and 2 for the last.
    // 130,001 bytes split as 65,000 + 65,000 + 1, while 130,000 ends on a full chunk with no empty
    // record after it.
    std::vector<std::pair<uint8_t, std::size_t>> records;  // flags, chunk length
  };
  const std::vector<Case> cases = {
      {0, {{3, 0}}},
      {1, {{3, 1}}},
      {65'000, {{3, 65'000}}},
      {65'001, {{1, 65'000}, {2, 1}}},
      {130'000, {{1, 65'000}, {2, 65'000}}},
      {130'001, {{1, 65'000}, {0, 65'000}, {2, 1}}},
  };
  for (const auto& c : cases) {
    const Bytes msg = pattern(c.n);
    auto recs = fragment(7, msg);
    ASSERT_EQ(recs.size(), c.records.size()) << "n=" << c.n;
    Bytes joined;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      // The 2 is the channel and flags header. This has to be an ASSERT, because the lines below
      // index the header and slice from offset 2.
      ASSERT_EQ(recs[i].size(), c.records[i].second + 2);
      EXPECT_EQ(recs[i][0], 7);
      EXPECT_EQ(recs[i][1], c.records[i].first) << "n=" << c.n << " record " << i;
      joined.insert(joined.end(), recs[i].begin() + 2, recs[i].end());
    }
    EXPECT_EQ(joined, msg);
    EXPECT_EQ(reassemble(recs), (ChannelMessage{7, msg}));
  }
}

// Even with no payload a record is sent, so the receiver still sees a message; flags 3 make it
// first and last at once.
TEST(ProtoFragment, EmptyMessageIsOneTwoByteRecord) {
  auto recs = fragment(0, {});
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (Bytes{0, 3}));
  Reassembler r;
  auto res = r.push(recs[0]);
  ASSERT_TRUE(res.has_value());
  ASSERT_TRUE(res->has_value());
  EXPECT_EQ(**res, (ChannelMessage{0, {}}));
}

// The prefix is two bytes, high byte first, and counts only the payload: 65,535 bytes become
// 65,537 with prefix FF FF. One byte more cannot be expressed in 16 bits and gives an error.
TEST(ProtoFrameU16, LengthPrefixAndLimit) {
  EXPECT_EQ(*frame_u16({}), (Bytes{0, 0}));
  const Bytes small = {9, 8, 7};
  EXPECT_EQ(*frame_u16(small), (Bytes{0, 3, 9, 8, 7}));
  const Bytes max = pattern(65'535);
  auto f = frame_u16(max);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->size(), 65'537u);
  EXPECT_EQ((*f)[0], 0xFF);
  EXPECT_EQ((*f)[1], 0xFF);
  EXPECT_TRUE(std::equal(max.begin(), max.end(), f->begin() + 2));
  auto big = frame_u16(pattern(65'536));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "frame too large");
}

TEST(ProtoReassembler, ErrorsLeaveStateUnchanged) {
  struct Case {
    Bytes record;
    std::string error;
  };
  // The bytes are channel, flags, payload. Channel 5 has nothing pending, so a record without the
  // first flag is refused with or without payload. In {255, 0x80} the low two bits are clear, so
  // it counts as a continuation too.
  const std::vector<Case> cases = {
      {{}, "record too short"},
      {{5}, "record too short"},
      {{5, 0}, "continuation without start on ch 5"},
      {{5, 2}, "continuation without start on ch 5"},
      {{5, 2, 1, 2}, "continuation without start on ch 5"},
      {{255, 0x80}, "continuation without start on ch 255"},
  };
  for (const auto& c : cases) {
    // A fresh Reassembler for each case keeps one row from affecting the next.
    Reassembler r;
    ASSERT_TRUE(r.push(Bytes{1, 1, 0xAA}).has_value());  // a message pending on channel 1
    auto res = r.push(c.record);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), c.error);
    EXPECT_EQ(r.pending_count(), 1u);
    EXPECT_EQ(r.pending_size(1), 1u);
    // The pending message still completes.
    auto done = r.push(Bytes{1, 2, 0xBB});
    ASSERT_TRUE(done.has_value() && done->has_value());
    EXPECT_EQ(**done, (ChannelMessage{1, {0xAA, 0xBB}}));
  }
}

TEST(ProtoReassembler, EmptyMiddleRecordChangesNothing) {
  Reassembler r;
  ASSERT_TRUE(r.push(Bytes{2, 1, 1, 2}).has_value());
  auto mid = r.push(Bytes{2, 0});
  ASSERT_TRUE(mid.has_value());
  EXPECT_FALSE(mid->has_value());
  EXPECT_EQ(r.pending_size(2), 2u);
  auto done = r.push(Bytes{2, 2, 3});
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->data, (Bytes{1, 2, 3}));
}

// A first flag discards whatever the channel had pending, whether the new record opens a longer
// message or is complete by itself.
TEST(ProtoReassembler, NewStartDropsPendingMessage) {
  Reassembler r;
  ASSERT_TRUE(r.push(Bytes{0, 1, 1, 1}).has_value());
  ASSERT_TRUE(r.push(Bytes{0, 1, 2}).has_value());  // replaces 1,1
  auto done = r.push(Bytes{0, 2, 3});
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->data, (Bytes{2, 3}));

  ASSERT_TRUE(r.push(Bytes{0, 1, 9, 9}).has_value());
  auto whole = r.push(Bytes{0, 3, 4});  // first and last: drops 9,9
  ASSERT_TRUE(whole->has_value());
  EXPECT_EQ(**whole, (ChannelMessage{0, {4}}));
  EXPECT_EQ(r.pending_count(), 0u);
  // The dropped message does not come back.
  auto cont = r.push(Bytes{0, 2, 5});
  ASSERT_FALSE(cont.has_value());
  EXPECT_EQ(cont.error(), "continuation without start on ch 0");
}

// Only the low two bits count: 0x83 acts as 3, 0xFD as 1 and 0xFE as 2.
TEST(ProtoReassembler, HighFlagBitsIgnored) {
  Reassembler r;
  auto res = r.push(Bytes{3, 0x83, 1, 2});
  ASSERT_TRUE(res->has_value());
  EXPECT_EQ(**res, (ChannelMessage{3, {1, 2}}));
  ASSERT_TRUE(r.push(Bytes{3, 0xFD, 7}).has_value());  // 0xFD: first only
  auto done = r.push(Bytes{3, 0xFE, 8});                // 0xFE: last only
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->data, (Bytes{7, 8}));
}

TEST(ProtoReassembler, InterleavedChannelsCompleteSeparately) {
  // These give three records (65,000 + 65,000 + 20,000) and two (65,000 + 5,000), so channel 3
  // finishes on the fourth push, before channel 0.
  const Bytes a = pattern(150'000), b = pattern(70'000);
  auto ra = fragment(0, a), rb = fragment(3, b);
  Reassembler r;
  std::vector<ChannelMessage> done;
  // An ASSERT here leaves only the lambda, not the test, so the size check after the pushes guards
  // the indexing of done.
  auto push = [&](const Bytes& rec) {
    auto res = r.push(rec);
    ASSERT_TRUE(res.has_value()) << res.error();
    if (res->has_value()) done.push_back(std::move(**res));
  };
  push(ra[0]);
  push(rb[0]);
  push(ra[1]);
  push(rb[1]);
  push(ra[2]);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0], (ChannelMessage{3, b}));
  EXPECT_EQ(done[1], (ChannelMessage{0, a}));
}

TEST(ProtoReassembler, SizeLimitIsInclusive) {
  // 16,777,216 bytes complete; one byte more fails and keeps what was there.
  const std::size_t full = kMaxMessageSize;
  Bytes chunk(kChunkSize + 2, 0x5A);
  chunk[0] = 1;
  Reassembler r;
  chunk[1] = 1;
  ASSERT_TRUE(r.push(chunk).has_value());
  chunk[1] = 0;
  std::size_t have = kChunkSize;
  // Adds full chunks while they still fit. With 65,000-byte chunks, 258 of them make 16,770,000
  // bytes and the tail brings the last 7,216.
  while (have + kChunkSize <= full) {
    ASSERT_TRUE(r.push(chunk).has_value());
    have += kChunkSize;
  }
  Bytes tail(2 + (full - have), 0x5A);
  tail[0] = 1;
  tail[1] = 0;
  ASSERT_TRUE(r.push(tail).has_value());
  ASSERT_EQ(r.pending_size(1), full);
  // One payload byte with the last flag goes over the limit. The refusal keeps the pending bytes,
  // so the empty last record below can still complete the message.
  auto over = r.push(Bytes{1, 2, 0});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "message too large");
  EXPECT_EQ(r.pending_size(1), full);
  auto done = r.push(Bytes{1, 2});
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->data.size(), full);
}

TEST(ProtoMedia, VideoAndAudioLayouts) {
  // Eight timestamp bytes, high byte first, then a flag byte and the data: 0x8235 is 33,333. A
  // flag byte of 2 parses as key, although video_message writes 1.
  const Bytes v = {0, 0, 0, 0, 0, 0, 0x82, 0x35, 0x02, 0xAA, 0xBB};
  auto pv = parse_video(v);
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->pts_us, 33'333u);
  EXPECT_TRUE(pv->key);
  EXPECT_EQ(Bytes(pv->data.begin(), pv->data.end()), (Bytes{0xAA, 0xBB}));

  // Nine bytes are the shortest video message, a header with no data; eight are refused. Audio has
  // no flag byte, so its minimum is eight.
  const Bytes nine = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  auto p9 = parse_video(nine);
  ASSERT_TRUE(p9);
  EXPECT_EQ(p9->pts_us, UINT64_MAX);
  EXPECT_FALSE(p9->key);
  EXPECT_TRUE(p9->data.empty());
  EXPECT_FALSE(parse_video(Bytes(8, 0)));

  auto pa = parse_audio(Bytes(8, 0));
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->pts_us, 0u);
  EXPECT_TRUE(pa->data.empty());
  EXPECT_FALSE(parse_audio(Bytes(7, 0)));

  const Bytes payload = {1, 2, 3};
  EXPECT_EQ(video_message(33'333, true, payload), (Bytes{0, 0, 0, 0, 0, 0, 0x82, 0x35, 1, 1, 2, 3}));
  const Bytes am = audio_message(0x0102030405060708ULL, payload);
  auto round = parse_audio(am);
  ASSERT_TRUE(round);
  EXPECT_EQ(round->pts_us, 0x0102030405060708ULL);
  EXPECT_EQ(Bytes(round->data.begin(), round->data.end()), payload);
}
