// A small stand-in for C++23 std::expected: a value or an error, never both.
#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace orbilune_base {

// Wraps an error so that returning it selects the error side of an Expected, while a plain value
// selects the value side. unexpected() builds the wrapper, and the converting constructors move
// its error into index 1 of the variant.
template <typename E>
struct Unexpected {
  E error;
  explicit Unexpected(E e) : error(std::move(e)) {}
};

// Decay turns an array into a pointer, so unexpected("x") carries a const char*, from which the
// Expected then constructs its own E.
template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  // The is_same test keeps this template from competing with the copy and move constructors.
  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Expected>>>
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <typename G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // The comma runs check() first, so a held error aborts before std::get could throw.
  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Requires an error: on a success std::get throws std::bad_variant_access rather than aborting.
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <typename U>
  T value_or(U&& d) const& { return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(d)); }

 private:
  void check() const {
    if (!has_value()) std::abort();  // reading the value of an error is a broken invariant
  }
  // Access goes by index, so T and E may be the same type.
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  // Default construction means success, with Unit filling index 0 because a variant cannot hold
  // void.
  Expected() : v_(std::in_place_index<0>) {}
  template <typename G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (!has_value()) std::abort();
  }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<Unit, E> v_;
};

}  // namespace orbilune_base
