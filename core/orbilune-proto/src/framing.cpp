#include "orbilune_proto/framing.hpp"

#include <algorithm>

namespace orbilune_proto {

using orbilune_base::unexpected;

std::vector<Bytes> fragment(uint8_t channel, ByteView message) {
  std::vector<Bytes> records;
  const std::size_t n = message.size();
  if (n == 0) {
    records.push_back(Bytes{channel, kFlagFirst | kFlagLast});
    return records;
  }
  records.reserve(n / kChunkSize + 1);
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

orbilune_base::Expected<Bytes, std::string> frame_u16(ByteView payload) {
  if (payload.size() > kMaxFramePayload) return unexpected(std::string("frame too large"));
  Bytes out;
  out.reserve(payload.size() + 2);
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

orbilune_base::Expected<std::optional<ChannelMessage>, std::string> Reassembler::push(ByteView record) {
  using Result = orbilune_base::Expected<std::optional<ChannelMessage>, std::string>;
  if (record.size() < 2) return unexpected(std::string("record too short"));
  const uint8_t channel = record[0];
  const uint8_t flags = record[1];
  const ByteView chunk = record.subspan(2);
  const bool first = (flags & kFlagFirst) != 0;
  const bool last = (flags & kFlagLast) != 0;

  if (first && last) {
    pending_.erase(channel);
    return Result(std::optional<ChannelMessage>(ChannelMessage{channel, Bytes(chunk.begin(), chunk.end())}));
  }
  if (first) {
    Bytes buf;
    // Room for the rest of a long message without regrowing: as much as the
    // channel's last one, or a few records when there was none. Messages
    // started on many channels at once get no more than one largest message
    // reserved between them.
    std::size_t want = std::min(chunk.size() * 4, kMaxMessageSize);
    if (const std::size_t hint = last_size_[channel]; hint != 0) {
      std::size_t reserved = 0;
      for (const auto& [ch, pending] : pending_) reserved += ch == channel ? 0 : pending.capacity();
      if (reserved + hint <= kMaxMessageSize) want = std::max(hint, chunk.size());
    }
    buf.reserve(want);
    buf.assign(chunk.begin(), chunk.end());
    pending_[channel] = std::move(buf);
    return Result(std::optional<ChannelMessage>());
  }
  auto it = pending_.find(channel);
  if (it == pending_.end()) return unexpected("continuation without start on ch " + std::to_string(channel));
  if (it->second.size() + chunk.size() > kMaxMessageSize) return unexpected(std::string("message too large"));
  it->second.insert(it->second.end(), chunk.begin(), chunk.end());
  if (!last) return Result(std::optional<ChannelMessage>());
  last_size_[channel] = it->second.size();
  ChannelMessage done{channel, std::move(it->second)};
  pending_.erase(it);
  return Result(std::optional<ChannelMessage>(std::move(done)));
}

std::size_t Reassembler::pending_size(uint8_t channel) const {
  auto it = pending_.find(channel);
  return it == pending_.end() ? 0 : it->second.size();
}

namespace {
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
  if (message.size() < 9) return std::nullopt;
  return VideoView{read_be64(message), message[8] != 0, message.subspan(9)};
}

std::optional<AudioView> parse_audio(ByteView message) {
  if (message.size() < 8) return std::nullopt;
  return AudioView{read_be64(message), message.subspan(8)};
}

Bytes video_message(uint64_t pts_us, bool key, ByteView data) {
  Bytes out;
  out.reserve(9 + data.size());
  write_be64(out, pts_us);
  out.push_back(key ? 1 : 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes audio_message(uint64_t pts_us, ByteView data) {
  Bytes out;
  out.reserve(8 + data.size());
  write_be64(out, pts_us);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace orbilune_proto
