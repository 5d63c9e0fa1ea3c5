#include "orbilune_core/session/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace orbilune_core::session {

namespace {

void put_u16(uint8_t* p, std::size_t n) {
  p[0] = static_cast<uint8_t>(n >> 8);
  p[1] = static_cast<uint8_t>(n & 0xFF);
}

}  // namespace

RecordReader::RecordReader(std::shared_ptr<const Transport> transport)
    : transport_(std::move(transport)), plain_(kMaxCiphertext) {}

RecordReader::Result RecordReader::fail(std::string text) {
  failed_ = text;
  return orbilune_base::unexpected(std::move(text));
}

RecordReader::Result RecordReader::open(std::span<const uint8_t> ciphertext) {
  if (failed_) return orbilune_base::unexpected(*failed_);
  auto n = transport_->open_into(counter_, ciphertext, std::span<uint8_t>(plain_));
  if (!n) return fail(fmt::format("decrypt: {}", n.error().message));
  ++counter_;
  return push_record(std::span<const uint8_t>(plain_.data(), *n));
}

RecordReader::Result RecordReader::push_record(std::span<const uint8_t> record) {
  if (failed_) return orbilune_base::unexpected(*failed_);
  uint8_t ch = 0;
  std::size_t before = 0;
  bool first = false;
  if (record.size() >= 2) {
    ch = record[0];
    first = (record[1] & orbilune_proto::kFlagFirst) != 0;
    before = reassembler_.pending_size(ch);
    // Only records that the reassembler will keep or hand out count; the cap
    // bounds what a peer can make this connection hold before anyone trusts it.
    if (first || pending_[ch]) {
      const std::size_t chunk = record.size() - 2;
      const std::size_t held = pending_total_ - before + (first ? chunk : before + chunk);
      if (held > pending_limit_) return fail("framing: message too large");
    }
  }
  auto r = reassembler_.push(record);
  if (!r) return fail(fmt::format("framing: {}", r.error()));
  pending_total_ = pending_total_ - before + reassembler_.pending_size(ch);
  if (r->has_value()) {
    pending_[ch] = false;
    auto& m = **r;
    return std::optional<Incoming::Message>(Incoming::Message{m.channel, std::move(m.data)});
  }
  if (first) pending_[ch] = true;
  return std::optional<Incoming::Message>();
}

RecordWriter::RecordWriter(std::shared_ptr<const Transport> transport) : transport_(std::move(transport)) {}

orbilune_base::Expected<std::size_t, std::string> RecordWriter::seal_record(std::span<const uint8_t> record,
                                                                            std::span<uint8_t> out) {
  if (failed_) return orbilune_base::unexpected(*failed_);
  auto fail = [&](std::string text) -> orbilune_base::Expected<std::size_t, std::string> {
    failed_ = text;
    return orbilune_base::unexpected(std::move(text));
  };
  if (record.size() > kMaxSealableRecord) return fail("encrypt: record too long");
  if (counter_ == handshake::kMaxNonce) return fail("encrypt: nonce exhausted");
  const std::size_t len = record.size() + handshake::kTagLen;
  if (out.size() < len + 2) return fail("encrypt: output buffer too small");
  auto n = transport_->seal_into(counter_, record, out.subspan(2, len));
  if (!n) return fail(fmt::format("encrypt: {}", n.error().message));
  ++counter_;
  put_u16(out.data(), *n);
  return *n + 2;
}

RecordWriter::Status RecordWriter::append_message(uint8_t channel, std::span<const uint8_t> message,
                                                  std::vector<uint8_t>& out) {
  using orbilune_proto::kChunkSize;
  const std::size_t n = message.size();
  const std::size_t count = n == 0 ? 1 : (n + kChunkSize - 1) / kChunkSize;
  const std::size_t start = out.size();
  out.resize(start + n + kRecordOverhead * count);
  std::size_t at = start;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t off = i * kChunkSize;
    const std::size_t len = std::min(kChunkSize, n - off);
    // Each channel record is laid out where its ciphertext goes and sealed in place.
    uint8_t* rec = out.data() + at + 2;
    rec[0] = channel;
    rec[1] = static_cast<uint8_t>((i == 0 ? orbilune_proto::kFlagFirst : 0) |
                                  (i + 1 == count ? orbilune_proto::kFlagLast : 0));
    if (len != 0) std::memcpy(rec + 2, message.data() + off, len);
    auto sealed = seal_record(std::span<const uint8_t>(rec, len + 2), std::span<uint8_t>(out).subspan(at));
    if (!sealed) {
      out.resize(start);
      return orbilune_base::unexpected(sealed.error());
    }
    at += *sealed;
  }
  return {};
}

}  // namespace orbilune_core::session
