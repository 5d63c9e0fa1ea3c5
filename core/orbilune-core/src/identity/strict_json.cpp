/*
 * Parses JSON with nlohmann's parser while a callback watches for what that parser lets through:
 * repeated keys, of which it would keep just one, and deep nesting. The callback keeps a stack of
 * open containers and one shared path, and asks the caller's records function at each opening
 * object which keys to watch. Depth ends the parse at once by an exception; a duplicate is noted
 * and reported after the text has parsed. Errors leave as text without quoted input.
 */
#include "identity/strict_json.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace orbilune_core::identity::detail {

namespace {

// One open object or array. The path is kept once for all frames: a copy per
// frame would cost the square of the depth.
struct Frame {
  bool is_object = false;
  bool keyed = false;  // the path holds this object's current key
  // Belongs to the caller and must outlive the parse; null means keys are not checked.
  const std::vector<std::string>* known = nullptr;
  std::set<std::string> seen;
};

// Thrown inside the callback to leave the parser early; caught in parse_strict.
struct TooDeep {};

// nlohmann's message without its "[json.exception…] " prefix and without the
// "; last read: '…'" part, which quotes the input.
std::string describe(const nlohmann::json::parse_error& e) {
  // "[x] a; last read: 'b'; expected c" comes out as "a; expected c".
  std::string_view what = e.what();
  if (auto p = what.find("] "); p != std::string_view::npos && what.substr(0, 1) == "[") what.remove_prefix(p + 2);
  if (auto p = what.find("; last read"); p != std::string_view::npos) {
    std::string out(what.substr(0, p));
    auto rest = what.substr(p);
    // Keep the "; expected …" hint if the parser gave one after the quote.
    if (auto q = rest.rfind("; expected "); q != std::string_view::npos) out += rest.substr(q);
    return out;
  }
  return std::string(what);
}

}  // namespace

orbilune_base::Expected<nlohmann::json, std::string> parse_strict(std::string_view text, const RecordKeys& records) {
  std::vector<Frame> stack;
  JsonPath path;
  std::string duplicate;

  // Opening the second level of {"peers":[{}]} finds the path at "peers"; the inner object adds
  // "[]", so records is asked about {"peers", "[]"}.
  auto push = [&](bool is_object) {
    // Tested before pushing: 32 open levels are fine, the 33rd throws.
    if (stack.size() >= static_cast<std::size_t>(kMaxJsonDepth)) throw TooDeep{};
    if (!stack.empty() && !stack.back().is_object) path.emplace_back("[]");
    Frame f;
    f.is_object = is_object;
    if (is_object) f.known = records(path);
    stack.push_back(std::move(f));
  };
  // Undoes push in reverse: first this object's last key, then the "[]" its parent array added.
  auto pop = [&] {
    if (stack.empty()) return;
    if (stack.back().keyed) path.pop_back();
    stack.pop_back();
    if (!stack.empty() && !stack.back().is_object) path.pop_back();
  };

  nlohmann::json::parser_callback_t cb = [&](int /*depth*/, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (ev) {
      case E::object_start:
        push(true);
        break;
      case E::array_start:
        push(false);
        break;
      case E::object_end:
      case E::array_end:
        pop();
        break;
      case E::key:
        if (!stack.empty() && parsed.is_string()) {
          auto& top = stack.back();
          std::string key = parsed.get<std::string>();
          // Only the first duplicate is kept.
          if (top.known && duplicate.empty() &&
              std::find(top.known->begin(), top.known->end(), key) != top.known->end() &&
              !top.seen.insert(key).second) {
            duplicate = key;
          }
          if (top.keyed) {
            // A later key replaces its sibling, so the path doesn't grow with the number of keys.
            path.back() = std::move(key);
          } else {
            path.push_back(std::move(key));
            top.keyed = true;
          }
        }
        break;
      case E::value:
        break;
    }
    return true;
  };

  try {
    auto doc = nlohmann::json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                                     /*ignore_comments=*/false);
    if (!duplicate.empty()) return orbilune_base::unexpected(fmt::format("duplicate field `{}`", duplicate));
    return doc;
  } catch (const TooDeep&) {
    return orbilune_base::unexpected(fmt::format("nested deeper than {} levels", kMaxJsonDepth));
  } catch (const nlohmann::json::parse_error& e) {
    return orbilune_base::unexpected(describe(e));
  } catch (const nlohmann::json::exception& e) {
    // Only the number is passed on, since messages such as the one for number overflow quote the
    // input.
    return orbilune_base::unexpected(fmt::format("invalid JSON (error {})", e.id));
  }
}

std::string_view type_word(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "a map";
    case nlohmann::json::value_t::array:
      return "a sequence";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::number_integer:
      return "an integer";
    case nlohmann::json::value_t::number_unsigned:
      return "an integer";
    case nlohmann::json::value_t::number_float:
      return "a floating point number";
    default:
      return "a value";
  }
}

}  // namespace orbilune_core::identity::detail
