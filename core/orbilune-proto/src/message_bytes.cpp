/*
 * Recycles message buffers and tracks which part of one is visible. BufferPool keeps returned
 * buffers under a lock and hands out the smallest that fits; MessageBytes owns a buffer, shows the
 * range from begin_ to end_, and gives the buffer back to its pool when released. Buffers keep
 * their full size() while pooled, so bytes of earlier messages can remain past end_ and the length
 * must be carried separately.
 */
#include "orbilune_proto/message_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orbilune_proto {

namespace {

// A kept buffer serves a message that needs at most this much less: a short
// message must not pin a long buffer where it is moved out of the pool.
bool fits(std::size_t have, std::size_t need) { return have >= need && have <= 2 * need + 65'536; }

}  // namespace

Bytes BufferPool::take(std::size_t n, std::size_t expect) {
  expect = std::max(n, expect);
  if (expect >= kMinBytes) {
    std::lock_guard lk(mu_);
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      // For expect = 100,000, sizes from 100,000 to 265,536 fit; the smallest of them wins.
      if (fits(it->size(), expect) && (best == free_.end() || it->size() < best->size())) best = it;
    }
    if (best != free_.end()) {
      Bytes b = std::move(*best);
      free_.erase(best);
      total_ -= b.size();
      return b;
    }
  }
  Bytes b;
  b.reserve(expect);
  b.resize(n);
  return b;
}

void BufferPool::give(Bytes buffer) {
  const std::size_t n = buffer.size();
  if (n < kMinBytes || n > kMaxBytes) return;
  std::vector<Bytes> dropped;  // freed after the lock
  {
    std::lock_guard lk(mu_);
    // Room is made by the smallest buffers, and only for a larger one.
    while (free_.size() == kMaxBuffers || total_ + n > kMaxTotal) {
      // If the total limit were 10 and sizes 2, 3 and 4 were held, a new 4 would push out 2 and
      // then 3: 13, 11, then 8.
      auto smallest = std::min_element(free_.begin(), free_.end(),
                                       [](const Bytes& a, const Bytes& b) { return a.size() < b.size(); });
      if (smallest == free_.end() || smallest->size() >= n) break;
      total_ -= smallest->size();
      dropped.push_back(std::move(*smallest));
      free_.erase(smallest);
    }
    if (free_.size() < kMaxBuffers && total_ + n <= kMaxTotal) {
      total_ += n;
      free_.push_back(std::move(buffer));
    }
  }
}

std::size_t BufferPool::held() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

std::size_t BufferPool::held_bytes() const {
  std::lock_guard lk(mu_);
  return total_;
}

// end_ reads buf_, since buffer has been moved from by then; buf_ must therefore be declared
// before end_.
MessageBytes::MessageBytes(Bytes buffer, std::size_t len, std::shared_ptr<BufferPool> pool)
    : buf_(std::move(buffer)), end_(std::min(len, buf_.size())), pool_(std::move(pool)) {}

// Copies up to end_, skipped bytes included so that begin_ still fits, and takes no pool, so the
// copy's buffer is simply freed.
MessageBytes::MessageBytes(const MessageBytes& other)
    : buf_(other.buf_.begin(), other.buf_.begin() + static_cast<std::ptrdiff_t>(other.end_)),
      begin_(other.begin_),
      end_(other.end_) {}

MessageBytes& MessageBytes::operator=(const MessageBytes& other) {
  if (this != &other) *this = MessageBytes(other);
  return *this;
}

MessageBytes::MessageBytes(MessageBytes&& other) noexcept
    : buf_(std::move(other.buf_)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)),
      pool_(std::move(other.pool_)) {
  other.buf_.clear();
}

MessageBytes& MessageBytes::operator=(MessageBytes&& other) noexcept {
  if (this != &other) {
    release();
    buf_ = std::move(other.buf_);
    other.buf_.clear();
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

MessageBytes::~MessageBytes() { release(); }

// The buffer is given back before the pool reference is dropped. A second call changes nothing, as
// pool_ is null by then.
void MessageBytes::release() {
  if (pool_) pool_->give(std::move(buf_));
  pool_.reset();
  buf_.clear();
  begin_ = end_ = 0;
}

void MessageBytes::skip(std::size_t n) { begin_ += std::min(n, size()); }

Bytes MessageBytes::take(std::size_t room) && {
  Bytes out;
  if (begin_ >= room) {
    out = std::move(buf_);
    out.resize(end_);  // the tail is an earlier message's
    // With begin_ = 9, end_ = 20 and room = 4, 5 bytes go, leaving 4 of room and the 11 of the
    // message.
    if (begin_ > room) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(begin_ - room));
  } else {
    out.reserve(room + size());
    out.resize(room);
    out.insert(out.end(), begin(), end());
  }
  // Dropped first so that release() only clears the state and offers nothing to the pool.
  pool_.reset();
  release();
  return out;
}

bool MessageBytes::operator==(const MessageBytes& other) const {
  return size() == other.size() && (empty() || std::memcmp(data(), other.data(), size()) == 0);
}

}  // namespace orbilune_proto
