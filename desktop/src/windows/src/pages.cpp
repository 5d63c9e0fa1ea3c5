/*
 * Turns requests for windows into plain data: the page to load, its size, and the scripts to run
 * in it. Text bound for a URL goes through percent_encode and text bound for a script through
 * js_string, so the builders never paste a raw string into either. The parsers work the other way,
 * from text to steps and lists of windows, and drop what they cannot read instead of failing.
 * Nothing here keeps state between calls.
 */
#include <orbilune/windows/pages.hpp>

#include <orbilune_base/utf8.hpp>

#include <nlohmann/json.hpp>

#include <charconv>

namespace orbilune::windows {

// A step goes in twice, in the query and in a script that calls the page's function only if it is
// defined. Step 3 gives setup.html?step=3 and a call of qbGoStep(3); without a step the script
// stays empty.
PageRequest setup_request(std::optional<uint32_t> step) {
  PageRequest r{"setup", "setup.html", 560, 500, std::nullopt};
  if (step) {
    r.url = "setup.html?step=" + std::to_string(*step);
    r.script = "window.qbGoStep && window.qbGoStep(" + std::to_string(*step) + ")";
  }
  return r;
}

PageRequest settings_request(const std::optional<std::string>& tab) {
  PageRequest r{"settings", "settings.html", 680, 520, std::nullopt};
  if (tab) {
    // The same tab needs two escapings: "a b" becomes a%20b in the URL and a quoted "a b" in the
    // script.
    r.url = "settings.html?tab=" + percent_encode(*tab);
    r.script = "window.qbGoTab && window.qbGoTab(" + js_string(*tab) + ")";
  }
  return r;
}

std::string page_title(std::string_view label) {
  // Any label other than "setup" gets the settings title.
  return label == "setup" ? "Set up Orbilune" : "Orbilune Settings";
}

std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: a negative char shifted right would index before kHex. The two
  // bytes of é, C3 A9, become %C3%A9.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string init_script(std::string_view look, std::string_view host) {
  return "window.__QB_PLATFORM=" + js_string(look) + ";window.__QB_HOST=" + js_string(host) + ";";
}

std::string mirror_init_script(std::string_view look, bool dev) {
  return init_script(look) + (dev ? "window.__QB_DEV=true;" : "");
}

bool dev_hook_wanted(const std::optional<std::string>& dev_ctl, const std::optional<std::string>& dev_input) {
  // The first variable counts as soon as it is set, even to nothing; the second only with the
  // exact value 1.
  return dev_ctl.has_value() || dev_input == "1";
}

std::optional<uint32_t> parse_step(std::string_view text) {
  // from_chars accepts no plus sign, so one is taken off here. "+5" gives 5, while "++5" fails the
  // digit test below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The whole text must be the number: "3x" stops early and 4294967296 is out of range, so both
  // give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<ShowEntry> parse_show_list(std::string_view value) {
  std::vector<ShowEntry> out;
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. In "setup:2,mirror" (14
  // characters) start goes 0, 8, 15.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = orbilune_base::trim_white_space(value.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    size_t colon = piece.find(':');
    // Without a colon this takes the whole piece. Only the first colon splits, so "settings:a:b"
    // asks for tab "a:b"; a name not matched below is skipped.
    std::string_view name = piece.substr(0, colon);
    std::string_view arg = colon == std::string_view::npos ? std::string_view{} : piece.substr(colon + 1);
    if (name == "setup") {
      // A step that does not parse still opens the setup window, just without a step.
      out.push_back({ShowEntry::Kind::setup, arg.empty() ? std::nullopt : parse_step(arg), std::nullopt});
    } else if (name == "settings") {
      out.push_back({ShowEntry::Kind::settings, std::nullopt,
                     arg.empty() ? std::nullopt : std::optional<std::string>(std::string(arg))});
    } else if (name == "mirror") {
      out.push_back({ShowEntry::Kind::mirror, std::nullopt, std::nullopt});
    } else if (name == "popover") {
      out.push_back({ShowEntry::Kind::popover, std::nullopt, std::nullopt});
    }
  }
  return out;
}

}  // namespace orbilune::windows
