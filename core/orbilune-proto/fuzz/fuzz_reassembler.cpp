// Reassembler::push over a stream of records (each: one length byte, then
// that many bytes). Errors change nothing; buffers never pass the limit.
#include <cstdlib>

#include "orbilune_proto/framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orbilune_proto::Reassembler r;
  std::size_t i = 0;
  while (i < size) {
    const std::size_t len = data[i++];
    const std::size_t n = len < size - i ? len : size - i;
    const orbilune_proto::ByteView rec(data + i, n);
    i += n;
    const std::size_t before_count = r.pending_count();
    const std::size_t before_size = n >= 1 ? r.pending_size(rec[0]) : 0;
    auto res = r.push(rec);
    if (!res) {
      if (r.pending_count() != before_count) std::abort();
      if (n >= 1 && r.pending_size(rec[0]) != before_size) std::abort();
      continue;
    }
    if (res->has_value() && (*res)->channel != rec[0]) std::abort();
    if (r.pending_size(rec[0]) > orbilune_proto::kMaxMessageSize) std::abort();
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
