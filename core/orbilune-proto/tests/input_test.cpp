/*
 * Exercises the input-event codec: CBOR encoding and decoding, JSON decoding and log text. Tables
 * pair an input with the batch or the error it must give, and CBOR inputs are assembled from hex()
 * and ctext() pieces so that a single field can be replaced by any raw encoding. The two decoders
 * follow different rules: CBOR accepts an array as a Pointer body and refuses an integer for dx,
 * while JSON does the reverse. A rule changed in one decoder therefore does not carry over to the
 * other.
 */
#include "orbilune_proto/input.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "hex.hpp"

using namespace orbilune_proto;
using proto_test::cat;
using proto_test::ctext;
using proto_test::hex;
using proto_test::to_hex;
using json = nlohmann::json;
using K = DecodeError::Kind;

namespace {

// Shared by the CBOR and JSON unknown-variant errors, so both must list the names in this order.
const char* kFive = "one of `Pointer`, `Scroll`, `Global`, `Text`, `Pinch`";

// A one-entry map holding an array of two events. 1000 is 19 03 E8 and 123456 is 1A 00 01 E2 40,
// the shortest integer forms. Floats shrink too when nothing is lost: 0.5 fits the half form F9 38
// 00, while -93.6 needs the four-byte form FA C2 BB 33 33.
const char* kExample =
    "A1 66 65 76 65 6E 74 73 82 A1 67 50 6F 69 6E 74 65 72 A5 62 69 64 00 63 61 63 74 00 61 78 19 03 E8 61 79 19 07 D0 "
    "61 74 1A 00 01 E2 40 A1 66 53 63 72 6F 6C 6C A4 61 78 19 80 00 61 79 19 80 00 62 64 78 F9 38 00 62 64 79 FA C2 BB "
    "33 33";

// The decoded twin of kExample; change both together.
InputBatch example_batch() { return {{Pointer{0, 0, 1000, 2000, 123456}, Scroll{32768, 32768, 0.5f, -93.6f}}}; }

// {"events": [events...]} with a definite array of n items.
std::vector<uint8_t> batch_of(const std::vector<uint8_t>& events, int n) {
  // Adding n to 0x80 is valid for counts up to 23. The count is not checked against events, which
  // lets a test announce more events than it supplies.
  return cat(hex("A1"), ctext("events"), std::vector<uint8_t>{static_cast<uint8_t>(0x80 + n)}, events);
}
// {"Pointer": {id, act, x, y, t}} with x given as raw CBOR.
std::vector<uint8_t> pointer_x(const std::vector<uint8_t>& x) {
  // Fields other than x are fixed at id 0, act 0, y 1 and t 2, which the expected batch has to
  // repeat.
  return cat(hex("A1"), ctext("Pointer"), hex("A5"), ctext("id"), hex("00"), ctext("act"), hex("00"), ctext("x"), x,
             ctext("y"), hex("01"), ctext("t"), hex("02"));
}

}  // namespace

TEST(ProtoInputCbor, ExamplesByteForByte) {
  // Comparing hex text rather than vectors makes a mismatch readable, and passing kExample through
  // hex() first evens out its spacing.
  EXPECT_EQ(to_hex(encode(example_batch())), to_hex(hex(kExample)));
  EXPECT_EQ(encode(example_batch()).size(), 78u);
  EXPECT_EQ(to_hex(encode(InputBatch{})), "A1 66 65 76 65 6E 74 73 80");
  EXPECT_EQ(to_hex(encode(InputBatch{{Global{"BACK"}}})),
            to_hex(batch_of(hex("A1 66 47 6C 6F 62 61 6C A1 66 61 63 74 69 6F 6E 64 42 41 43 4B"), 1)));

  auto r = visit_input_batch(hex(kExample));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, example_batch());
  auto empty = visit_input_batch(hex("A1 66 65 76 65 6E 74 73 80"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->events.empty());
}

TEST(ProtoInputCbor, EveryVariantRoundTrips) {
  // Picks values at the edges: the largest u16 and u32, an empty string and infinity. The long
  // text is 20,003 bytes, as the accented letter takes two, so its length needs the two-byte form.
  const InputBatch all{{
      Pointer{0, 2, 65535, 0, 4'294'967'295u},
      Scroll{1, 2, -0.0f, std::numeric_limits<float>::infinity()},
      Global{""},
      Text{"insert", std::string(20'000, 'x') + "\xC3\xA9\t"},
      Pinch{1, 10, 20, 30, 40, 50},
  }};
  auto r = decode_input_batch(encode(all));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, all);
}

TEST(ProtoInputCbor, AcceptedShapes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    InputBatch want;
  };
  // An array body gives the fields in declared order: 85 00 01 18 64 18 C8 05 is id 0, act 1, x
  // 100, y 200, t 5. The chunked string 7F ... FF joins "a", "" and "bc" into "abc". Unknown keys
  // are skipped along with their values. In the bare-name row the name and its body are two
  // neighbouring array items that together form one event. D9 D9 F7 is the self-described CBOR
  // tag, which is passed over.
  const std::vector<Case> cases = {
      {"array body", batch_of(cat(hex("A1"), ctext("Pointer"), hex("85 00 01 18 64 18 C8 05")), 1),
       {{Pointer{0, 1, 100, 200, 5}}}},
      {"fields in any order, unknown key", batch_of(cat(hex("A1"), ctext("Text"), hex("A3"), ctext("value"), ctext("hi"),
                                                        ctext("op"), ctext("insert"), ctext("zz"), hex("82 01 02")), 1),
       {{Text{"insert", "hi"}}}},
      {"chunked value", batch_of(cat(hex("A1"), ctext("Text"), hex("A2"), ctext("op"), ctext("insert"), ctext("value"),
                                     hex("7F 61 61 60 62 62 63 FF")), 1),
       {{Text{"insert", "abc"}}}},
      {"indefinite map and array", cat(hex("BF"), ctext("other"), hex("F6"), ctext("events"), hex("9F"), cat(hex("A1"), ctext("Global"), hex("A1"), ctext("action"), ctext("HOME")), hex("FF FF")),
       {{Global{"HOME"}}}},
      {"bare name then body", cat(hex("A1"), ctext("events"), hex("9F"), ctext("Global"), hex("A1"), ctext("action"),
                                  ctext("LOCK"), hex("FF")),
       {{Global{"LOCK"}}}},
      {"bounds", batch_of(pointer_x(hex("19 FF FF")), 1), {{Pointer{0, 0, 65535, 1, 2}}}},
      {"tagged batch", cat(hex("D9 D9 F7"), encode(InputBatch{})), {}},
  };
  for (const auto& c : cases) {
    auto r = visit_input_batch(c.in);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.what << ": " << fmt_input_batch(*r);
  }
}

TEST(ProtoInputCbor, Errors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    K kind;
    std::string message;
  };
  // Builds a complete Pointer event from raw hex for each field, so a row can spoil one field and
  // leave the others valid.
  auto pointer = [](const char* id, const char* act, const char* x, const char* y, const char* t) {
    return cat(hex("A1"), ctext("Pointer"), hex("A5"), ctext("id"), hex(id), ctext("act"), hex(act), ctext("x"), hex(x),
               ctext("y"), hex(y), ctext("t"), hex(t));
  };
  const auto ok = pointer("00", "00", "01", "01", "01");
  // The map header drops to A4 to match the four fields, so the item is well formed and only t is
  // absent.
  const auto no_t = cat(hex("A1"), ctext("Pointer"), hex("A4"), ctext("id"), hex("00"), ctext("act"), hex("00"), ctext("x"),
                        hex("01"), ctext("y"), hex("01"));
  // Integers are range-checked against the field: 1A 00 01 00 00 is 65536, one past u16. Types are
  // not converted, so 3.0 (F9 42 00) is refused for x even though it is whole. 20 is -1. The
  // truncated row announces two events and holds one; the huge count announces 2^32 and also has
  // to end as Eof after the one event present.
  const std::vector<Case> cases = {
      {"batch as array", cat(hex("81 80")), K::Semantic, "invalid type: sequence, expected map"},
      {"batch as text", ctext("events"), K::Semantic, "invalid type: string, expected map"},
      {"events not array", cat(hex("A1"), ctext("events"), hex("A0")), K::Semantic, "invalid type: map, expected array"},
      {"missing events", cat(hex("A1"), ctext("evts"), hex("80")), K::Semantic, "missing field `events`"},
      {"duplicate events", cat(hex("A2"), ctext("events"), hex("80"), ctext("events"), hex("80")), K::Semantic,
       "duplicate field `events`"},
      {"x 65536", batch_of(pointer("00", "00", "1A 00 01 00 00", "01", "01"), 1), K::Semantic,
       "invalid value: integer `65536`, expected u16"},
      {"act 256", batch_of(pointer("00", "19 01 00", "01", "01", "01"), 1), K::Semantic,
       "invalid value: integer `256`, expected u8"},
      {"t 2^32", batch_of(pointer("00", "00", "01", "01", "1B 00 00 00 01 00 00 00 00"), 1), K::Semantic,
       "invalid value: integer `4294967296`, expected u32"},
      {"negative x", batch_of(pointer("00", "00", "20", "01", "01"), 1), K::Semantic, "unexpected negative integer"},
      {"x 3.0", batch_of(pointer("00", "00", "F9 42 00", "01", "01"), 1), K::Semantic,
       "invalid type: floating point `3.0`, expected integer"},
      {"dx integer", batch_of(cat(hex("A1"), ctext("Scroll"), hex("84 01 01 03 F9 00 00")), 1), K::Semantic,
       "invalid type: integer `3`, expected float"},
      {"action not text", batch_of(cat(hex("A1"), ctext("Global"), hex("81 05")), 1), K::Semantic,
       "invalid type: integer `5`, expected string"},
      {"short array body", batch_of(cat(hex("A1"), ctext("Pointer"), hex("84 00 01 18 64 18 C8")), 1), K::Semantic,
       "invalid length 4, expected struct variant InputEvent::Pointer with 5 elements"},
      {"short Global array", batch_of(cat(hex("A1"), ctext("Global"), hex("80")), 1), K::Semantic,
       "invalid length 0, expected struct variant InputEvent::Global with 1 element"},
      {"short Text array", batch_of(cat(hex("A1"), ctext("Text"), hex("81"), ctext("enter")), 1), K::Semantic,
       "invalid length 1, expected struct variant InputEvent::Text with 2 elements"},
      {"short Scroll array", batch_of(cat(hex("A1"), ctext("Scroll"), hex("80")), 1), K::Semantic,
       "invalid length 0, expected struct variant InputEvent::Scroll with 4 elements"},
      {"short Pinch array", batch_of(cat(hex("A1"), ctext("Pinch"), hex("80")), 1), K::Semantic,
       "invalid length 0, expected struct variant InputEvent::Pinch with 6 elements"},
      {"unknown variant", batch_of(cat(hex("A1"), ctext("Tap"), hex("A0")), 1), K::Semantic,
       std::string("unknown variant `Tap`, expected ") + kFive},
      {"event map of two", batch_of(cat(hex("A2"), ctext("Global"), hex("A0"), ctext("Text"), hex("A0")), 1), K::Semantic,
       "invalid type: map, expected enum"},
      {"event integer", batch_of(hex("05"), 1), K::Semantic, "invalid type: integer `5`, expected enum"},
      {"body not map", batch_of(cat(hex("A1"), ctext("Global"), ctext("BACK")), 1), K::Semantic,
       "invalid type: string \"BACK\", expected struct variant InputEvent::Global"},
      {"third event lacks t", batch_of(cat(ok, ok, no_t), 3), K::Semantic, "missing field `t`"},
      {"bad utf8 value", batch_of(cat(hex("A1"), ctext("Global"), hex("A1"), ctext("action"), hex("61 FE")), 1), K::Syntax, ""},
      {"truncated", batch_of(ok, 2), K::Eof, ""},
      {"huge count", cat(hex("A1"), ctext("events"), hex("9B 00 00 00 01 00 00 00 00"), ok), K::Eof, ""},
  };
  for (const auto& c : cases) {
    auto r = visit_input_batch(c.in);
    ASSERT_FALSE(r.has_value()) << c.what << " decoded as " << fmt_input_batch(*r);
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().to_string();
    // The message is compared for semantic errors only; the Syntax and Eof rows leave it empty and
    // check the kind alone.
    if (c.kind == K::Semantic) {
      EXPECT_EQ(r.error().message, c.message) << c.what;
    }
  }
}

TEST(ProtoInputCbor, NestingLimitInsideUnknownKey) {
  // Batch map, events array, event union and body take four levels.
  auto nested = [](int depth) {
    // Each 0x81 opens a one-element array, and F6 (null) closes the chain. The junk key stands
    // before action, so the decoder has to get through it even though its value is discarded.
    std::vector<uint8_t> v(depth, 0x81);
    v.push_back(0xF6);
    return batch_of(cat(hex("A1"), ctext("Global"), hex("A2"), ctext("junk"), v, ctext("action"), ctext("X")), 1);
  };
  // 252 arrays below those four levels make 256 and pass; one more makes 257 and fails. Skipped
  // values count towards the limit like any others.
  EXPECT_TRUE(visit_input_batch(nested(252)).has_value());
  auto r = visit_input_batch(nested(253));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::RecursionLimit);
}

TEST(ProtoInputJson, AcceptedForms) {
  struct Case {
    const char* in;
    InputBatch want;
  };
  // A batch may also be a one-element array, so [[]] equals {"events": []}. Numbers for dx and dy
  // are narrowed to float: 1e39 is beyond its range and becomes infinity, and 16777217, which is
  // 2^24 + 1, rounds to 16777216. Out-of-range floats are accepted here, unlike out-of-range
  // integers.
  const std::vector<Case> cases = {
      {R"({"events": []})", {}},
      {R"([[]])", {}},
      {R"({"other": 1, "events": [{"Global": {"action": "BACK"}}]})", {{Global{"BACK"}}}},
      {R"([[{"Global": {"action": ""}}]])", {{Global{""}}}},
      {R"({"events": [{"Pointer": {"id": 0, "act": 2, "x": 65535, "y": 0, "t": 4294967295}}]})",
       {{Pointer{0, 2, 65535, 0, 4'294'967'295u}}}},
      {R"({"events": [{"Scroll": {"x": 32768, "y": 32768, "dx": 3, "dy": -93.6}}]})", {{Scroll{32768, 32768, 3.0f, -93.6f}}}},
      {R"({"events": [{"Scroll": {"x": 1, "y": 1, "dx": 1e39, "dy": -1e300}}]})",
       {{Scroll{1, 1, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}}}},
      {R"({"events": [{"Scroll": {"x": 1, "y": 1, "dx": 16777217, "dy": -9007199254740993}}]})",
       {{Scroll{1, 1, 16777216.0f, -9007199254740992.0f}}}},
      {R"({"events": [{"Text": {"value": "hi", "op": "insert", "extra": [1]}}]})", {{Text{"insert", "hi"}}}},
      {R"({"events": [{"Pinch": {"act": 0, "x0": 1, "y0": 2, "x1": 3, "y1": 4, "t": 5}}]})", {{Pinch{0, 1, 2, 3, 4, 5}}}},
  };
  for (const auto& c : cases) {
    auto r = input_batch_from_json(json::parse(c.in));
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  const std::string big(50'000, 'w');
  // The brace depth matters: nlohmann turns a list of string-keyed pairs into an object, and the
  // extra pair of braces around that object makes events an array of one.
  auto r = input_batch_from_json(json{{"events", {{{"Text", {{"op", "insert"}, {"value", big}}}}}}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(std::get<Text>(r->events.at(0)).value, big);
}

TEST(ProtoInputJson, Errors) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Splices x in as raw JSON text, so a row can put any type there, not just a number.
  auto ptr = [](const char* x) {
    return std::string(R"({"events": [{"Pointer": {"id": 0, "act": 0, "x": )") + x + R"(, "y": 0, "t": 0}}]})";
  };
  // Content is checked before surplus length: [[3], []] reports the 3, while [[], []] reports the
  // length. Variant names are case-sensitive, and a known name without a body gets a different
  // error from an unknown one. 1e2 parses as floating point and is refused although it is whole.
  // 2^64 does not fit a 64-bit integer, so the parser stores a double, and the message shows its
  // rounded value. An empty Pinch names act, the first field missing.
  std::vector<Case> cases = {
      {"5", "invalid type: integer `5`, expected struct InputBatch"},
      {R"("x")", "invalid type: string \"x\", expected struct InputBatch"},
      {"null", "invalid type: unit value, expected struct InputBatch"},
      {"true", "invalid type: boolean `true`, expected struct InputBatch"},
      {"2.5", "invalid type: floating point `2.5`, expected struct InputBatch"},
      {"{}", "missing field `events`"},
      {"[]", "invalid length 0, expected struct InputBatch with 1 element"},
      {"[[], []]", "invalid length 2, expected fewer elements in array"},
      {"[[3], []]", "invalid type: integer `3`, expected string or map"},
      {R"({"events": {}})", "invalid type: map, expected a sequence"},
      {R"({"events": "x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"events": ["Pointer"]})", "invalid type: unit variant, expected struct variant"},
      {R"({"events": ["pointer"]})", std::string("unknown variant `pointer`, expected ") + kFive},
      {R"({"events": [{"pointer": {}}]})", std::string("unknown variant `pointer`, expected ") + kFive},
      {R"({"events": [{}]})", "invalid value: map, expected map with a single key"},
      {R"({"events": [{"Global": {"action": "A"}, "Text": {}}]})", "invalid value: map, expected map with a single key"},
      {R"({"events": [3]})", "invalid type: integer `3`, expected string or map"},
      {R"({"events": [null]})", "invalid type: unit value, expected string or map"},
      {R"({"events": [{"Pointer": [0, 1, 100, 200, 5]}]})", "invalid type: sequence, expected struct variant"},
      {R"({"events": [{"Global": "BACK"}]})", "invalid type: string \"BACK\", expected struct variant"},
      {ptr("65536"), "invalid value: integer `65536`, expected u16"},
      {ptr("-1"), "invalid value: integer `-1`, expected u16"},
      {ptr("3.0"), "invalid type: floating point `3.0`, expected u16"},
      {ptr("1e2"), "invalid type: floating point `100.0`, expected u16"},
      {ptr("18446744073709551616"), "invalid type: floating point `18446744073709552000.0`, expected u16"},
      {ptr(R"("3")"), "invalid type: string \"3\", expected u16"},
      {ptr("true"), "invalid type: boolean `true`, expected u16"},
      {ptr("null"), "invalid type: unit value, expected u16"},
      {ptr("[]"), "invalid type: sequence, expected u16"},
      {ptr("{}"), "invalid type: map, expected u16"},
      {R"({"events": [{"Pointer": {"id": 0, "act": 256, "x": 0, "y": 0, "t": 0}}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"events": [{"Pointer": {"id": 0, "act": 0, "x": 0, "y": 0, "t": 4294967296}}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"events": [{"Scroll": {"x": 1, "y": 1, "dx": "1", "dy": 0}}]})", "invalid type: string \"1\", expected f32"},
      {R"({"events": [{"Global": {"action": 5}}]})", "invalid type: integer `5`, expected a string"},
      {R"({"events": [{"Text": {"op": "insert"}}]})", "missing field `value`"},
      {R"({"events": [{"Global": {"action": "A"}}, {"Global": {"action": "B"}},
                      {"Pointer": {"id": 0, "act": 0, "x": 0, "y": 0}}]})",
       "missing field `t`"},
      {R"({"events": [{"Pinch": {}}]})", "missing field `act`"},
  };
  for (const auto& c : cases) {
    auto r = input_batch_from_json(json::parse(c.in));
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

TEST(ProtoInputJson, FieldsReadInTheObjectsOrder) {
  // With ordered keys the first faulty field as presented is named.
  auto o = nlohmann::ordered_json::parse(R"({"events": [{"Pointer": {"y": "a", "x": "b", "id": 0, "act": 0, "t": 0}}]})");
  // Plain nlohmann::json sorts its keys, so x would be read before y and the error would quote
  // "b". The ordered type keeps y first.
  auto r = input_batch_from_json(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid type: string \"a\", expected u16");
  // A faulty field wins over a missing one.
  auto m = input_batch_from_json(json::parse(R"({"events": [{"Pointer": {"x": -5}}]})"));
  // The object also lacks id, act, y and t, so missing fields can be reported only after the
  // present ones have been read.
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), "invalid value: integer `-5`, expected u16");
  // A single event can be decoded without a batch around it, using the same one-key form.
  auto ev = input_event_from_json(json::parse(R"({"Global": {"action": "HOME"}})"));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(*ev, InputEvent(Global{"HOME"}));
}

// Pins the exact log text. Whole floats keep a ".0", and small ones are written out in full, so
// 1e-7 prints as 0.0000001. Floats use short digits: -93.6f prints as -93.6, not as the longer
// value of the nearest double. Quotes, backslashes and newlines inside strings are escaped, which
// keeps an event on one line.
TEST(ProtoInputLog, Forms) {
  EXPECT_EQ(fmt_input_batch(InputBatch{{Pointer{0, 2, 100, 200, 5}}}),
            "InputBatch { events: [Pointer { id: 0, act: 2, x: 100, y: 200, t: 5 }] }");
  EXPECT_EQ(fmt_input_batch(InputBatch{}), "InputBatch { events: [] }");
  EXPECT_EQ(fmt_input_event(Scroll{1, 2, 3.0f, -93.6f}), "Scroll { x: 1, y: 2, dx: 3.0, dy: -93.6 }");
  EXPECT_EQ(fmt_input_event(Scroll{1, 2, 0.1f, 1e-7f}), "Scroll { x: 1, y: 2, dx: 0.1, dy: 0.0000001 }");
  EXPECT_EQ(fmt_input_event(Global{"BACK"}), "Global { action: \"BACK\" }");
  EXPECT_EQ(fmt_input_event(Text{"insert", "say \"hi\"\\\n"}), "Text { op: \"insert\", value: \"say \\\"hi\\\"\\\\\\n\" }");
  EXPECT_EQ(fmt_input_event(Pinch{1, 2, 3, 4, 5, 6}), "Pinch { act: 1, x0: 2, y0: 3, x1: 4, y1: 5, t: 6 }");
  EXPECT_EQ(to_log_string(InputBatch{{Global{"A"}, Global{"B"}}}),
            "InputBatch { events: [Global { action: \"A\" }, Global { action: \"B\" }] }");
  // name() is compared as C text, by content and not by pointer.
  EXPECT_STREQ(InputEvent(Pinch{}).name(), "Pinch");
}
