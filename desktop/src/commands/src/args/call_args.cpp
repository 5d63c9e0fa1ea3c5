/*
 * Turns a call's payload into a list of typed values, in the order the command's table entry
 * declares its arguments. For each declared argument read_call_args looks up the JSON, converts it
 * by kind and appends the result, so position i in the list belongs to entry.args[i]. Both lookup
 * and conversion failures leave as one invalid-arguments text.
 */
#include "orbilune/commands/call_args.hpp"

namespace orbilune {

namespace {

using nlohmann::json;
using orbilune_base::unexpected;

// `v` may be null for the two optional kinds alone; the others dereference it at once and rely on
// lookup_arg having reported a missing key as an error.
orbilune_base::Expected<ArgValue, std::string> convert(ArgKind kind, const json* v) {
  // Lifts a reader's result into ArgValue and passes its error on unchanged, so the type the
  // reader returns decides which alternative is stored.
  auto wrap = [](auto r) -> orbilune_base::Expected<ArgValue, std::string> {
    if (!r) return unexpected(std::move(r).error());
    return ArgValue(std::move(*r));
  };
  switch (kind) {
    case ArgKind::text: return wrap(read_text(*v));
    case ArgKind::boolean: return wrap(read_bool(*v));
    case ArgKind::port: return wrap(read_port(*v));
    case ArgKind::height: return wrap(read_height(*v));
    case ArgKind::optional_text: {
      if (!v) return ArgValue(std::optional<std::string>());
      auto r = read_text(*v);
      if (!r) return unexpected(std::move(r).error());
      return ArgValue(std::optional<std::string>(std::move(*r)));
    }
    case ArgKind::optional_step: {
      if (!v) return ArgValue(std::optional<std::uint32_t>());
      auto r = read_step(*v);
      if (!r) return unexpected(std::move(r).error());
      return ArgValue(std::optional<std::uint32_t>(*r));
    }
    // Accepts any JSON as it is; checking it is left to the command body.
    case ArgKind::any_value: return ArgValue(*v);
    case ArgKind::input_batch: return wrap(orbilune_proto::input_batch_from_json(*v));
    // Keeps the raw reference, because resolving it needs the calling page, which is not known
    // here.
    case ArgKind::page_channel: return ArgValue(ChannelRef{*v});
  }
  return unexpected(std::string("unknown argument kind"));
}

}  // namespace

// Must stay in step with convert: text and optional_text have different numbers because one stores
// a string and the other an optional string. A kind outside the list gives 0.
std::size_t arg_value_index(ArgKind kind) {
  switch (kind) {
    case ArgKind::text: return 1;
    case ArgKind::boolean: return 2;
    case ArgKind::port: return 3;
    case ArgKind::height: return 4;
    case ArgKind::optional_text: return 5;
    case ArgKind::optional_step: return 6;
    case ArgKind::any_value: return 7;
    case ArgKind::input_batch: return 8;
    case ArgKind::page_channel: return 9;
  }
  return 0;
}

orbilune_base::Expected<std::vector<ArgValue>, std::string> read_call_args(const CommandSpec& entry,
                                                                          const Payload& payload) {
  std::vector<ArgValue> args;
  args.reserve(entry.args.size());
  // The first failing argument rejects the call; later ones are not read.
  for (const ArgSpec& arg : entry.args) {
    KeyLookup found = lookup_arg(payload, entry.name, arg);
    if (found.error) return unexpected(invalid_args_text(arg.key, entry.name, *found.error));
    auto value = convert(arg.kind, found.value);
    if (!value) return unexpected(invalid_args_text(arg.key, entry.name, value.error()));
    args.push_back(std::move(*value));
  }
  return args;
}

}  // namespace orbilune
