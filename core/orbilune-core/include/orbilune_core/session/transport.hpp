// The encrypted pipe of one session: transport records (u16 length + one sealed
// channel record), the reader that turns them back into whole messages, the
// single writer that sends in a fixed order of priority, and the queues that
// connect them with the session protocol and the node's session slot.
#pragma once

#include <asio.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orbilune_core/channel.hpp"
#include "orbilune_proto/control.hpp"

namespace orbilune_core::session {

// Socket send buffer asked for at session start.
inline constexpr int kSendBufferBytes = 131072;
// Largest channel record that can be sealed into one transport record.
inline constexpr std::size_t kMaxSealableRecord = 65519;
// Transport record overhead per channel record: length, record header, tag.
inline constexpr std::size_t kRecordOverhead = 20;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMaxCiphertext = 65535;
// Cap on the bytes one connection may hold in unfinished messages.
inline constexpr std::size_t kMaxPendingBytes = 16u * 1024u * 1024u + 65002u;

// An item of the outgoing channel; the writer is its only reader.
struct Outgoing {
  struct Message {
    std::vector<uint8_t> data;
    uint8_t channel = 0;
  };
  // Sent only by teardown: finish what was queued before, then half-close.
  struct EndOfStream {};

  std::variant<Message, EndOfStream> item;

  static Outgoing message(uint8_t channel, std::vector<uint8_t> data) {
    return Outgoing{Message{std::move(data), channel}};
  }
  static Outgoing end_of_stream() { return Outgoing{EndOfStream{}}; }
  bool is_end_of_stream() const { return std::holds_alternative<EndOfStream>(item); }
};

// An item of the incoming channel; the reader is its only writer.
struct Incoming {
  struct Message {
    uint8_t channel = 0;
    std::vector<uint8_t> data;
  };
  // The reader's final error ("read: …", "decrypt: …", "framing: …").
  struct Error {
    std::string text;
  };

  std::variant<Message, Error> item;

  static Incoming message(uint8_t channel, std::vector<uint8_t> data) {
    return Incoming{Message{channel, std::move(data)}};
  }
  static Incoming error(std::string text) { return Incoming{Error{std::move(text)}}; }
};

// What a media queue's pop gives: the oldest entry's message bytes (if there
// was one) and whether entries remain after it.
struct PopResult {
  std::optional<std::vector<uint8_t>> message;
  bool more = false;
};

// A first-in first-out list of media messages drained by the writer. Each entry
// carries 16 bytes of plain data that the writer never reads, then the message.
// The notification is remembered when nobody waits; it wakes the writer through
// `wake`, which the writer may share between both queues.
class MediaQueue {
 public:
  using Head = std::array<uint8_t, 16>;

  explicit MediaQueue(std::shared_ptr<Notify> wake = std::make_shared<Notify>());
  MediaQueue(const MediaQueue&) = delete;
  MediaQueue& operator=(const MediaQueue&) = delete;
  virtual ~MediaQueue() = default;

  // Adds an entry and raises the notification.
  void push(Head head, std::vector<uint8_t> message);
  // Removes the oldest entry, if any.
  PopResult pop();
  // Raises the notification (remembered until the writer takes it).
  void notify();
  // Writer side: consumes a raised notification; false when none was raised.
  bool take_notification();
  std::size_t size() const;
  const std::shared_ptr<Notify>& wake() const { return wake_; }

 protected:
  virtual void on_push(std::size_t) {}
  virtual void on_pop(std::size_t) {}

 private:
  struct Entry {
    Head head;
    std::vector<uint8_t> message;
  };
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
  std::atomic<bool> raised_{false};
  std::shared_ptr<Notify> wake_;
};

class VideoQueue : public MediaQueue {
 public:
  using MediaQueue::MediaQueue;
  // Total message bytes queued.
  std::size_t queued_bytes() const { return queued_.load(); }

 protected:
  void on_push(std::size_t n) override;
  void on_pop(std::size_t n) override;

 private:
  std::atomic<std::size_t> queued_{0};
};

class AudioQueue : public MediaQueue {
 public:
  using MediaQueue::MediaQueue;
};

// The session protocol's send handle: one sender of the outgoing channel.
class Io {
 public:
  explicit Io(Sender<Outgoing> tx) : tx_(std::move(tx)) {}
  // Queues the CBOR form on channel 0; dropped silently once the writer is gone.
  void send(const orbilune_proto::ControlMsg& msg) const;
  const Sender<Outgoing>& sender() const { return tx_; }

 private:
  Sender<Outgoing> tx_;
};

}  // namespace orbilune_core::session
