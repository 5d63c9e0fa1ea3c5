/*
 * Turns sealed records from a connection into channel messages, and messages into sealed,
 * length-prefixed records. Inbound, open decrypts under a running counter, the reassembler
 * collects the chunks, and took settles the byte count that within_cap tests. Outbound,
 * append_message makes room, seal_message splits into chunks and seal_record encrypts each one.
 * Each direction has its own counter that moves only after a success, so records must be handled
 * in stream order. A decrypt, framing or seal_record failure is kept and returned by later calls.
 */
#include "orbilune_core/session/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace orbilune_core::session {

namespace {

// High byte first: 300 is stored as 0x01 0x2C. Bits above the low sixteen are dropped, so n must
// not exceed 65535.
void put_u16(uint8_t* p, std::size_t n) {
  p[0] = static_cast<uint8_t>(n >> 8);
  p[1] = static_cast<uint8_t>(n & 0xFF);
}

}  // namespace

RecordReader::RecordReader(std::shared_ptr<const Transport> transport)
    : opener_(transport->opener()),
      pool_(std::make_shared<orbilune_proto::BufferPool>()),
      reassembler_(pool_),
      plain_(kMaxCiphertext) {}

// Stores the text in failed_, which open and push_record test first, so nothing is decrypted or
// reassembled after the first failure.
RecordReader::Result RecordReader::fail(std::string text) {
  failed_ = text;
  return orbilune_base::unexpected(std::move(text));
}

// Sends the rest of a record into its message where the reassembler takes it
// as it stands, else into plain_ behind its header, for push_record to judge
// once it is known to be authentic.
class RecordReader::Placer final : public Transport::Placement {
 public:
  explicit Placer(RecordReader& r) : r_(r) {}

  std::span<uint8_t> place(std::span<const uint8_t> head, std::size_t len) override {
    channel = head[0];
    first = (head[1] & orbilune_proto::kFlagFirst) != 0;
    // Read before the reassembler takes the chunk, because took subtracts this old size from the
    // total.
    before = r_.reassembler_.pending_size(channel);
    if (r_.within_cap(channel, first, len)) {
      if (auto room = r_.reassembler_.place(channel, head[1], len)) {
        direct = true;
        return *room;
      }
    }
    // Offset 2 leaves room for the header that open_placed writes to the front of plain_, so
    // push_record sees one contiguous record.
    return std::span<uint8_t>(r_.plain_).subspan(2);
  }

  bool direct = false;
  uint8_t channel = 0;
  bool first = false;
  std::size_t before = 0;

 private:
  RecordReader& r_;
};

RecordReader::Result RecordReader::open(std::span<const uint8_t> ciphertext) {
  if (failed_) return orbilune_base::unexpected(*failed_);
  if (ciphertext.size() < handshake::kTagLen + 2) {
    // Too short to name its message: opened whole, and push_record says why.
    auto n = opener_.open_into(counter_, ciphertext, std::span<uint8_t>(plain_));
    if (!n) return fail(fmt::format("decrypt: {}", n.error().message));
    ++counter_;
    return push_record(std::span<const uint8_t>(plain_.data(), *n));
  }
  Placer placer(*this);
  auto n = opener_.open_placed(counter_, ciphertext, std::span<uint8_t>(plain_.data(), 2), placer);
  // The payload may already lie inside a pending message when decryption fails, so the placement
  // is cancelled before the error is returned.
  if (!n) {
    reassembler_.cancel();
    return fail(fmt::format("decrypt: {}", n.error().message));
  }
  ++counter_;
  if (!placer.direct) return push_record(std::span<const uint8_t>(plain_.data(), *n));
  // commit runs before the body of took, which therefore reads the pending size with this chunk
  // included.
  return took(placer.channel, placer.first, placer.before, reassembler_.commit());
}

bool RecordReader::within_cap(uint8_t channel, bool first, std::size_t chunk) const {
  // Only records that the reassembler will keep or hand out count; the cap
  // bounds what a peer can make this connection hold before anyone trusts it.
  if (!first && !pending_[channel]) return true;
  // With 100 bytes pending in total, 30 of them on this channel, a 20-byte continuation gives 100
  // - 30 + 50 = 120. A first chunk counts as replacing the channel's 30 and gives 90.
  const std::size_t before = reassembler_.pending_size(channel);
  const std::size_t held = pending_total_ - before + (first ? chunk : before + chunk);
  return held <= pending_limit_;
}

RecordReader::Result RecordReader::took(uint8_t channel, bool first, std::size_t before,
                                        std::optional<orbilune_proto::ChannelMessage> done) {
  // Swaps the channel's old share for its new one: a total of 100 with a share going from 30 to 50
  // becomes 120.
  pending_total_ = pending_total_ - before + reassembler_.pending_size(channel);
  if (done) {
    pending_[channel] = false;
    return std::optional<Incoming::Message>(Incoming::Message{done->channel, std::move(done->data)});
  }
  // Kept apart from the byte count, so a message whose first chunk is empty still counts as open.
  if (first) pending_[channel] = true;
  return std::optional<Incoming::Message>();
}

RecordReader::Result RecordReader::push_record(std::span<const uint8_t> record) {
  if (failed_) return orbilune_base::unexpected(*failed_);
  uint8_t ch = 0;
  std::size_t before = 0;
  bool first = false;
  // A record without a full two-byte header skips the cap check and is left for the reassembler to
  // judge.
  if (record.size() >= 2) {
    ch = record[0];
    first = (record[1] & orbilune_proto::kFlagFirst) != 0;
    before = reassembler_.pending_size(ch);
    if (!within_cap(ch, first, record.size() - 2)) return fail("framing: message too large");
  }
  auto r = reassembler_.push(record);
  if (!r) return fail(fmt::format("framing: {}", r.error()));
  return took(ch, first, before, std::move(*r));
}

RecordWriter::RecordWriter(std::shared_ptr<const Transport> transport) : transport_(std::move(transport)) {}

// Writes a two-byte length and then the ciphertext with its tag, and returns the size of both
// together.
orbilune_base::Expected<std::size_t, std::string> RecordWriter::seal_record(std::span<const uint8_t> record,
                                                                            std::span<uint8_t> out) {
  if (failed_) return orbilune_base::unexpected(*failed_);
  auto fail = [&](std::string text) -> orbilune_base::Expected<std::size_t, std::string> {
    failed_ = text;
    return orbilune_base::unexpected(std::move(text));
  };
  if (record.size() > kMaxSealableRecord) return fail("encrypt: record too long");
  // Stops before the counter could wrap, since a nonce must not be used twice under one key.
  if (counter_ == handshake::kMaxNonce) return fail("encrypt: nonce exhausted");
  const std::size_t len = record.size() + handshake::kTagLen;
  if (out.size() < len + 2) return fail("encrypt: output buffer too small");
  auto n = transport_->seal_into(counter_, record, out.subspan(2, len));
  if (!n) return fail(fmt::format("encrypt: {}", n.error().message));
  ++counter_;
  put_u16(out.data(), *n);
  return *n + 2;
}

std::size_t RecordWriter::sealed_size(std::size_t n) {
  using orbilune_proto::kChunkSize;
  // Rounds up, so one byte more than two full chunks needs three records. An empty message still
  // takes one.
  const std::size_t count = n == 0 ? 1 : (n + kChunkSize - 1) / kChunkSize;
  return n + kRecordOverhead * count;
}

orbilune_base::Expected<std::size_t, std::string> RecordWriter::seal_message(uint8_t channel,
                                                                             std::span<const uint8_t> message,
                                                                             std::span<uint8_t> out) {
  using orbilune_proto::kChunkSize;
  const std::size_t n = message.size();
  const std::size_t count = n == 0 ? 1 : (n + kChunkSize - 1) / kChunkSize;
  // Checked before anything is sealed, so a short buffer uses up no counter value and does not set
  // failed_.
  if (out.size() < sealed_size(n)) return orbilune_base::unexpected(std::string("encrypt: output buffer too small"));
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t off = i * kChunkSize;
    const std::size_t len = std::min(kChunkSize, n - off);
    // The plaintext is built exactly where seal_record puts the ciphertext, so sealing works in
    // place. The two bytes before it are for the length.
    uint8_t* rec = out.data() + at + 2;
    rec[0] = channel;
    // A single chunk carries both flags. Of three chunks, the first has First, the middle none and
    // the last Last.
    rec[1] = static_cast<uint8_t>((i == 0 ? orbilune_proto::kFlagFirst : 0) |
                                  (i + 1 == count ? orbilune_proto::kFlagLast : 0));
    if (len != 0) std::memcpy(rec + 2, message.data() + off, len);
    auto sealed = seal_record(std::span<const uint8_t>(rec, len + 2), out.subspan(at));
    if (!sealed) return orbilune_base::unexpected(sealed.error());
    at += *sealed;
  }
  return at;
}

// On failure out shrinks back to its old length, so no partial message stays in it. The message
// must not point into out, because resize may move the storage.
RecordWriter::Status RecordWriter::append_message(uint8_t channel, std::span<const uint8_t> message,
                                                  std::vector<uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + sealed_size(message.size()));
  auto sealed = seal_message(channel, message, std::span<uint8_t>(out).subspan(start));
  if (!sealed) {
    out.resize(start);
    return orbilune_base::unexpected(sealed.error());
  }
  return {};
}

}  // namespace orbilune_core::session
