// Transport records without I/O: a channel record sealed with the counter of
// its direction, behind a 16-bit big-endian length. The reader's and writer's
// halves live here so that the fuzz target and test peers share them.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orbilune_base/expected.hpp"
#include "orbilune_core/handshake/noise.hpp"
#include "orbilune_proto/framing.hpp"

namespace orbilune_core::session {

// Socket send buffer asked for at session start.
inline constexpr int kSendBufferBytes = 131072;
// Longest channel record that can be sealed into one transport record.
inline constexpr std::size_t kMaxSealableRecord = 65519;
// Transport record bytes per channel record beyond the chunk: length, header, tag.
inline constexpr std::size_t kRecordOverhead = 20;
inline constexpr std::size_t kMaxCiphertext = 65535;
// Unfinished messages of one connection may hold at most this many bytes: one
// whole message of the largest size plus one record of another channel.
inline constexpr std::size_t kMaxPendingBytes = orbilune_proto::kMaxMessageSize + orbilune_proto::kMaxRecordSize;
// The same bound until a session is live: ample for what pairing sends (Hello,
// Confirm, Ping), so that a stranger nobody accepted costs the node little.
inline constexpr std::size_t kMaxPreLiveBytes = 64 * 1024;

// An item of the incoming channel; the reader is its only writer.
struct Incoming {
  struct Message {
    uint8_t channel = 0;
    orbilune_proto::MessageBytes data;
  };
  // The reader's final error ("read: …", "decrypt: …", "framing: …").
  struct Error {
    std::string text;
  };

  std::variant<Message, Error> item;

  static Incoming message(uint8_t channel, orbilune_proto::MessageBytes data) {
    return Incoming{Message{channel, std::move(data)}};
  }
  static Incoming error(std::string text) { return Incoming{Error{std::move(text)}}; }
};

using Transport = handshake::StatelessTransport;

// The receiving side of the transport records, without I/O: opens each record
// with the next nonce and puts the messages together. The first failure is
// final: every later call returns it again.
//
// A record is opened straight into its message's buffer (its two header bytes
// first, to know which message), and the buffers of the messages handed out
// come back to the reader's pool when they are dropped. One thread at a time.
class RecordReader {
 public:
  using Result = orbilune_base::Expected<std::optional<Incoming::Message>, std::string>;

  explicit RecordReader(std::shared_ptr<const Transport> transport);
  // The ciphertext of one transport record (its length already taken off).
  Result open(std::span<const uint8_t> ciphertext);
  // One opened channel record: reassembly under the connection's memory cap.
  Result push_record(std::span<const uint8_t> record);
  uint64_t received() const { return counter_; }
  std::size_t pending_bytes() const { return pending_total_; }
  // The bound on unfinished messages (kMaxPendingBytes until changed).
  void set_pending_limit(std::size_t bytes) { pending_limit_ = bytes; }
  const std::shared_ptr<orbilune_proto::BufferPool>& pool() const { return pool_; }

 private:
  class Placer;

  Result fail(std::string text);
  // False when keeping the record would take the connection past its cap.
  bool within_cap(uint8_t channel, bool first, std::size_t chunk) const;
  // Accounts for a record the reassembler took; `before` is the channel's
  // pending size before it.
  Result took(uint8_t channel, bool first, std::size_t before, std::optional<orbilune_proto::ChannelMessage> done);

  Transport::Opener opener_;  // of its own: records are placed with no lock held
  std::shared_ptr<orbilune_proto::BufferPool> pool_;
  orbilune_proto::Reassembler reassembler_;
  std::bitset<256> pending_;  // channels with a message in progress
  std::size_t pending_total_ = 0;
  std::size_t pending_limit_ = kMaxPendingBytes;
  uint64_t counter_ = 0;
  std::vector<uint8_t> plain_;  // records that cannot go straight into a message
  std::optional<std::string> failed_;
};

// The sending side, without I/O: seals channel records with the send counter.
// The counter lives here and nowhere else; after a failure nothing is sealed
// again.
class RecordWriter {
 public:
  using Status = orbilune_base::Expected<void, std::string>;

  explicit RecordWriter(std::shared_ptr<const Transport> transport);
  // Appends the transport records of one whole message to `out`. On failure
  // ("encrypt: …") `out` is left as it was.
  Status append_message(uint8_t channel, std::span<const uint8_t> message, std::vector<uint8_t>& out);
  // The same records written into `out`, which needs sealed_size(message.size())
  // bytes: each channel record is laid out where its ciphertext goes and
  // sealed in place. Returns the bytes written.
  orbilune_base::Expected<std::size_t, std::string> seal_message(uint8_t channel, std::span<const uint8_t> message,
                                                                 std::span<uint8_t> out);
  // Transport record bytes of a message of `n` bytes.
  static std::size_t sealed_size(std::size_t n);
  // Seals one channel record as a transport record into `out`, which needs
  // record.size() + 18 bytes; returns the transport record's length. The
  // record may already lie in `out` two bytes in, where it is sealed in place.
  orbilune_base::Expected<std::size_t, std::string> seal_record(std::span<const uint8_t> record,
                                                                std::span<uint8_t> out);
  uint64_t sent() const { return counter_; }

 private:
  std::shared_ptr<const Transport> transport_;
  uint64_t counter_ = 0;
  std::optional<std::string> failed_;
};

}  // namespace orbilune_core::session
