// The one-line log form shared by control messages and input events:
// `Name { field: value, other: "text" }`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orbilune_proto/cbor.hpp"

namespace orbilune_proto::detail {

inline void log_value(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void log_value(std::string& out, float v) { out += float_text(v); }
inline void log_value(std::string& out, const std::string& v) { out += quote_text(v); }
// Goes through uint64_t, so a uint8_t of 65 prints as 65, not as a letter.
template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
void log_value(std::string& out, T v) {
  out += std::to_string(static_cast<uint64_t>(v));
}
// An absent value is shown as null even for a field that write_message() leaves out.
template <typename T>
void log_value(std::string& out, const std::optional<T>& v) {
  if (v) log_value(out, *v);
  else out += "null";
}
// Element overloads must be declared above, since argument-dependent lookup on standard and
// built-in types does not reach this namespace.
template <typename T>
void log_value(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    log_value(out, v[i]);
  }
  out += ']';
}

// Each field brings its own separator: the name `N`, then a = 1 and b = true, gives `N { a: 1, b:
// true }`. finish() moves the text out, so it is called once, last.
class LogLine {
 public:
  explicit LogLine(std::string_view name) : out_(name) { out_ += " {"; }
  template <typename T>
  LogLine& field(std::string_view name, const T& v) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    log_value(out_, v);
    return *this;
  }
  // A struct without fields prints as `Name {}`; ours always have some.
  std::string finish() {
    out_ += first_ ? "}" : " }";
    return std::move(out_);
  }
  std::string& raw() { return out_; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace orbilune_proto::detail
