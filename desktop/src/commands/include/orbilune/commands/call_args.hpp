// A call's arguments read by its command's table, before any body runs.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orbilune/commands/args.hpp"
#include "orbilune/commands/command_table.hpp"
#include "orbilune_base/expected.hpp"
#include "orbilune_proto/input.hpp"

namespace orbilune {

// The page's reference to one of its channels, resolved by the dispatcher.
struct ChannelRef {
  nlohmann::json ref;
};

using ArgValue = std::variant<std::monostate, std::string, bool, std::uint16_t, double, std::optional<std::string>,
                              std::optional<std::uint32_t>, nlohmann::json, orbilune_proto::InputBatch, ChannelRef>;

// Which alternative of ArgValue each kind yields.
std::size_t arg_value_index(ArgKind kind);

// The arguments in table order, or the first failure as the whole rejection
// text "invalid args `{key}` for command `{name}`: {reason}".
orbilune_base::Expected<std::vector<ArgValue>, std::string> read_call_args(const CommandSpec& entry,
                                                                          const Payload& payload);

}  // namespace orbilune
