// Reassembler::push over a stream of records (each: one length byte, then
// that many bytes, its chunk repeated so that messages reach the sizes whose
// buffers are pooled). Errors change nothing; buffers never pass the limit. A
// second reassembler takes the same records through place and commit, with
// pooled buffers and some messages held while others are dropped, and hands
// out the same messages.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "orbilune_proto/framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orbilune_proto::Reassembler r;
  orbilune_proto::Reassembler pooled(std::make_shared<orbilune_proto::BufferPool>());
  std::vector<std::pair<orbilune_proto::ChannelMessage, orbilune_proto::Bytes>> held;
  std::size_t i = 0;
  while (i < size) {
    const std::size_t len = data[i++];
    const std::size_t n = len < size - i ? len : size - i;
    orbilune_proto::Bytes grown(data + i, data + i + n);
    if (n > 2) {
      for (int k = 0; k < 96; ++k) grown.insert(grown.end(), data + i + 2, data + i + n);
    }
    const orbilune_proto::ByteView rec(grown);
    i += n;
    const std::size_t before_count = r.pending_count();
    const std::size_t before_size = !rec.empty() ? r.pending_size(rec[0]) : 0;
    auto res = r.push(rec);
    std::optional<orbilune_proto::ChannelMessage> other;
    bool placed = false;
    if (rec.size() >= 2) {
      if (auto room = pooled.place(rec[0], rec[1], rec.size() - 2)) {
        placed = true;
        if (rec.size() > 2) std::memcpy(room->data(), rec.data() + 2, rec.size() - 2);
        other = pooled.commit();
      }
    }
    if (placed != res.has_value()) std::abort();
    if (res && res->has_value() != other.has_value()) std::abort();
    if (res && other) {
      if (other->channel != (*res)->channel || other->data != (*res)->data) std::abort();
      if (rec[1] & 4) held.emplace_back(std::move(*other), orbilune_proto::Bytes((*res)->data.begin(), (*res)->data.end()));
    }
    if (!res) {
      if (r.pending_count() != before_count) std::abort();
      if (!rec.empty() && r.pending_size(rec[0]) != before_size) std::abort();
      continue;
    }
    if (res->has_value() && (*res)->channel != rec[0]) std::abort();
    if (r.pending_size(rec[0]) > orbilune_proto::kMaxMessageSize) std::abort();
  }
  for (const auto& [m, bytes] : held) {
    if (m.data != orbilune_proto::MessageBytes(bytes)) std::abort();
  }
  // fragment and push agree on any message.
  const orbilune_proto::ByteView msg(data, size);
  orbilune_proto::Reassembler back;
  std::optional<orbilune_proto::ChannelMessage> whole;
  for (const auto& rec : orbilune_proto::fragment(3, msg)) {
    auto res = back.push(rec);
    if (!res) std::abort();
    if (res->has_value()) whole = std::move(**res);
  }
  if (!whole || whole->channel != 3 || whole->data != orbilune_proto::Bytes(msg.begin(), msg.end())) std::abort();
  return 0;
}
