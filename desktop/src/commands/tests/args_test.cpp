/*
 * Pins the wording and limits of command argument handling from the bottom up: describing a JSON
 * value, reading it as a given kind, looking it up by key in a payload, and finding the command
 * itself by name. The expected texts are compared in full, so a change of wording in the readers
 * has to be made here as well.
 */
#include <gtest/gtest.h>

#include "orbilune/commands/args.hpp"
#include "orbilune/commands/command_table.hpp"

namespace orbilune {
namespace {

using nlohmann::json;

// Strings are shown quoted and escaped again, while sequences and maps are named without their
// content. Floats keep a decimal point even when whole, so 8e1 reads as 80.0 and can't be mistaken
// for an integer.
TEST(ArgReasons, DescribeValuesLikeTheInputReader) {
  struct Case {
    const char* json_text;
    const char* described;
  } cases[] = {
      {"\"80\"", "string \"80\""},
      {"\"a\\\"b\\\\c\\n\"", "string \"a\\\"b\\\\c\\n\""},
      {"true", "boolean `true`"},
      {"null", "unit value"},
      {"65536", "integer `65536`"},
      {"-1", "integer `-1`"},
      {"80.5", "floating point `80.5`"},
      {"3.0", "floating point `3.0`"},
      {"8e1", "floating point `80.0`"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_json(json::parse(c.json_text)), c.described) << c.json_text;
}

TEST(ArgReasons, PortBoundsAndTypes) {
  EXPECT_EQ(*read_port(json::parse("0")), 0);
  EXPECT_EQ(*read_port(json::parse("65535")), 65535);
  EXPECT_EQ(*read_port(json(std::int64_t{7000})), 7000);
  // An integer outside 0 to 65535 is an invalid value, while anything that isn't an integer is an
  // invalid type, even the whole number 80.0. 2^64 no longer fits a 64-bit integer, so the parser
  // delivers a double and the reason speaks of a floating point.
  struct Case {
    const char* in;
    const char* reason;
  } bad[] = {
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"80.5", "invalid type: floating point `80.5`, expected u16"},
      {"80.0", "invalid type: floating point `80.0`, expected u16"},
      {"\"80\"", "invalid type: string \"80\", expected u16"},
      {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u16"},
      {"null", "invalid type: unit value, expected u16"},
  };
  for (const auto& c : bad) {
    auto r = read_port(json::parse(c.in));
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.reason);
  }
}

TEST(ArgReasons, OtherKinds) {
  EXPECT_EQ(read_bool(json(1)).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_bool(json("true")).error(), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_text(json(false)).error(), "invalid type: boolean `false`, expected a string");
  EXPECT_EQ(*read_step(json::parse("4294967295")), 4294967295u);
  EXPECT_EQ(read_step(json::parse("4294967296")).error(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*read_height(json::parse("412.5")), 412.5);
  // A height accepts an integer and widens it, unlike the port, which refuses a float.
  EXPECT_EQ(*read_height(json::parse("300")), 300.0);
  EXPECT_EQ(read_height(json("300")).error(), "invalid type: string \"300\", expected f64");
}

TEST(ArgLookup, MissingBytesAndOptional) {
  const ArgSpec trust{"trust", ArgKind::boolean};
  const ArgSpec tab{"tab", ArgKind::optional_text};

  auto missing = lookup_arg(Payload{json::object()}, "accept_pair", trust);
  EXPECT_EQ(missing.error, "command accept_pair missing required key trust");
  // A payload that is JSON but not an object counts as one without the key.
  auto not_object = lookup_arg(Payload{json::array()}, "accept_pair", trust);
  EXPECT_EQ(not_object.error, "command accept_pair missing required key trust");
  auto bytes = lookup_arg(Payload{RawBytes{{1, 2}}}, "accept_pair", trust);
  EXPECT_EQ(bytes.error, "command accept_pair expected a value for key trust but the IPC call used a bytes payload");
  const Payload with_extra{json{{"trust", true}, {"x", 1}}};
  auto present = lookup_arg(with_extra, "accept_pair", trust);
  ASSERT_NE(present.value, nullptr);
  EXPECT_EQ(*present.value, true);

  // For an optional argument, no key, a null and a payload that isn't an object all mean absent:
  // neither error nor value.
  for (const json& args : {json::object(), json{{"tab", nullptr}}, json("tab"), json::array()}) {
    auto r = lookup_arg(Payload{args}, "open_settings", tab);
    EXPECT_FALSE(r.error) << args;
    EXPECT_EQ(r.value, nullptr) << args;
  }
  EXPECT_EQ(invalid_args_text("trust", "accept_pair", missing.error.value()),
            "invalid args `trust` for command `accept_pair`: command accept_pair missing required key trust");
}

TEST(CommandTable, ExactNamesOnly) {
  // Adding or removing a command means changing this count too.
  EXPECT_EQ(command_specs().size(), 33u);
  for (const auto& c : command_specs()) {
    const CommandSpec* found = find_command(c.name);
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->id, c.id);
  }
  // Lookup neither folds case nor trims nor matches prefixes.
  for (const char* bad : {"Get_state", "get_state ", "getstate", "", "qui", "subscribe_video_x", "GET_STATE"})
    EXPECT_EQ(find_command(bad), nullptr) << bad;
  EXPECT_EQ(command_not_found_text("Get_state"), "Command Get_state not found");
  const CommandSpec* cm = find_command("connect_manual");
  ASSERT_EQ(cm->args.size(), 2u);
  EXPECT_EQ(cm->args[0].key, "host");
  EXPECT_EQ(cm->args[1].kind, ArgKind::port);
}

}  // namespace
}  // namespace orbilune
