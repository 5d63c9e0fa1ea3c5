// The shared reading rules of both message families: unions of struct and
// unit variants, struct bodies in map or array form, and typed field values.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbilune_proto/cbor.hpp"

namespace orbilune_proto::detail {

using Head = CborReader::Head;
using Kind = CborReader::Kind;
using Res = orbilune_base::Expected<void, DecodeError>;
using orbilune_base::unexpected;

inline DecodeError invalid_type(std::string_view what, std::string_view expected) {
  return DecodeError::semantic("invalid type: " + std::string(what) + ", expected " + std::string(expected));
}

// A definite text or byte string of at most kScratchSize bytes, as a view
// into the input; tags in front are skipped.
orbilune_base::Expected<std::span<const uint8_t>, DecodeError> read_key(CborReader& r);

// "one of `A`, `B`, `C`"
std::string one_of(std::span<const std::string_view> names);

// Index of name in names, or names.size().
std::size_t find_name(std::span<const std::string_view> names, std::span<const uint8_t> name);

// True (and the break consumed) when the next item of an indefinite container is its break.
orbilune_base::Expected<bool, DecodeError> at_break(CborReader& r);

Res read_uint(CborReader& r, uint64_t max, std::string_view width, uint64_t& out);
Res read_f32(CborReader& r, float& out);
Res read_bool(CborReader& r, bool& out);
Res read_text(CborReader& r, std::string& out);
Res read_text_list(CborReader& r, std::vector<std::string>& out);

template <typename T>
Res read_u(CborReader& r, T& out) {
  static_assert(sizeof(T) <= 8);
  constexpr std::string_view width = sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  uint64_t v = 0;
  if (auto res = read_uint(r, static_cast<uint64_t>(static_cast<T>(~T{0})), width, v); !res) return res;
  out = static_cast<T>(v);
  return {};
}

// null or undefined (after any tags) is absent; anything else is read by `read`.
template <typename T, typename F>
Res read_optional(CborReader& r, std::optional<T>& out, F&& read) {
  const std::size_t pos = r.position();
  auto h = r.next_untagged();
  if (!h) return unexpected(h.error());
  if (h->kind == Kind::Null || h->kind == Kind::Undefined) {
    out.reset();
    return {};
  }
  r.rewind(pos);
  T v{};
  if (auto res = read(r, v); !res) return res;
  out = std::move(v);
  return {};
}


// A list (definite or indefinite array) of items read by read_item. Room is
// reserved for a claimed count only as far as the input and about 1 MiB allow.
template <typename T, typename F>
Res read_list(CborReader& r, std::vector<T>& out, F&& read_item) {
  auto h = r.next_untagged();
  if (!h) return unexpected(h.error());
  if (h->kind != Kind::Array) return unexpected(invalid_type(describe_head(*h), "array"));
  if (auto e = r.enter(); !e) return e;
  out.clear();
  if (!h->indefinite) {
    constexpr uint64_t kMaxReserve = (1u << 20) / sizeof(T);
    out.reserve(static_cast<std::size_t>(std::min<uint64_t>({h->arg, r.remaining(), kMaxReserve})));
  }
  for (uint64_t i = 0; h->indefinite || i < h->arg; ++i) {
    if (h->indefinite) {
      auto b = at_break(r);
      if (!b) return unexpected(b.error());
      if (*b) break;
    }
    T item{};
    if (auto e = read_item(r, item); !e) return e;
    out.push_back(std::move(item));
  }
  r.leave();
  return {};
}

struct StructDesc {
  std::string_view family;   // "ControlMsg"
  std::string_view variant;  // "Hello"
  std::span<const std::string_view> fields;
  uint32_t optional_mask = 0;  // bit i: field i may be missing from a map
  std::size_t min_elements = 0;  // array form: fewer elements fail
};

// The described item of a refused struct body ("string \"a\"", "byte array", ...),
// or the error that reading it gives.
orbilune_base::Expected<std::string, DecodeError> describe_value(CborReader& r, const Head& h);

// Reads a struct variant's body, calling field(index) for each field value in
// the order the input presents them.
template <typename F>
Res read_struct_body(CborReader& r, const StructDesc& d, F&& field) {
  auto h = r.next_untagged();
  if (!h) return unexpected(h.error());
  const std::size_t nf = d.fields.size();
  if (h->kind == Kind::Map) {
    if (auto e = r.enter(); !e) return e;
    uint32_t seen = 0;
    auto entry = [&]() -> Res {
      auto key = read_key(r);
      if (!key) return unexpected(key.error());
      const std::size_t i = find_name(d.fields, *key);
      if (i == nf) return r.skip_item();
      if (seen & (1u << i)) return unexpected(DecodeError::semantic("duplicate field `" + std::string(d.fields[i]) + "`"));
      seen |= 1u << i;
      return field(i);
    };
    if (h->indefinite) {
      for (;;) {
        auto b = at_break(r);
        if (!b) return unexpected(b.error());
        if (*b) break;
        if (auto e = entry(); !e) return e;
      }
    } else {
      for (uint64_t k = 0; k < h->arg; ++k) {
        if (auto e = entry(); !e) return e;
      }
    }
    for (std::size_t i = 0; i < nf; ++i) {
      if (!(seen & (1u << i)) && !(d.optional_mask & (1u << i)))
        return unexpected(DecodeError::semantic("missing field `" + std::string(d.fields[i]) + "`"));
    }
    r.leave();
    return {};
  }
  if (h->kind == Kind::Array) {
    if (auto e = r.enter(); !e) return e;
    bool ended = false;
    for (std::size_t i = 0; i < nf; ++i) {
      if (h->indefinite) {
        auto b = at_break(r);
        if (!b) return unexpected(b.error());
        ended = *b;
      } else {
        ended = i >= h->arg;
      }
      if (ended) {
        if (i < d.min_elements) {
          return unexpected(DecodeError::semantic("invalid length " + std::to_string(i) + ", expected struct variant " +
                                                  std::string(d.family) + "::" + std::string(d.variant) + " with " +
                                                  std::to_string(nf) + (nf == 1 ? " element" : " elements")));
        }
        break;
      }
      if (auto e = field(i); !e) return e;
    }
    // Elements beyond the last field are skipped whole, so that a longer
    // array cannot shift the items that follow it.
    if (h->indefinite) {
      while (!ended) {
        auto b = at_break(r);
        if (!b) return unexpected(b.error());
        if (*b) break;
        if (auto e = r.skip_item(); !e) return e;
      }
    } else {
      for (uint64_t k = nf; k < h->arg; ++k) {
        if (auto e = r.skip_item(); !e) return e;
      }
    }
    r.leave();
    return {};
  }
  auto what = describe_value(r, *h);
  if (!what) return unexpected(what.error());
  return unexpected(invalid_type(*what, "struct variant " + std::string(d.family) + "::" + std::string(d.variant)));
}

// Builds alternative `index` of Variant, fills it with read(alternative&)
// and stores it in out.
template <typename Variant, std::size_t I = 0, typename Out, typename F>
Res read_alternative(std::size_t index, Out& out, F&& read) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index != I) return read_alternative<Variant, I + 1>(index, out, read);
    std::variant_alternative_t<I, Variant> m{};
    if (auto e = read(m); !e) return e;
    out = std::move(m);
    return {};
  } else {
    std::abort();  // the index comes from the family's name table
  }
}

// Reads a union: its variant name (bare text, or the key of a one-entry map)
// and, through body(index, map_form), what follows. Unit variants read nothing.
template <typename F>
Res read_union(CborReader& r, std::span<const std::string_view> names, F&& body) {
  auto h = r.next_untagged();
  if (!h) return unexpected(h.error());
  const bool text_form = h->kind == Kind::Text && !h->indefinite && h->arg <= kScratchSize;
  const bool map_form = h->kind == Kind::Map && !h->indefinite && h->arg == 1;
  if (!text_form && !map_form) return unexpected(invalid_type(describe_head(*h), "enum"));
  if (auto e = r.enter(); !e) return e;
  std::span<const uint8_t> name;
  if (text_form) {
    auto c = r.chunks(*h, [&](std::span<const uint8_t> s) { name = s; });
    if (!c) return c;
  } else {
    auto k = read_key(r);
    if (!k) return unexpected(k.error());
    name = *k;
  }
  const std::size_t i = find_name(names, name);
  if (i == names.size()) {
    // Texts are valid UTF-8 already; a byte-string name gets replacements.
    return unexpected(
        DecodeError::semantic("unknown variant `" + lossy_utf8(name) + "`, expected " + one_of(names)));
  }
  if (auto e = body(i); !e) return e;
  r.leave();
  return {};
}

}  // namespace orbilune_proto::detail
