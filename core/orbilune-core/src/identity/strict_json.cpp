#include "identity/strict_json.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace orbilune_core::identity::detail {

namespace {

struct Frame {
  bool is_object = false;
  JsonPath path;
  std::string last_key;
  const std::vector<std::string>* known = nullptr;
  std::set<std::string> seen;
};

// nlohmann's message without its "[json.exception…] " prefix and without the
// "; last read: '…'" part, which quotes the input.
std::string describe(const nlohmann::json::parse_error& e) {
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
  std::string duplicate;

  auto push = [&](bool is_object) {
    Frame f;
    f.is_object = is_object;
    if (!stack.empty()) {
      f.path = stack.back().path;
      f.path.push_back(stack.back().is_object ? stack.back().last_key : std::string("[]"));
    }
    if (is_object) f.known = records(f.path);
    stack.push_back(std::move(f));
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
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key:
        if (!stack.empty() && parsed.is_string()) {
          auto& top = stack.back();
          top.last_key = parsed.get<std::string>();
          if (top.known && duplicate.empty() &&
              std::find(top.known->begin(), top.known->end(), top.last_key) != top.known->end() &&
              !top.seen.insert(top.last_key).second) {
            duplicate = top.last_key;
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
  } catch (const nlohmann::json::parse_error& e) {
    return orbilune_base::unexpected(describe(e));
  } catch (const nlohmann::json::exception& e) {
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
