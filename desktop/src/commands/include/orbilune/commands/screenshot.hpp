#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace orbilune {

// A phone's name made safe as one file-name component: "/" and ":" (and NUL
// and control characters, which could cut or bend the path) become "-".
std::string sanitize_file_name(std::string_view name);

// "%Y-%m-%d at %H.%M.%S" of a local broken-down time.
std::string screenshot_time_text(const std::tm& local);

// "{name} {time}.png", or "{name} {time} {copy}.png" from the second copy on;
// `phone_name` is sanitized here and cut at a character boundary so that the
// whole name fits one file-name component (NAME_MAX bytes).
std::string screenshot_file_name(std::string_view phone_name, const std::tm& local, int copy = 1);

}  // namespace orbilune
