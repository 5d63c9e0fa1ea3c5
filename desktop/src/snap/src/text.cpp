/*
 * Cuts text at each comma into views of the caller's buffer, which must outlive them; empty text
 * gives one empty piece.
 */
#include <orbilune/snap/text.hpp>

namespace orbilune {

std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t comma = text.find(',');
    out.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace orbilune
