/*
 * Carries messages from any thread to the reader of a pipe, each behind a four-byte length. send()
 * puts a message in a bounded queue under the mutex and posts at most one flush; flush() writes on
 * the main thread until the queue is empty or the pipe is full, and then a watch resumes it. The
 * mutex guards the queue, the flags and the reading end, while the frame being written, its offset
 * and the watch belong to the main thread. Closing refuses new messages at once, but the writing
 * end is closed on the main thread.
 */
#include <orbilune/platform/channel.hpp>
#include <orbilune/platform/dispatcher.hpp>

#include <glib-unix.h>
#include <glib.h>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace orbilune::platform {

// The length goes first, high byte first, and does not count itself: a message of 258 bytes starts
// with 0, 0, 1, 2.
std::vector<uint8_t> frame_message(std::span<const uint8_t> message) {
  std::vector<uint8_t> out;
  out.reserve(4 + message.size());
  const auto n = static_cast<uint32_t>(message.size());
  out.push_back(static_cast<uint8_t>(n >> 24));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

FrameQueue::FrameQueue(std::size_t max_bytes, std::size_t max_messages)
    : max_bytes_(max_bytes), max_messages_(max_messages) {}

bool FrameQueue::push(std::span<const uint8_t> message) {
  if (message.size() > std::numeric_limits<uint32_t>::max()) return false;
  const std::size_t need = message.size() + 4;
  // need is compared with the limit first, so the subtraction cannot wrap. With a limit of 100,
  // two messages of 46 bytes fit exactly (50 each with the header) and a third is refused.
  if (messages_ >= max_messages_ || need > max_bytes_ || bytes_ > max_bytes_ - need) return false;
  frames_.push_back(frame_message(message));
  bytes_ += need;
  ++messages_;
  return true;
}

// Leaves the counters alone: a popped frame still counts against the limits until release(), so a
// slow reader holds senders back. Empty means nothing is queued, as a real frame has at least its
// header.
std::vector<uint8_t> FrameQueue::pop() {
  if (frames_.empty()) return {};
  auto f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

void FrameQueue::release(std::size_t frame_bytes) {
  // Clamped because clear() may have zeroed the counters while a popped frame was still being
  // written.
  bytes_ -= std::min(bytes_, frame_bytes);
  if (messages_ > 0) --messages_;
}

void FrameQueue::clear() {
  frames_.clear();
  bytes_ = 0;
  messages_ = 0;
}

std::shared_ptr<PipeChannel> PipeChannel::create(Dispatcher& dispatcher, std::size_t max_bytes,
                                                 std::size_t max_messages) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  // With the default 64 KiB a key frame takes several writes, each after the
  // main loop learns of room; a smaller room than asked for is taken as it is.
  (void)fcntl(fds[1], F_SETPIPE_SZ, kChannelPipeBytes);
  // Only the writing end is non-blocking: the reader is GIO's.
  if (fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  // Must be owned by a shared_ptr, since send(), close() and flush() take references from the
  // object itself.
  return std::shared_ptr<PipeChannel>(new PipeChannel(dispatcher, fds[1], fds[0], max_bytes, max_messages));
}

PipeChannel::PipeChannel(Dispatcher& dispatcher, int write_fd, int read_fd, std::size_t max_bytes,
                         std::size_t max_messages)
    : dispatcher_(dispatcher), queue_(max_bytes, max_messages), read_fd_(read_fd), write_fd_(write_fd) {}

PipeChannel::~PipeChannel() {
  // The last holder may be any thread; the fd watch holds a reference, so
  // none is left by now.
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
}

// False means the message was not taken: the channel is closed, a limit is reached or the
// dispatcher has ended.
bool PipeChannel::send(std::vector<uint8_t> message) {
  bool post = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !queue_.push(message)) return false;
    // The flag stays set until flush() finds the queue empty under the same lock, so a message
    // pushed meanwhile is picked up without a second post.
    post = !flush_posted_;
    flush_posted_ = true;
  }
  if (post) {
    std::weak_ptr<PipeChannel> weak = weak_from_this();
    if (!dispatcher_.post([weak] {
          if (auto self = weak.lock()) self->flush();
        })) {
      close();
      return false;
    }
  }
  return true;
}

// Hands ownership to the caller, who must close it; later calls get -1.
int PipeChannel::take_read_fd() {
  std::lock_guard lk(mu_);
  int fd = read_fd_;
  read_fd_ = -1;
  return fd;
}

bool PipeChannel::is_closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void PipeChannel::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
  }
  if (dispatcher_.on_main_thread()) {
    close_on_main();
    return;
  }
  std::weak_ptr<PipeChannel> weak = weak_from_this();
  dispatcher_.post([weak] {
    if (auto self = weak.lock()) self->close_on_main();
  });
}

// The caller must hold a reference, because removing the watch releases the one it held.
void PipeChannel::close_on_main() {
  if (watch_ != 0) {
    g_source_remove(watch_);
    watch_ = 0;
  }
  current_.clear();
  offset_ = 0;
  if (write_fd_ >= 0) {
    ::close(write_fd_);
    write_fd_ = -1;
  }
}

void PipeChannel::flush() {
  if (watch_ != 0) return;  // the watch resumes when the pipe has room
  for (;;) {
    // True at the start, with both at zero, and again after a frame is fully written. A partial
    // write leaves the offset inside the frame, and the next round goes on from there.
    if (offset_ == current_.size()) {
      std::lock_guard lk(mu_);
      if (!current_.empty()) queue_.release(current_.size());
      current_.clear();
      offset_ = 0;
      if (closed_) return;
      current_ = queue_.pop();
      if (current_.empty()) {
        flush_posted_ = false;
        return;
      }
    }
    if (write_fd_ < 0) return;
    ssize_t n = ::write(write_fd_, current_.data() + offset_, current_.size() - offset_);
    if (n > 0) {
      offset_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The watch keeps the channel alive until it fires or is removed.
      auto* hold = new std::shared_ptr<PipeChannel>(shared_from_this());
      watch_ = g_unix_fd_add_full(G_PRIORITY_DEFAULT, write_fd_, G_IO_OUT,
                                  [](int f, GIOCondition c, gpointer p) -> gboolean { return on_writable(f, c, p); }, hold,
                                  [](gpointer p) { delete static_cast<std::shared_ptr<PipeChannel>*>(p); });
      return;
    }
    // EPIPE and the like: the page end is gone.
    close();
    return;
  }
}

int PipeChannel::on_writable(int, unsigned condition, void* p) {
  auto& self = *static_cast<std::shared_ptr<PipeChannel>*>(p);
  // Cleared first: flush() returns at once while it is set, and close_on_main() would remove a
  // source that is already ending by its return value.
  self->watch_ = 0;
  if (condition & (G_IO_ERR | G_IO_HUP)) {
    self->close();
    return G_SOURCE_REMOVE;
  }
  self->flush();
  return G_SOURCE_REMOVE;
}

}  // namespace orbilune::platform
