#include "orbilune_proto/message_bytes.hpp"

#include <gtest/gtest.h>

#include "orbilune_proto/framing.hpp"

using namespace orbilune_proto;

namespace {

Bytes pattern(std::size_t n, uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

ChannelMessage reassemble(Reassembler& r, const Bytes& msg) {
  std::optional<ChannelMessage> out;
  for (const auto& rec : fragment(1, msg)) {
    auto res = r.push(rec);
    EXPECT_TRUE(res.has_value()) << res.error();
    if (res.has_value() && res->has_value()) out = std::move(**res);
  }
  return std::move(out).value_or(ChannelMessage{});
}

}  // namespace

// A message written into a buffer that a longer one used before holds its own
// bytes only, as it is and once taken out of the pool.
TEST(ProtoBufferPool, ReusedBufferHoldsOnlyTheNewMessage) {
  struct Case {
    const char* name;
    std::size_t before, after;
  };
  const std::vector<Case> cases = {
      {"several records each", 200'000, 150'000},
      {"one record each", 60'000, 40'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<BufferPool>();
    Reassembler r(pool);
    const Bytes first = pattern(c.before, 1), second = pattern(c.after, 2);
    const uint8_t* used = nullptr;
    {
      ChannelMessage m = reassemble(r, first);
      EXPECT_EQ(m.data, MessageBytes(first));
      used = m.data.data();
    }
    EXPECT_EQ(pool->held(), 1u) << "a dropped message gives its buffer back";
    ChannelMessage m = reassemble(r, second);
    EXPECT_EQ(m.data.data(), used) << "the second message reuses the buffer";
    EXPECT_EQ(pool->held(), 0u);
    EXPECT_EQ(m.data.size(), c.after);
    EXPECT_EQ(m.data, MessageBytes(second));
    EXPECT_EQ(std::move(m.data).take(), second);
  }
}

// Only a dropped message's buffer is reused: messages still held, whole or
// skipped past their header, keep their bytes while later ones arrive.
TEST(ProtoBufferPool, HeldMessagesKeepTheirBytesWhileOthersReuse) {
  auto pool = std::make_shared<BufferPool>();
  Reassembler r(pool);
  const Bytes a = pattern(150'000, 1), b = pattern(150'000, 2), c = pattern(150'000, 3), d = pattern(70'000, 4);
  ChannelMessage held = reassemble(r, a);
  held.data.skip(kVideoHeaderLen);
  const uint8_t* dropped = nullptr;
  {
    ChannelMessage m = reassemble(r, b);
    dropped = m.data.data();
  }
  ChannelMessage again = reassemble(r, c);
  EXPECT_EQ(again.data.data(), dropped) << "the dropped message's buffer is reused";
  ChannelMessage fresh = reassemble(r, d);
  EXPECT_NE(fresh.data.data() - fresh.data.skipped(), held.data.data() - held.data.skipped());
  EXPECT_EQ(held.data, MessageBytes(Bytes(a.begin() + kVideoHeaderLen, a.end())));
  EXPECT_EQ(again.data, MessageBytes(c));
  EXPECT_EQ(fresh.data, MessageBytes(d));
  const MessageBytes copy = held.data;
  held = ChannelMessage{};
  const ChannelMessage over = reassemble(r, b);  // into the buffer held gave back
  EXPECT_EQ(over.data, MessageBytes(b));
  EXPECT_EQ(copy, MessageBytes(Bytes(a.begin() + kVideoHeaderLen, a.end()))) << "a copy holds bytes of its own";
}

// A header that was skipped stays in front of the payload, so a taker that
// wants a header of that size in front gets the buffer itself.
TEST(ProtoMessageBytes, TakeWithRoomInFront) {
  const Bytes wire = video_message(0x0102030405060708ULL, true, pattern(70'000, 3));
  const Bytes unit(wire.begin() + kVideoHeaderLen, wire.end());
  struct Case {
    std::size_t skip, room;
    bool in_place;
  };
  for (const Case c : {Case{kVideoHeaderLen, kVideoHeaderLen, true}, Case{kVideoHeaderLen, 0, true},
                       Case{kAudioHeaderLen, 5, true}, Case{0, 0, true}, Case{0, 4, false},
                       Case{kAudioHeaderLen, kVideoHeaderLen, false}}) {
    SCOPED_TRACE(testing::Message() << "skip " << c.skip << " room " << c.room);
    MessageBytes m(wire);
    m.skip(c.skip);
    const Bytes payload(wire.begin() + static_cast<std::ptrdiff_t>(c.skip), wire.end());
    EXPECT_EQ(m, MessageBytes(payload));
    const uint8_t* buffer = m.data() - c.skip;
    Bytes out = std::move(m).take(c.room);
    ASSERT_EQ(out.size(), c.room + payload.size());
    EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(c.room), out.end()), payload);
    if (c.in_place) {
      EXPECT_EQ(out.data(), buffer) << "moved, not copied";
      // What stood in front of the payload is still there.
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.room),
                             wire.begin() + static_cast<std::ptrdiff_t>(c.skip - c.room)));
    }
    EXPECT_TRUE(m.empty());
  }
  EXPECT_EQ(unit.size() + kVideoHeaderLen, wire.size());
}

// The pool keeps a few mid-sized buffers, the largest first, within its
// bounds, and never hands a short message a buffer many times its size.
TEST(ProtoBufferPool, KeepsFewBuffersOfUsefulSizes) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  std::vector<std::size_t> many(BufferPool::kMaxBuffers, MiB / 8);
  many.push_back(MiB / 4);
  struct Case {
    const char* name;
    std::vector<std::size_t> given;
    std::size_t held, bytes;
  };
  const std::vector<Case> cases = {
      {"too short or too long to keep", {BufferPool::kMinBytes - 1, BufferPool::kMaxBytes + 1}, 0, 0},
      {"at most so many", many, BufferPool::kMaxBuffers, MiB / 4 + (BufferPool::kMaxBuffers - 1) * (MiB / 8)},
      {"at most so many bytes, the smallest make room", {MiB, 2 * MiB, 3 * MiB, 4 * MiB}, 2, 7 * MiB},
      {"no room made for a smaller one", {4 * MiB, 4 * MiB, MiB}, 2, 8 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferPool pool;
    for (std::size_t n : c.given) pool.give(Bytes(n));
    EXPECT_EQ(pool.held(), c.held);
    EXPECT_EQ(pool.held_bytes(), c.bytes);
  }

  BufferPool pool;
  pool.give(Bytes(2 * MiB));
  Bytes small = pool.take(20'000, 20'000);
  EXPECT_EQ(small.size(), 20'000u);
  EXPECT_EQ(pool.held(), 1u) << "a short message does not take the long buffer";
  Bytes longer = pool.take(65'000, 1'500'000);
  EXPECT_EQ(longer.size(), 2 * MiB);
  EXPECT_EQ(pool.held(), 0u);
}
