// The one entry through which page calls reach the command bodies.
#pragma once

#include <orbilune/app/ports.hpp>
#include <orbilune/app/shared.hpp>
#include <orbilune/commands/args.hpp>
#include <orbilune_base/expected.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orbilune {

// What a page receives: compact JSON text, or the error text of a failed call.
struct CommandReply {
  bool error = false;
  std::string text;
  bool operator==(const CommandReply&) const = default;
};

// Turns the calling page's channel argument into its channel; the error is
// the reason shown in the invalid-arguments text.
using ChannelResolver =
    std::function<orbilune_base::Expected<std::shared_ptr<VideoChannel>, std::string>(const nlohmann::json&)>;

struct CommandCall {
  std::string_view name;
  Payload payload;
  ChannelResolver resolve_channel;  // may be empty: no page channel can be given
};

using Responder = std::function<void(CommandReply)>;

// Reads the arguments, runs the body on this thread and answers exactly once;
// returns false without answering for an unknown name (the framework then
// answers command_not_found_text).
bool invoke_handler(Shared& shared, CommandCall call, const Responder& respond);

// The same, answering an unknown name with "Command {} not found" itself.
CommandReply invoke_command(Shared& shared, CommandCall call);

}  // namespace orbilune
