/*
 * Builds an error from an errno value's system message, and joins a chain of causes with ": ",
 * outermost message first.
 */
#include "orbilune_core/error.hpp"

#include <system_error>

namespace orbilune_core {

CoreError CoreError::from_errno(int err) { return CoreError(std::system_category().message(err)); }

std::string CoreError::text() const {
  std::string out = message_;
  for (const CoreError* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

}  // namespace orbilune_core
