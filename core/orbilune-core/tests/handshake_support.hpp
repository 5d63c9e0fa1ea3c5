// Test helpers for coroutine code on a private io_context over loopback.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace orbilune_test {

// Runs a coroutine on `io` and keeps its result; a test reads it after run().
template <typename T>
class Spawned {
 public:
  Spawned(asio::io_context& io, asio::awaitable<T> op) : result_(std::make_shared<std::optional<T>>()) {
    asio::co_spawn(io, wrap(result_, std::move(op)), asio::detached);
  }
  bool done() const { return result_->has_value(); }
  T& get() { return **result_; }

 private:
  static asio::awaitable<void> wrap(std::shared_ptr<std::optional<T>> out, asio::awaitable<T> op) {
    out->emplace(co_await std::move(op));
  }
  std::shared_ptr<std::optional<T>> result_;
};

// Runs the loop until it has no work or the guard time has passed.
inline void run(asio::io_context& io, std::chrono::seconds guard = std::chrono::seconds(30)) {
  io.run_for(guard);
  io.restart();
}

inline asio::ip::tcp::acceptor loopback_acceptor(asio::io_context& io) {
  return asio::ip::tcp::acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

}  // namespace orbilune_test
