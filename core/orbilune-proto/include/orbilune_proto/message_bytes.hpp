// The bytes of one received message, and the pool their buffers come from.
// A message keeps its buffer as it arrived: a header that has been read is
// skipped, not moved away, and the buffer goes back to its pool when the
// message is dropped, so that the next message of about its size writes into
// pages that are already mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace orbilune_proto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Buffers of received messages, for reuse. Thread-safe: the reader of a
// connection takes buffers, whichever thread drops a message gives one back.
class BufferPool {
 public:
  // Shorter messages get a buffer of their own: the allocator serves them
  // from memory it already holds.
  static constexpr std::size_t kMinBytes = 16 * 1024;
  // Longer buffers are not kept, nor more than this many (enough for the
  // messages on their way to a consumer that lags a little), nor more bytes.
  static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;
  static constexpr std::size_t kMaxBuffers = 16;
  static constexpr std::size_t kMaxTotal = std::size_t{8} << 20;

  // A buffer for a message expected to grow to `expect` bytes, of which the
  // first `n` are needed now: at least `n` bytes long, and either as long as
  // `expect` (a kept one: the bytes past `n` are whatever an earlier message
  // left there) or with room reserved for it (a new one, touched no further
  // than `n`).
  Bytes take(std::size_t n, std::size_t expect);
  void give(Bytes buffer);
  // Buffers held for reuse right now, and their bytes.
  std::size_t held() const;
  std::size_t held_bytes() const;

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> free_;
  std::size_t total_ = 0;
};

class MessageBytes {
 public:
  using value_type = uint8_t;
  using const_iterator = const uint8_t*;
  using iterator = const_iterator;

  MessageBytes() = default;
  // Bytes of their own, outside any pool.
  MessageBytes(Bytes bytes) : buf_(std::move(bytes)), end_(buf_.size()) {}  // NOLINT: implicit on purpose
  MessageBytes(std::initializer_list<uint8_t> bytes) : MessageBytes(Bytes(bytes)) {}
  // The first `len` bytes of `buffer`, which goes back to `pool` (if any)
  // when the message is dropped.
  MessageBytes(Bytes buffer, std::size_t len, std::shared_ptr<BufferPool> pool);

  // A copy holds its bytes on its own, outside the pool.
  MessageBytes(const MessageBytes& other);
  MessageBytes& operator=(const MessageBytes& other);
  MessageBytes(MessageBytes&& other) noexcept;
  MessageBytes& operator=(MessageBytes&& other) noexcept;
  ~MessageBytes();

  const uint8_t* data() const { return buf_.data() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return buf_.data() + end_; }
  uint8_t operator[](std::size_t i) const { return buf_[begin_ + i]; }
  ByteView view() const { return {data(), size()}; }

  // Leaves the first `n` bytes (a header that was read) out of the message
  // without moving the rest; at most size() bytes.
  void skip(std::size_t n);
  // Bytes already skipped in front of the message.
  std::size_t skipped() const { return begin_; }

  // The message as a byte vector of its own, with `room` bytes in front of
  // it for the caller to fill (a header of its own). The buffer is moved
  // out, not copied, when at least `room` bytes were skipped; it then stays
  // out of the pool.
  Bytes take(std::size_t room = 0) &&;

  bool operator==(const MessageBytes& other) const;

 private:
  void release();

  Bytes buf_;  // may run past end_: the tail is left over from earlier use
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::shared_ptr<BufferPool> pool_;
};

}  // namespace orbilune_proto
