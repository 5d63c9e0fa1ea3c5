// Page calls as a page could make them, "<command name>\n<arguments>" (the
// arguments as JSON text, or raw bytes when they do not parse), through the
// dispatcher's argument reading. Checks that a call is either read whole, each
// value of its kind, or refused with the invalid-arguments text.
#include <orbilune/commands/call_args.hpp>
#include <orbilune/commands/command_table.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string name(in.substr(0, nl));
  const std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  const orbilune::CommandSpec* entry = orbilune::find_command(name);
  if (!entry) entry = &orbilune::command_specs()[size % orbilune::command_specs().size()];

  nlohmann::json parsed = nlohmann::json::parse(rest.begin(), rest.end(), nullptr, false);
  const orbilune::Payload payload =
      parsed.is_discarded() ? orbilune::Payload{orbilune::RawBytes{std::vector<uint8_t>(rest.begin(), rest.end())}}
                            : orbilune::Payload{std::move(parsed)};
  auto args = orbilune::read_call_args(*entry, payload);
  if (args) {
    if (args->size() != entry->args.size()) __builtin_trap();
    for (std::size_t i = 0; i < args->size(); ++i)
      if ((*args)[i].index() != orbilune::arg_value_index(entry->args[i].kind)) __builtin_trap();
  } else {
    const std::string& e = args.error();
    if (e.rfind("invalid args `", 0) != 0) __builtin_trap();
    if (e.find("` for command `" + std::string(entry->name) + "`: ") == std::string::npos) __builtin_trap();
  }
  return 0;
}
