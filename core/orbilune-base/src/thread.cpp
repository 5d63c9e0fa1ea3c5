/*
 * Runs a body on a named POSIX thread and sees that its handle is joined or detached once.
 * started_ says whether that is still owed: join and detach clear it, a move hands it over, and
 * the destructor joins.
 */
#include "orbilune_base/thread.hpp"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <utility>

namespace orbilune_base {
namespace {

struct Start {
  std::string name;
  std::unique_ptr<detail::ThreadBody> body;
};

void* entry(void* p) {
  std::unique_ptr<Start> start(static_cast<Start*>(p));
  pthread_setname_np(pthread_self(), start->name.c_str());
  // Taken out of Start so that the body lives on this thread until run returns, while the start
  // data is freed beforehand.
  std::unique_ptr<detail::ThreadBody> body = std::move(start->body);
  start.reset();
  body->run();
  return nullptr;
}

}  // namespace

Thread::Thread(std::string name, std::unique_ptr<detail::ThreadBody> body, std::size_t stack_bytes) {
  // Linux allows 15 bytes plus the final zero; pthread_setname_np refuses a longer name.
  if (name.size() > 15) name.resize(15);
  auto start = std::make_unique<Start>(Start{name, std::move(body)});
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0 && stack_bytes != 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_create(&handle_, &attr, entry, start.get());
  pthread_attr_destroy(&attr);
  // start still owns the body here, so the throw frees both.
  if (rc != 0) throw ThreadStartFailed(fmt::format("could not start the thread {}: {}", name, std::strerror(rc)));
  (void)start.release();  // the thread owns it now
  started_ = true;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The old thread is waited for before its handle is overwritten.
    join();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Thread::~Thread() { join(); }

bool Thread::is_current() const { return started_ && pthread_equal(handle_, pthread_self()); }

void Thread::join() {
  if (!started_) return;
  started_ = false;
  // A thread cannot join itself, so an object destroyed on its own thread detaches instead.
  if (pthread_equal(handle_, pthread_self())) {
    pthread_detach(handle_);
  } else {
    pthread_join(handle_, nullptr);
  }
}

void Thread::detach() {
  if (!started_) return;
  started_ = false;
  pthread_detach(handle_);
}

}  // namespace orbilune_base
