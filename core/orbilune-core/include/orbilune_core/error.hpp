// The core library's error value: a message and, optionally, the error that
// caused it. Shown with its causes, the messages are joined with ": ".
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace orbilune_core {

class CoreError {
 public:
  CoreError() = default;
  explicit CoreError(std::string message) : message_(std::move(message)) {}
  CoreError(std::string message, CoreError cause)
      : message_(std::move(message)), cause_(std::make_shared<const CoreError>(std::move(cause))) {}

  // The text of a system error number (errno).
  static CoreError from_errno(int err);
  static CoreError from_errno(std::string message, int err) {
    return CoreError(std::move(message), from_errno(err));
  }

  const std::string& message() const { return message_; }
  const CoreError* cause() const { return cause_.get(); }
  // "message: cause: cause's cause".
  std::string text() const;

 private:
  std::string message_;
  std::shared_ptr<const CoreError> cause_;
};

}  // namespace orbilune_core

template <>
struct fmt::formatter<orbilune_core::CoreError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orbilune_core::CoreError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
