// The user-facing description of an error code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orbilune {

struct ErrorInfo {
  std::string code;
  std::string title;
  std::string sub;
  std::string icon;
  std::vector<std::string> fixes;  // at most three
  std::string detail;              // as given, possibly empty
  bool operator==(const ErrorInfo&) const = default;
};

// The word for this computer in texts: "PC" for the OS word "windows", "Mac"
// on a mac host, otherwise "computer".
std::string_view device_word(std::string_view os, std::string_view host);

// `peer_name` empty means "your phone"; `lan_endpoint` is `lan_endpoint()`'s
// "{ip}:{port}"; `device` is `device_word(os, host)`. Reads nothing else.
ErrorInfo describe_error(std::string_view code, std::string_view detail, std::string_view peer_name,
                         std::string_view lan_endpoint, std::string_view device);

}  // namespace orbilune
