// Reading the node's JSON files strictly: duplicate keys of a record are an
// error, and no error text ever quotes the input (it may hold key material).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "orbilune_base/expected.hpp"

namespace orbilune_core::identity::detail {

// Where an object sits: the keys on the path from the root, "[]" for an
// array element. {} is the root object.
using JsonPath = std::vector<std::string>;

// The known keys of the record at `path`, or nothing when the object there is
// not a record (its keys are not checked).
using RecordKeys = std::function<const std::vector<std::string>*(const JsonPath& path)>;

// Deeper nesting is an error: these files need three levels, and a damaged
// one must not cost time or memory by its depth.
inline constexpr int kMaxJsonDepth = 32;

// Parses `text` in time and memory linear in its length; trailing
// non-white-space, invalid JSON, nesting beyond kMaxJsonDepth and a repeated
// known key of a record are errors ("duplicate field `x`", "nested deeper than
// 32 levels", or the parser's kind and position without what it last read).
orbilune_base::Expected<nlohmann::json, std::string> parse_strict(std::string_view text, const RecordKeys& records);

// The JSON type word of a value for messages ("a string", "null", ...).
std::string_view type_word(const nlohmann::json& v);

}  // namespace orbilune_core::identity::detail
