/*
 * Splits messages into channel records and puts them back together, frames payloads with a 16-bit
 * length, and packs or parses the timestamp headers of media messages. A record is a channel byte,
 * a flags byte and a chunk of the message. On the receiving side place() finds room for a chunk,
 * the caller fills it, and commit() makes it count; push() runs these steps for a record already
 * in memory. Unfinished messages wait in pending_ by channel, and last_size_ keeps past sizes as a
 * guide for reserving.
 */
#include "orbilune_proto/framing.hpp"

#include <algorithm>
#include <cstring>

namespace orbilune_proto {

using orbilune_base::unexpected;

std::vector<Bytes> fragment(uint8_t channel, ByteView message) {
  std::vector<Bytes> records;
  const std::size_t n = message.size();
  if (n == 0) {
    // An empty message still needs a record, or the receiver would never hear of it; with both
    // flags set, push() yields a message of length zero.
    records.push_back(Bytes{channel, kFlagFirst | kFlagLast});
    return records;
  }
  records.reserve(n / kChunkSize + 1);
  // Rounds up: with a chunk size of 4, 10 bytes make (10 + 3) / 4 = 3 records of 4, 4 and 2 bytes,
  // flagged first, none and last.
  const std::size_t count = (n + kChunkSize - 1) / kChunkSize;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = i * kChunkSize;
    const std::size_t len = std::min(kChunkSize, n - start);
    uint8_t flags = 0;
    if (i == 0) flags |= kFlagFirst;
    if (i + 1 == count) flags |= kFlagLast;
    Bytes rec;
    rec.reserve(len + 2);
    rec.push_back(channel);
    rec.push_back(flags);
    rec.insert(rec.end(), message.begin() + static_cast<std::ptrdiff_t>(start),
               message.begin() + static_cast<std::ptrdiff_t>(start + len));
    records.push_back(std::move(rec));
  }
  return records;
}

// The length goes in front, high byte first: 300 bytes give 0x01 0x2C.
orbilune_base::Expected<Bytes, std::string> frame_u16(ByteView payload) {
  if (payload.size() > kMaxFramePayload) return unexpected(std::string("frame too large"));
  Bytes out;
  out.reserve(payload.size() + 2);
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Reassembler::PushResult Reassembler::push(ByteView record) {
  if (record.size() < 2) return unexpected(std::string("record too short"));
  const uint8_t channel = record[0];
  const ByteView chunk = record.subspan(2);
  // place() returns nothing for two reasons, told apart below by whether the channel has a message
  // pending.
  auto room = place(channel, record[1], chunk.size());
  if (!room) {
    if (!pending_.contains(channel)) return unexpected("continuation without start on ch " + std::to_string(channel));
    return unexpected(std::string("message too large"));
  }
  if (!chunk.empty()) std::memcpy(room->data(), chunk.data(), chunk.size());
  return PushResult(commit());
}

std::optional<std::span<uint8_t>> Reassembler::place(uint8_t channel, uint8_t flags, std::size_t chunk_len) {
  // An uncommitted placement is dropped first, so at most one is open at a time.
  cancel();
  Placed p{channel, (flags & kFlagFirst) != 0, (flags & kFlagLast) != 0, chunk_len, {}};
  if (p.first) {
    // Room for the rest of a long message without regrowing: as much as the
    // channel's last one, or a few records when there was none. Messages
    // started on many channels at once get no more than one largest message
    // reserved between them.
    std::size_t want = chunk_len;
    if (!p.last) {
      want = std::min(chunk_len * 4, kMaxMessageSize);
      if (const std::size_t hint = last_size_[channel]; hint != 0) {
        std::size_t reserved = 0;
        for (const auto& [ch, pending] : pending_) reserved += ch == channel ? 0 : pending.buf.capacity();
        if (reserved + hint <= kMaxMessageSize) want = std::max(hint, chunk_len);
      }
    }
    p.fresh = take(chunk_len, want);
    // Taken before the move below, which hands over the storage without relocating it, so the span
    // stays valid.
    const std::span<uint8_t> room(p.fresh.data(), chunk_len);
    placed_ = std::move(p);
    return room;
  }
  auto it = pending_.find(channel);
  if (it == pending_.end()) return std::nullopt;
  Pending& m = it->second;
  if (m.len + chunk_len > kMaxMessageSize) return std::nullopt;
  const std::size_t need = m.len + chunk_len;
  // A pooled buffer can already be longer than what was gathered, so len, not size(), marks where
  // the next chunk goes.
  if (m.buf.size() < need) {
    if (m.buf.capacity() < need) {
      // Doubled, so that a message longer than its channel's last regrows
      // rarely; only what is gathered is carried over.
      m.buf.resize(m.len);
      // For a capacity of 100 and a need of 120 this reserves 200, or less where kMaxMessageSize
      // caps the doubling.
      m.buf.reserve(std::max(need, std::min(2 * m.buf.capacity(), kMaxMessageSize)));
    }
    m.buf.resize(need);
  }
  placed_ = std::move(p);
  return std::span<uint8_t>(m.buf.data() + m.len, chunk_len);
}

std::optional<ChannelMessage> Reassembler::commit() {
  if (!placed_) return std::nullopt;
  Placed p = std::move(*placed_);
  placed_.reset();
  // A new start on a channel discards its unfinished message. This waits until commit so that a
  // cancelled start leaves the old one intact.
  if (p.first) {
    if (auto it = pending_.find(p.channel); it != pending_.end()) {
      give(std::move(it->second.buf));
      pending_.erase(it);
    }
    if (p.last) return ChannelMessage{p.channel, MessageBytes(std::move(p.fresh), p.len, pool_)};
    pending_[p.channel] = Pending{std::move(p.fresh), p.len};
    return std::nullopt;
  }
  // place() accepted this continuation only after finding the channel, so the lookup is not
  // checked.
  auto it = pending_.find(p.channel);
  it->second.len += p.len;
  if (!p.last) return std::nullopt;
  last_size_[p.channel] = it->second.len;
  ChannelMessage done{p.channel, MessageBytes(std::move(it->second.buf), it->second.len, pool_)};
  pending_.erase(it);
  return done;
}

// A cancelled continuation needs no undo: its bytes lie beyond len, which commit() advances.
void Reassembler::cancel() {
  if (placed_ && placed_->first) give(std::move(placed_->fresh));
  placed_.reset();
}

Bytes Reassembler::take(std::size_t n, std::size_t expect) const {
  if (pool_) return pool_->take(n, expect);
  Bytes b;
  b.reserve(expect);
  b.resize(n);
  return b;
}

std::size_t Reassembler::pending_size(uint8_t channel) const {
  auto it = pending_.find(channel);
  return it == pending_.end() ? 0 : it->second.len;
}

namespace {
// Needs at least 8 bytes; the parsers check the header length first.
uint64_t read_be64(ByteView b) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}
void write_be64(Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (i * 8)));
}
}  // namespace

std::optional<VideoView> parse_video(ByteView message) {
  if (message.size() < kVideoHeaderLen) return std::nullopt;
  return VideoView{read_be64(message), message[8] != 0, message.subspan(kVideoHeaderLen)};
}

std::optional<AudioView> parse_audio(ByteView message) {
  if (message.size() < kAudioHeaderLen) return std::nullopt;
  return AudioView{read_be64(message), message.subspan(kAudioHeaderLen)};
}

Bytes video_message(uint64_t pts_us, bool key, ByteView data) {
  Bytes out;
  out.reserve(kVideoHeaderLen + data.size());
  write_be64(out, pts_us);
  out.push_back(key ? 1 : 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes audio_message(uint64_t pts_us, ByteView data) {
  Bytes out;
  out.reserve(kAudioHeaderLen + data.size());
  write_be64(out, pts_us);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace orbilune_proto
