// Channel records, their reassembly, the handshake length frame and the media
// message layouts. Plain functions and one small stateful object; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orbilune_base/expected.hpp"
#include "orbilune_proto/message_bytes.hpp"

namespace orbilune_proto {

inline constexpr uint8_t kChannelControl = 0;
inline constexpr uint8_t kChannelVideo = 1;
inline constexpr uint8_t kChannelAudio = 2;
inline constexpr uint8_t kChannelInput = 3;

inline constexpr uint8_t kFlagFirst = 1;
inline constexpr uint8_t kFlagLast = 2;

// Largest chunk of a message in one record; a record adds two header bytes.
inline constexpr std::size_t kChunkSize = 65'000;
inline constexpr std::size_t kMaxRecordSize = kChunkSize + 2;
// Largest message a reassembler accepts (exactly this size is still accepted).
inline constexpr std::size_t kMaxMessageSize = 16'777'216;
// Largest payload of a length frame.
inline constexpr std::size_t kMaxFramePayload = 65'535;

// Cuts a message into channel records, in sending order. Never fails.
std::vector<Bytes> fragment(uint8_t channel, ByteView message);

// Two length bytes (big-endian) and the payload; "frame too large" above 65,535 bytes.
orbilune_base::Expected<Bytes, std::string> frame_u16(ByteView payload);

// One whole message put together from its records.
struct ChannelMessage {
  uint8_t channel = 0;
  MessageBytes data;
  bool operator==(const ChannelMessage&) const = default;
};

// Puts the records of each channel together again; one per connection, never shared.
class Reassembler {
 public:
  using PushResult = orbilune_base::Expected<std::optional<ChannelMessage>, std::string>;

  Reassembler() = default;
  // Message buffers come from `pool` and go back to it.
  explicit Reassembler(std::shared_ptr<BufferPool> pool) : pool_(std::move(pool)) {}

  // A whole message, nothing yet (std::nullopt), or an error text. An error
  // leaves the reassembler as it was.
  PushResult push(ByteView record);

  // push in two halves, for a reader that writes each chunk straight into its
  // message: `place` takes a record's channel and flags bytes and its chunk's
  // length and gives the room for the chunk, or nothing where push would fail;
  // once the chunk is there, `commit` takes the record as push would, while
  // `cancel` forgets it. Until then the reassembler is as it was; one record
  // at a time.
  std::optional<std::span<uint8_t>> place(uint8_t channel, uint8_t flags, std::size_t chunk_len);
  std::optional<ChannelMessage> commit();
  void cancel();

  // Number of channels with a message in progress.
  std::size_t pending_count() const { return pending_.size(); }
  // Bytes gathered so far on a channel (0 when nothing is pending).
  std::size_t pending_size(uint8_t channel) const;

 private:
  struct Pending {
    Bytes buf;  // may run past len (room for the chunks to come, left over from earlier use)
    std::size_t len = 0;
  };
  struct Placed {
    uint8_t channel = 0;
    bool first = false;
    bool last = false;
    std::size_t len = 0;
    Bytes fresh;  // a first record's new buffer
  };

  Bytes take(std::size_t n, std::size_t expect) const;
  void give(Bytes b) const {
    if (pool_) pool_->give(std::move(b));
  }

  std::map<uint8_t, Pending> pending_;
  std::optional<Placed> placed_;
  std::shared_ptr<BufferPool> pool_;
  // Size of the last message of each channel that took several records: the
  // next one is usually alike, so its buffer starts that big and never regrows.
  std::array<std::size_t, 256> last_size_{};
};

// Header bytes in front of the payload of a media message: the presentation
// time, then (video only) the key-frame byte. The application's message to
// the mirror page keeps the video layout.
inline constexpr std::size_t kVideoHeaderLen = 9;
inline constexpr std::size_t kAudioHeaderLen = 8;

// Video message (channel 1): u64 BE pts, key byte (non-zero = key frame), access unit.
struct VideoView {
  uint64_t pts_us = 0;
  bool key = false;
  ByteView data;  // points into the parsed message
};
// std::nullopt for a message shorter than kVideoHeaderLen.
std::optional<VideoView> parse_video(ByteView message);

// Audio message (channel 2): u64 BE pts, encoded packet.
struct AudioView {
  uint64_t pts_us = 0;
  ByteView data;  // points into the parsed message
};
// std::nullopt for a message shorter than kAudioHeaderLen.
std::optional<AudioView> parse_audio(ByteView message);

// Builders of the same layouts, for the sending side (the phone simulator, tests).
Bytes video_message(uint64_t pts_us, bool key, ByteView data);
Bytes audio_message(uint64_t pts_us, ByteView data);

}  // namespace orbilune_proto
