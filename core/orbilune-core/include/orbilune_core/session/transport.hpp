// The encrypted pipe of one session: transport records (u16 length + one sealed
// channel record), the reader that turns them back into whole messages, the
// single writer that sends in a fixed order of priority, and the queues that
// connect them with the session protocol and the node's session slot.
//
// Everything of one connection runs on one strand: the session, its reader and
// its writer are three coroutines there. A task that waits for several sources
// blocks in one wait only (a channel receive) and is woken out of it by a
// `Wakeup`, then looks at every source again; no two receives are ever raced.
#pragma once

#include <asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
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
#include "orbilune_core/session/records.hpp"
#include "orbilune_proto/control.hpp"

namespace orbilune_core {
class Shared;
}

namespace orbilune_core::session {

// An item of the outgoing channel; the writer is its only reader.
struct Outgoing {
  struct Message {
    std::vector<uint8_t> data;
    uint8_t channel = 0;
    bool pong = false;  // counted in Connection::queued_pongs until the writer takes it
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

// Interrupts the one pending wait of a task on the connection's strand. A wake
// with nobody waiting is not kept: the task looks at its sources before each
// wait, so only a wake that arrives during the wait matters.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  explicit Wakeup(asio::any_io_executor strand) : strand_(std::move(strand)) {}

  // From any thread.
  void wake();
  // On the strand.
  void wake_here();
  // On the strand, right before the wait: the slot to bind to it.
  asio::cancellation_slot arm();
  // On the strand, right after the wait.
  void disarm() { armed_ = false; }
  const asio::any_io_executor& strand() const { return strand_; }

 private:
  asio::any_io_executor strand_;
  asio::cancellation_signal signal_;
  bool armed_ = false;
};

// What a media queue's pop gives: the oldest entry's message bytes (if there
// was one) and whether entries remain after it.
struct PopResult {
  std::optional<std::vector<uint8_t>> message;
  bool more = false;
};

// A first-in first-out list of media messages drained by the writer. Each entry
// carries 16 bytes of plain data that the writer never reads, then the message.
// The notification is a remembered flag: raising it also wakes the writer
// attached to the queue (if any), from any thread.
class MediaQueue {
 public:
  using Head = std::array<uint8_t, 16>;

  explicit MediaQueue(std::shared_ptr<Wakeup> writer = nullptr) : writer_(std::move(writer)) {}
  MediaQueue(const MediaQueue&) = delete;
  MediaQueue& operator=(const MediaQueue&) = delete;
  virtual ~MediaQueue() = default;

  // Adds an entry and raises the notification.
  void push(Head head, std::vector<uint8_t> message);
  // Removes the oldest entry, if any.
  PopResult pop();
  // Raises the notification (kept until the writer takes it).
  void notify();
  // Writer side: takes a raised notification; false when none was raised.
  bool take_notification() { return raised_.exchange(false); }
  std::size_t size() const;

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
  const std::shared_ptr<Wakeup> writer_;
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
  std::atomic<std::size_t> queued_{0};  // changed only under the queue's mutex
};

class AudioQueue : public MediaQueue {
 public:
  using MediaQueue::MediaQueue;
};

struct Connection;

// Pongs the writer has not taken yet, beyond which a Ping goes unanswered: a
// peer that floods Pings and never reads must not fill memory with replies.
inline constexpr uint32_t kMaxQueuedPongs = 8;

// The session protocol's send handle: one sender of the outgoing channel.
class Io {
 public:
  Io() = default;
  explicit Io(Sender<Outgoing> tx, std::shared_ptr<Connection> conn = nullptr)
      : tx_(std::move(tx)), conn_(std::move(conn)) {}
  // Queues the CBOR form on channel 0; dropped silently once the writer is gone,
  // and a Pong beyond kMaxQueuedPongs is dropped. On the connection's strand.
  void send(const orbilune_proto::ControlMsg& msg) const;
  const Sender<Outgoing>& sender() const { return tx_; }

 private:
  Sender<Outgoing> tx_;
  std::shared_ptr<Connection> conn_;
};

// The end of a task started on the connection's strand; another task there may
// wait for it with a time limit.
class JoinHandle {
 public:
  JoinHandle() = default;
  static JoinHandle make();
  bool valid() const { return state_ != nullptr; }
  bool finished() const;
  // On the strand. True when the task ended within `limit`.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) const;
  // On the strand, from the task's completion.
  void mark_finished() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The socket of one session with the stop flag of its reader; reader, writer
// and teardown share it (all on the strand).
struct Connection {
  Connection(asio::ip::tcp::socket s, asio::any_io_executor st) : socket(std::move(s)), strand(std::move(st)) {}
  asio::ip::tcp::socket socket;
  asio::any_io_executor strand;
  asio::cancellation_signal reader_cancel;
  bool reader_stopped = false;
  uint32_t queued_pongs = 0;
  // What the reader lets unfinished messages hold; the session lowers it
  // until it is live.
  std::size_t pending_limit = kMaxPendingBytes;
  // Once the limit is kMaxPendingBytes, the reader hands whole records to a
  // task here that opens them in order; none: the reader opens them.
  asio::any_io_executor opener;
};

// Reads transport records until the connection fails or nobody listens; sends
// each whole message and then its final error on `incoming`, waking `session`
// after each item.
asio::awaitable<void> reader_task(std::shared_ptr<Connection> conn, std::shared_ptr<const Transport> transport,
                                  Sender<Incoming> incoming, std::shared_ptr<Wakeup> session);

// The single writer: outgoing items first, then audio, then video, with queued
// audio written between the records of a video message. `wake` is the wakeup
// the two queues were made with.
asio::awaitable<void> writer_task(std::shared_ptr<Connection> conn, std::shared_ptr<const Transport> transport,
                                  Receiver<Outgoing> outgoing, std::shared_ptr<VideoQueue> video,
                                  std::shared_ptr<AudioQueue> audio, std::shared_ptr<Wakeup> wake);

// Seals all records of one message and writes them with one complete write.
asio::awaitable<RecordWriter::Status> write_message(asio::ip::tcp::socket& socket, RecordWriter& records,
                                                    uint8_t channel, std::span<const uint8_t> message);

// What the session input and output start gives the session.
struct SessionIo {
  Io io;                       // the session's own outgoing sender
  Receiver<Incoming> incoming;  // whole messages, then the reader's error
  JoinHandle writer;
  JoinHandle reader;
  std::shared_ptr<VideoQueue> video;
  std::shared_ptr<AudioQueue> audio;
  std::shared_ptr<Connection> connection;
};

// Session input and output start: send buffer, channels, queues, writer, reader
// (both on `strand`), then Shared::set_slot_io with `claim` (skipped when
// `shared` is null). The reader wakes `session` after each incoming item. Call
// on `strand`.
SessionIo start_io(asio::any_io_executor strand, asio::ip::tcp::socket socket, Transport transport,
                   uint64_t claim, const std::shared_ptr<Shared>& shared, std::shared_ptr<Wakeup> session);

// How long and how much a connection ended after its last word still reads.
inline constexpr std::chrono::milliseconds kLastWordDrainTime{1000};
inline constexpr std::size_t kLastWordDrainBytes = 64 * 1024;

// Ends a connection whose last word (an error) was just
// written: half-closes, discards what the peer still sends until its end,
// within `limit` and `max_bytes`, then closes. Closing with data unread would
// send a reset, which can cost the peer that last word.
asio::awaitable<void> close_after_last_word(asio::ip::tcp::socket& s,
                                            std::chrono::steady_clock::duration limit = kLastWordDrainTime,
                                            std::size_t max_bytes = kLastWordDrainBytes);

// Puts the end-of-stream marker on the session's sender, waits at most `grace`
// for the writer, then stops the reader. A writer still blocked after the grace
// (a peer that never reads) has the socket closed under it; with `last_word`,
// one that finished closes as close_after_last_word does. Releases the
// session's sender and handles. Call on the strand.
asio::awaitable<void> teardown(SessionIo& io, std::chrono::steady_clock::duration grace = std::chrono::seconds(1),
                               bool last_word = false);

}  // namespace orbilune_core::session
