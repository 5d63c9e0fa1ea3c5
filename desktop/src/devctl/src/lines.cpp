/*
 * Cuts control text into trimmed, non-blank lines, each split at its first space into a word and
 * an argument, and parses single JSON values. JSON parse failures come back as error text instead
 * of exceptions.
 */
#include <orbilune/devctl/lines.hpp>
#include <orbilune/snap/text.hpp>

namespace orbilune {

std::vector<CtlLine> parse_ctl_lines(std::string_view text) {
  std::vector<CtlLine> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (nl != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim_white_space(raw);
    if (line.empty()) continue;
    auto [word, arg] = split_first_space(line, "");
    out.push_back(CtlLine{std::string(line), std::move(word), std::move(arg)});
  }
  return out;
}

// Only the first space separates: "screen  off" gives "screen" and " off". The fallback stands in
// when there is no space at all, not when the text after it is empty.
std::pair<std::string, std::string> split_first_space(std::string_view text, std::string_view fallback) {
  const std::size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return {std::string(text), std::string(fallback)};
  return {std::string(text.substr(0, sp)), std::string(text.substr(sp + 1))};
}

orbilune_base::Expected<nlohmann::json, std::string> parse_one_json_value(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return orbilune_base::unexpected(std::string(e.what()));
  }
}

}  // namespace orbilune
