// The binary channel from the native side to one page: length-prefixed
// frames ([u32 big-endian length][bytes]) written into a pipe whose reading
// end answers the page's long-lived fetch.
#pragma once

#include <orbilune/platform/video_channel.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace orbilune::platform {

class Dispatcher;

// The frames waiting for the pipe, bounded in bytes and in messages. Not
// locked: its owner guards it.
class FrameQueue {
 public:
  FrameQueue(std::size_t max_bytes, std::size_t max_messages);

  // Frames the whole message, or takes nothing and returns false when it
  // would exceed a bound (or cannot be framed).
  bool push(std::span<const uint8_t> message);
  // The oldest frame, taken out for writing; empty when none. Its bytes still
  // count against the bound until `release`.
  std::vector<uint8_t> pop();
  void release(std::size_t frame_bytes);
  void clear();

  bool empty() const { return frames_.empty(); }
  std::size_t bytes() const { return bytes_; }
  std::size_t messages() const { return messages_; }

 private:
  std::size_t max_bytes_;
  std::size_t max_messages_;
  std::deque<std::vector<uint8_t>> frames_;
  std::size_t bytes_ = 0;     // queued plus in flight
  std::size_t messages_ = 0;  // likewise
};

// One frame's bytes: the 4-byte big-endian length, then the message.
std::vector<uint8_t> frame_message(std::span<const uint8_t> message);

inline constexpr std::size_t kChannelMaxBytes = 32u << 20;
inline constexpr std::size_t kChannelMaxMessages = 1024;
// The pipe's own room, asked for at creation (Linux's default bound for a
// user): an access unit, key frames too, then goes in with one write.
inline constexpr int kChannelPipeBytes = 1 << 20;

// A channel over a pipe. `send` may be called from any thread and never
// blocks; the writing happens on the main thread through the dispatcher,
// non-blocking, as fast as the reader takes it.
class PipeChannel final : public VideoChannel, public std::enable_shared_from_this<PipeChannel> {
 public:
  // Makes the pipe. Null when no pipe can be made. Any thread.
  static std::shared_ptr<PipeChannel> create(Dispatcher& dispatcher,
                                             std::size_t max_bytes = kChannelMaxBytes,
                                             std::size_t max_messages = kChannelMaxMessages);
  ~PipeChannel() override;

  // Any thread, never blocks. False when the message does not fit the queue
  // whole, or the channel is closed (the message is lost).
  bool send(std::vector<uint8_t> message) override;

  // Hands out the reading end once (the caller owns it); -1 afterwards.
  int take_read_fd();
  // Any thread: no more sends; queued frames are dropped and the writing end
  // is closed on the main thread.
  void close();
  bool is_closed() const;

 private:
  PipeChannel(Dispatcher& dispatcher, int write_fd, int read_fd, std::size_t max_bytes,
              std::size_t max_messages);
  void flush();  // main thread
  void close_on_main();
  static int on_writable(int fd, unsigned condition, void* self);

  Dispatcher& dispatcher_;
  mutable std::mutex mu_;
  FrameQueue queue_;
  bool closed_ = false;
  bool flush_posted_ = false;
  int read_fd_;
  // Main thread only.
  int write_fd_;
  std::vector<uint8_t> current_;
  std::size_t offset_ = 0;
  unsigned watch_ = 0;
};

}  // namespace orbilune::platform
