// One table per message type (its variant name and its fields: name and
// member, in wire order), from which the CBOR writer, the CBOR reader and the
// log form are all derived, so that a field's parts cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "logform.hpp"
#include "rules.hpp"

namespace orbilune_proto::detail {

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <typename M, typename T>
struct Field {
  std::string_view name;
  T M::*member;
  // An absent optional is left out of the map (and may end an array early)
  // instead of being written as null.
  bool omit_when_absent = false;
};

template <typename M, typename T>
constexpr Field<M, T> field(std::string_view name, T M::*member) {
  return {name, member, false};
}
template <typename M, typename T>
constexpr Field<M, std::optional<T>> omitted_when_absent(std::string_view name, std::optional<T> M::*member) {
  return {name, member, true};
}

// Specialised beside each message type:
//   static constexpr std::string_view name; static constexpr auto fields = std::tuple{field(...), ...};
// A type with no fields is a unit variant, written as its bare name.
template <typename M>
struct Message;

template <typename M>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::decay_t<decltype(Message<M>::fields)>>;

template <typename M>
inline constexpr bool kUnit = kFieldCount<M> == 0;

template <typename M>
inline constexpr auto kFieldNames = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, Message<M>::fields);

template <typename V>
struct VariantNames;
template <typename... Ts>
struct VariantNames<std::variant<Ts...>> {
  static constexpr std::array<std::string_view, sizeof...(Ts)> value{Message<Ts>::name...};
};
// The variant names of a family, in the variant's own order.
template <typename V>
inline constexpr auto kVariantNames = VariantNames<V>::value;

template <typename M>
constexpr StructDesc struct_desc(std::string_view family) {
  uint32_t optional_mask = 0;
  std::size_t min_elements = 0;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((optional_mask |= kIsOptional<std::decay_t<decltype(std::declval<M>().*f.member)>> ? 1u << i : 0u,
          min_elements += f.omit_when_absent ? 0 : 1, ++i),
         ...);
      },
      Message<M>::fields);
  return StructDesc{family, Message<M>::name, kFieldNames<M>, optional_mask, min_elements};
}

// ---- CBOR values ----

template <typename T>
void write_value(CborWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.text(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    w.array(v.size());
    for (const auto& s : v) w.text(s);
  } else if constexpr (kIsOptional<T>) {
    if (v) write_value(w, *v);
    else w.null();
  } else {
    static_assert(!sizeof(T), "no CBOR form for this field type");
  }
}

template <typename T>
Res read_value(CborReader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(r, out);
  } else if constexpr (std::is_integral_v<T>) {
    return read_u(r, out);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(r, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(r, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return read_text_list(r, out);
  } else if constexpr (kIsOptional<T>) {
    return read_optional(r, out, [](CborReader& rr, typename T::value_type& v) { return read_value(rr, v); });
  } else {
    static_assert(!sizeof(T), "no CBOR form for this field type");
  }
}

// Calls f(field) for the field at `index` of M's table.
template <typename M, typename F, typename R = std::invoke_result_t<F&, decltype(std::get<0>(Message<M>::fields))>>
R with_field(std::size_t index, F&& f) {
  std::optional<R> out;
  std::size_t i = 0;
  std::apply([&](const auto&... fd) { (void)((i++ == index ? (out.emplace(f(fd)), true) : false) || ...); },
             Message<M>::fields);
  if (!out) std::abort();  // the index comes from the table itself
  return std::move(*out);
}

// ---- whole messages ----

template <typename M, typename T>
bool left_out(const Field<M, T>& f, const M& m) {
  if constexpr (kIsOptional<T>) return f.omit_when_absent && !(m.*f.member);
  else return false;
}

template <typename M>
void write_message(CborWriter& w, const M& m) {
  if constexpr (kUnit<M>) {
    w.text(Message<M>::name);
  } else {
    std::size_t present = 0;
    std::apply([&](const auto&... f) { ((present += left_out(f, m) ? 0 : 1), ...); }, Message<M>::fields);
    w.map(1), w.text(Message<M>::name), w.map(present);
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (left_out(fd, m)) return;
            w.text(fd.name);
            write_value(w, m.*fd.member);
          };
          (one(f), ...);
        },
        Message<M>::fields);
  }
}

// The body of a struct variant (unit variants have none).
template <typename M>
Res read_message_body(CborReader& r, M& m, std::string_view family) {
  if constexpr (kUnit<M>) {
    return {};
  } else {
    return read_struct_body(r, struct_desc<M>(family), [&](std::size_t i) -> Res {
      return with_field<M>(i, [&](const auto& f) { return read_value(r, m.*f.member); });
    });
  }
}

// `Name { field: value, ... }`, or the bare name of a unit variant.
template <typename M>
std::string log_message(const M& m) {
  if constexpr (kUnit<M>) {
    return std::string(Message<M>::name);
  } else {
    LogLine l(Message<M>::name);
    std::apply([&](const auto&... f) { (l.field(f.name, m.*f.member), ...); }, Message<M>::fields);
    return l.finish();
  }
}

}  // namespace orbilune_proto::detail
