/*
 * Checks control messages from struct to wire bytes and back, together with the wording of decode
 * errors and log lines. The small helpers assemble CBOR by hand from hex and encoded texts, which
 * gives shapes that encode() does not write, such as array bodies, tags and chunked strings.
 * Tables of cases then go through decode_control_msg, and the result is compared with a whole
 * ControlMsg or with the kind and text of a DecodeError. The later tests cover limits: nesting
 * depth, claimed counts and the rounding of doubles to float.
 */
#include "orbilune_proto/control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hex.hpp"

using namespace orbilune_proto;
using proto_test::cat;
using proto_test::ctext;
using proto_test::hex;
using proto_test::to_hex;
using K = DecodeError::Kind;

namespace {

// The names stand in the order of the ControlMsg alternatives, the same order as the list in
// EveryVariantRoundTrips. one_of prints the name table as it is, so a new or moved variant changes
// this text too.
const char* kAllNames =
    "one of `Hello`, `Confirm`, `DeviceInfo`, `Stats`, `Settings`, `RequestIdr`, `SecureWindow`, `ControlState`, "
    "`Error`, `Stop`, `Ping`, `Pong`, `Forget`, `ConsentPending`, `AudioConfig`";

// {name: body}
std::vector<uint8_t> variant(std::string_view name, const std::vector<uint8_t>& body) {
  // A1 opens a map of one entry, the only map size that read_union accepts. The body is not
  // checked: an empty one gives a message that ends right after the name.
  return cat(hex("A1"), ctext(name), body);
}
// {"Ping": {key: value}}
std::vector<uint8_t> ping_with(const std::vector<uint8_t>& entries, int count) {
  // The count is added to the head byte A0, so it must stay at 23 or below; 24 would give B8,
  // which announces a separate length byte. It is not derived from entries, so the caller must
  // count the key and value pairs.
  return variant("Ping", cat(std::vector<uint8_t>{static_cast<uint8_t>(0xA0 + count)}, entries));
}

ControlMsg decode_ok(const std::vector<uint8_t>& b) {
  auto r = decode_control_msg(b);
  // EXPECT and not ASSERT, since ASSERT macros return without a value and cannot be used in a
  // function that returns one. A failed decode is recorded here, and the caller goes on with a
  // default message.
  EXPECT_TRUE(r.has_value()) << to_hex(b) << " -> " << (r ? "" : r.error().to_string());
  return r ? *r : ControlMsg{};
}

// The two forms differ in port alone, so a difference between their encodings comes from that
// field.
Hello sample_hello(bool with_port) {
  Hello h{1, "0.1.0", "mac", "Mac14,2", "Desk", {"opus", "aac"}, std::nullopt};
  if (with_port) h.port = 50'123;
  return h;
}

}  // namespace

TEST(ProtoControlEncode, ExamplesByteForByte) {
  struct Case {
    ControlMsg msg;
    const char* hex;
  };
  // Struct variants become a map of one entry and unit variants a bare text. Ping{1000} is A1, 64
  // and the name, A1 for a body of one field, 61 74 for its key, then 19 03 E8, which is 1000. An
  // absent detail in Error is still written, as F6, so its body keeps two entries.
  const std::vector<Case> cases = {
      {Ping{1000}, "A1 64 50 69 6E 67 A1 61 74 19 03 E8"},
      {RequestIdr{}, "6A 52 65 71 75 65 73 74 49 64 72"},
      {Confirm{true}, "A1 67 43 6F 6E 66 69 72 6D A1 68 61 63 63 65 70 74 65 64 F5"},
      {Stop{"user"}, "A1 64 53 74 6F 70 A1 66 72 65 61 73 6F 6E 64 75 73 65 72"},
      {Error{"E-VERSION", std::nullopt},
       "A1 65 45 72 72 6F 72 A2 64 63 6F 64 65 69 45 2D 56 45 52 53 49 4F 4E 66 64 65 74 61 69 6C F6"},
      {AudioConfig{"opus", 48'000, 2},
       "A1 6B 41 75 64 69 6F 43 6F 6E 66 69 67 A3 65 63 6F 64 65 63 64 6F 70 75 73 6B 73 61 6D 70 6C 65 5F 72 61 74 "
       "65 19 BB 80 68 63 68 61 6E 6E 65 6C 73 02"},
      {Forget{}, "66 46 6F 72 67 65 74"},
      {ConsentPending{}, "6E 43 6F 6E 73 65 6E 74 50 65 6E 64 69 6E 67"},
      {Ping{1'765'000'000'000ULL}, "A1 64 50 69 6E 67 A1 61 74 1B 00 00 01 9A F2 32 B2 00"},
      {Pong{0}, "A1 64 50 6F 6E 67 A1 61 74 00"},
  };
  for (const auto& c : cases) {
    // The expected text also passes through hex and to_hex, so both sides have the same spacing.
    EXPECT_EQ(to_hex(encode(c.msg)), to_hex(hex(c.hex))) << to_log_string(c.msg);
    EXPECT_EQ(decode_ok(hex(c.hex)), c.msg);
  }
  // One byte for the outer map, five for the name, one for the body, two for the key and nine for
  // a 64-bit integer make 18.
  EXPECT_EQ(encode(Ping{1'765'000'000'000ULL}).size(), 18u);
}

TEST(ProtoControlEncode, OptionalFieldsAndFloats) {
  // Hello: port left out (6 entries) or present (7 entries).
  auto without = encode(sample_hello(false));
  auto with = encode(sample_hello(true));
  // Byte 0 is the outer map head and bytes 1 to 6 are the head and letters of Hello, so the body's
  // map head is at 7. Its low bits are the entry count.
  EXPECT_EQ(without[7], 0xA6);
  EXPECT_EQ(with[7], 0xA7);
  EXPECT_EQ(decode_ok(without), ControlMsg(sample_hello(false)));
  EXPECT_EQ(decode_ok(with), ControlMsg(sample_hello(true)));

  // DeviceInfo: corner radius written as null, 7 entries kept; density 2.75 as a half.
  DeviceInfo d{1080, 2400, 2.75f, 0, std::nullopt, "Pixel 8", "Google"};
  auto b = encode(d);
  // DeviceInfo has ten letters, which moves the body's head to 1 + 1 + 10 = 12.
  EXPECT_EQ(b[12], 0xA7);
  const auto s = to_hex(b);
  // Key and value are searched as one string, so the check holds wherever the field stands in the
  // map.
  EXPECT_NE(s.find(to_hex(cat(ctext("density"), hex("F9 41 80")))), std::string::npos) << s;
  EXPECT_NE(s.find(to_hex(cat(ctext("corner_radius_px"), hex("F6")))), std::string::npos) << s;
  EXPECT_EQ(decode_ok(b), ControlMsg(d));
  // Repeats the round trip with the optional set, since the decoder takes another branch for null.
  d.corner_radius_px = 120;
  EXPECT_EQ(decode_ok(encode(d)), ControlMsg(d));

  Error e{"E-NET-LOST", "peer gone"};
  EXPECT_EQ(decode_ok(encode(e)), ControlMsg(e));
}

TEST(ProtoControlEncode, EveryVariantRoundTrips) {
  // One message for each alternative, in the order of the variant, with some values at the edge of
  // their type, such as 255 and UINT64_MAX.
  const std::vector<ControlMsg> all = {
      sample_hello(true),
      Confirm{false},
      DeviceInfo{1, 2, 0.1f, 3, 4, "m", "x"},
      Stats{10, 60, 8000, 255},
      Settings{"1080p", 60, true, false, true, false},
      RequestIdr{},
      SecureWindow{true},
      ControlState{"accessibility", true},
      Error{"E-A11Y-OFF", std::nullopt},
      Stop{"quit"},
      Ping{UINT64_MAX},
      Pong{1ULL << 32},
      Forget{},
      ConsentPending{},
      AudioConfig{"aac", 44'100, 1},
  };
  // Must grow with the variant: an alternative left out at the end of the list would not be
  // noticed by the index check below.
  ASSERT_EQ(all.size(), 15u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // read_alternative picks the type by the index of the name in the name table. If the two
    // orders drift apart, a message is decoded into the wrong struct.
    EXPECT_EQ(all[i].index(), i);
    EXPECT_EQ(decode_ok(encode(all[i])), all[i]) << to_log_string(all[i]);
  }
}

// These inputs differ from what encode() writes but mean the same. A struct body may be a map or
// an array, of definite or indefinite length, names may be byte strings, and tags in front of an
// item are passed over. For Stop as 83 "a" 01 A0, read_struct_body reads field 0 from "a" and then
// skips elements 1 and 2 whole. Hello may be an array of six because only its last field, port,
// can be absent there.
TEST(ProtoControlDecode, AcceptedShapes) {
  struct Case {
    const char* what;
    // The input may hold more than the decoder reads. The bytes FF 1C 00 after a complete Ping are
    // left alone, and so is the value behind a unit variant's name. Forget with an empty body
    // passes only because nothing tries to read that value; skipping it would fail at the end of
    // input.
    std::vector<uint8_t> in;
    ControlMsg want;
  };
  const auto ping1 = encode(Ping{1});
  std::vector<uint8_t> deep_ok = ping_with(cat(ctext("t"), hex("01"), ctext("x")), 2);
  // Unit variant value never read, even when it is truncated.
  const std::vector<Case> cases = {
      {"unit variant map value ignored", variant("RequestIdr", hex("05")), RequestIdr{}},
      {"unit variant map value not read", variant("Forget", {}), Forget{}},
      {"extra key skipped", ping_with(cat(ctext("x"), hex("83 01 02 03"), ctext("t"), hex("01")), 2), Ping{1}},
      {"extra key with nested map and tags",
       ping_with(cat(ctext("x"), hex("A2 61 61 C0 F9 3C 00 61 62 BF 61 63 F6 FF"), ctext("t"), hex("01")), 2), Ping{1}},
      {"struct body as array", variant("Stop", cat(hex("81"), ctext("a"))), Stop{"a"}},
      {"array body extra elements skipped", variant("Stop", cat(hex("83"), ctext("a"), hex("01 A0"))), Stop{"a"}},
      {"indefinite array body", variant("Stop", cat(hex("9F"), ctext("a"), hex("02 FF"))), Stop{"a"}},
      {"indefinite map body", variant("Ping", cat(hex("BF"), ctext("t"), hex("07 FF"))), Ping{7}},
      {"bare name then body", cat(ctext("Ping"), hex("A1"), ctext("t"), hex("02")), Ping{2}},
      {"byte-string names", cat(hex("A1 44 50 69 6E 67 A1 41 74 03")), Ping{3}},
      {"tags skipped everywhere", cat(hex("C6 A1"), ctext("Stop"), hex("D8 20 A1 C1"), ctext("reason"), hex("C0"), ctext("z")),
       Stop{"z"}},
      {"indefinite text value", variant("Stop", cat(hex("A1"), ctext("reason"), hex("7F 62 61 62 60 61 63 FF"))), Stop{"abc"}},
      {"trailing bytes ignored", cat(ping1, hex("FF 1C 00")), Ping{1}},
      {"half float density",
       variant("DeviceInfo", cat(hex("87 01 02 F9 41 80 03 F6"), ctext("m"), ctext("g"))),
       DeviceInfo{1, 2, 2.75f, 3, std::nullopt, "m", "g"}},
      {"undefined optional", variant("Error", cat(hex("A2"), ctext("code"), ctext("E"), ctext("detail"), hex("F7"))),
       Error{"E", std::nullopt}},
      {"optional missing from map", variant("Error", cat(hex("A1"), ctext("code"), ctext("E"))), Error{"E", std::nullopt}},
      {"Hello array of six", variant("Hello", cat(hex("86 01"), ctext("a"), ctext("android"), ctext("m"), ctext("n"), hex("80"))),
       Hello{1, "a", "android", "m", "n", {}, std::nullopt}},
      {"Hello array of seven with null", variant("Hello", cat(hex("87 01"), ctext("a"), ctext("o"), ctext("m"), ctext("n"),
                                                              hex("9F"), ctext("aac"), hex("FF F6"))),
       Hello{1, "a", "o", "m", "n", {"aac"}, std::nullopt}},
      {"battery 255", encode(Stats{1, 2, 3, 255}), Stats{1, 2, 3, 255}},
      {"bignum fits u32", variant("Stats", cat(hex("84 C2 43 00 00 05 01 02 03"))), Stats{5, 1, 2, 3}},
      {"bignum u64 max", variant("Ping", cat(hex("81 C2 48 FF FF FF FF FF FF FF FF"))), Ping{UINT64_MAX}},
      {"bignum with leading zeros beyond 16 bytes",
       variant("Ping", cat(hex("81 C2 54 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 09"))), Ping{9}},
      {"chunked bignum", variant("Ping", cat(hex("81 C2 5F 41 01 41 00 FF"))), Ping{256}},
      {"text field with 5000 chars", variant("Stop", cat(hex("A1"), ctext("reason"), hex("79 13 88"), std::vector<uint8_t>(5000, 'q'))),
       Stop{std::string(5000, 'q')}},
  };
  (void)deep_ok;
  // Integers may also arrive as bignums, tag C2 before a byte string. The chunks 01 and 00 join to
  // 0x0100 and give 256. Leading zeros do not count towards the size, so a bignum of 20 bytes that
  // ends in 09 reads as 9. The limit on text length binds names and keys, not values, which is why
  // a reason of 5000 letters is accepted.
  for (const auto& c : cases) {
    auto r = decode_control_msg(c.in);
    // Stops the test on failure, because the next check dereferences r. The streamed r.error() is
    // evaluated only when the assertion fails.
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.what << ": " << to_log_string(*r);
  }
}

// Each case has one expected outcome, so the order in which the decoder finds problems matters
// too. Errors surface in reading order: a bad value under an unknown key is reported by skip_item
// before the missing field t is noticed, as that check runs after the last entry.
TEST(ProtoControlDecode, Errors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    K kind;
    // Compared for semantic errors only; the Eof and syntax cases leave it empty.
    std::string message;
  };
  // A bare "Hello" is a valid name, so the failure is Eof when the body's head is read. Maps with
  // zero or two entries, or of indefinite length, are refused at their head before a name is read.
  // Stop as 80 ends at i = 0, below the one element it needs, hence "invalid length 0". A repeated
  // key finds its bit already in the seen mask, even if both values are equal. A key of 0x1001 =
  // 4097 bytes is over the scratch size and is reported as a string of the wrong kind.
  const std::vector<Case> cases = {
      {"bare struct name", ctext("Hello"), K::Eof, ""},
      {"empty input", {}, K::Eof, ""},
      {"truncated", hex("A1 64 50 69 6E 67 A1 61 74 19 03"), K::Eof, ""},
      {"text longer than input", variant("Stop", cat(hex("A1"), ctext("reason"), hex("7B 00 00 00 10 00 00 00 00 61"))), K::Eof, ""},
      {"two-entry map", cat(hex("A2"), ctext("Ping"), hex("A0"), ctext("Pong"), hex("A0")), K::Semantic,
       "invalid type: map, expected enum"},
      {"empty map", hex("A0"), K::Semantic, "invalid type: map, expected enum"},
      {"indefinite map", cat(hex("BF"), ctext("Forget"), hex("00 FF")), K::Semantic, "invalid type: map, expected enum"},
      {"integer", hex("05"), K::Semantic, "invalid type: integer `5`, expected enum"},
      {"negative", hex("38 63"), K::Semantic, "invalid type: integer `-100`, expected enum"},
      {"array", hex("81 01"), K::Semantic, "invalid type: sequence, expected enum"},
      {"float", hex("F9 42 00"), K::Semantic, "invalid type: floating point `3.0`, expected enum"},
      {"big float", hex("FA 47 C3 50 00"), K::Semantic, "invalid type: floating point `100000.0`, expected enum"},
      {"indefinite text", hex("7F 64 50 69 6E 67 FF"), K::Semantic, "invalid type: string, expected enum"},
      {"bytes", hex("41 00"), K::Semantic, "invalid type: bytes, expected enum"},
      {"null", hex("F6"), K::Semantic, "invalid type: null, expected enum"},
      {"wrong case", variant("ping", hex("A1 61 74 01")), K::Semantic, std::string("unknown variant `ping`, expected ") + kAllNames},
      {"bytes name with bad utf8", hex("A1 42 C3 28 A0"), K::Semantic,
       std::string("unknown variant `\xEF\xBF\xBD(`, expected ") + kAllNames},
      {"key not a string", variant("Ping", hex("A1 01 02")), K::Semantic, "invalid type: integer `1`, expected str or bytes"},
      {"variant key not a string", hex("A1 01 A0"), K::Semantic, "invalid type: integer `1`, expected str or bytes"},
      {"duplicate field", ping_with(cat(ctext("t"), hex("01"), ctext("t"), hex("01")), 2), K::Semantic, "duplicate field `t`"},
      {"missing field", ping_with({}, 0), K::Semantic, "missing field `t`"},
      {"missing caps", variant("Hello", cat(hex("A5"), ctext("proto"), hex("01"), ctext("app"), ctext("a"), ctext("os"),
                                            ctext("o"), ctext("model"), ctext("m"), ctext("name"), ctext("n"))),
       K::Semantic, "missing field `caps`"},
      {"empty array for Stop", variant("Stop", hex("80")), K::Semantic,
       "invalid length 0, expected struct variant ControlMsg::Stop with 1 element"},
      {"DeviceInfo array of four", variant("DeviceInfo", hex("84 01 02 F9 41 80 03")), K::Semantic,
       "invalid length 4, expected struct variant ControlMsg::DeviceInfo with 7 elements"},
      {"Hello array of five", variant("Hello", cat(hex("85 01"), ctext("a"), ctext("o"), ctext("m"), ctext("n"))), K::Semantic,
       "invalid length 5, expected struct variant ControlMsg::Hello with 7 elements"},
      {"indefinite array ends early", variant("Pong", hex("9F FF")), K::Semantic,
       "invalid length 0, expected struct variant ControlMsg::Pong with 1 element"},
      {"u32 overflow", variant("Stats", hex("84 1B 00 00 00 01 00 00 00 00 01 02 03")), K::Semantic,
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", variant("Stats", hex("84 20 01 02 03")), K::Semantic, "unexpected negative integer"},
      {"u16 overflow", variant("Hello", cat(hex("87 01"), ctext("a"), ctext("o"), ctext("m"), ctext("n"), hex("80 1A 00 01 00 00"))),
       K::Semantic, "invalid value: integer `65536`, expected u16"},
      {"bignum over u32", variant("Stats", hex("84 C2 45 01 00 00 00 00 01 02 03")), K::Semantic,
       "invalid value: integer `4294967296`, expected u32"},
      {"bignum over u64", variant("Ping", hex("81 C2 49 01 00 00 00 00 00 00 00 00")), K::Semantic, "integer too large"},
      {"bignum of 17 bytes", variant("Ping", hex("81 C2 51 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")), K::Semantic,
       "bigint too large"},
      {"negative bignum", variant("Ping", hex("81 C3 41 00")), K::Semantic, "unexpected negative integer"},
      {"bignum over a text", variant("Ping", cat(hex("81 C2"), ctext("1"))), K::Semantic, "invalid type: string, expected bytes"},
      {"float for integer", variant("Ping", hex("81 F9 42 00")), K::Semantic, "invalid type: floating point `3.0`, expected integer"},
      {"text for integer", variant("Ping", cat(hex("81"), ctext("3"))), K::Semantic, "invalid type: string, expected integer"},
      {"integer for float", variant("DeviceInfo", cat(hex("87 01 02 02 03 F6"), ctext("m"), ctext("g"))), K::Semantic,
       "invalid type: integer `2`, expected float"},
      {"integer for bool", variant("Confirm", hex("A1 68 61 63 63 65 70 74 65 64 01")), K::Semantic, "expected bool"},
      {"null for bool", variant("SecureWindow", hex("81 F6")), K::Semantic, "expected bool"},
      {"array for text", variant("Stop", hex("81 80")), K::Semantic, "invalid type: sequence, expected string"},
      {"bytes for text", variant("Stop", hex("81 40")), K::Semantic, "invalid type: bytes, expected string"},
      {"map for text", variant("Stop", hex("81 A0")), K::Semantic, "invalid type: map, expected string"},
      {"float for text", variant("Stop", hex("81 F9 3E 00")), K::Semantic, "invalid type: floating point `1.5`, expected string"},
      {"bool for text", variant("Stop", hex("81 F5")), K::Semantic, "invalid type: boolean `true`, expected string"},
      {"text for list", variant("Hello", cat(hex("87 01"), ctext("a"), ctext("o"), ctext("m"), ctext("n"), ctext("aac"))),
       K::Semantic, "invalid type: string, expected array"},
      {"body is a text", variant("Stop", ctext("a")), K::Semantic, "invalid type: string \"a\", expected struct variant ControlMsg::Stop"},
      {"body text escaped", variant("Stop", ctext("a\"b\n")), K::Semantic,
       "invalid type: string \"a\\\"b\\n\", expected struct variant ControlMsg::Stop"},
      {"body is bytes", variant("Ping", hex("42 01 02")), K::Semantic, "invalid type: byte array, expected struct variant ControlMsg::Ping"},
      {"body is an integer", variant("Ping", hex("05")), K::Semantic, "invalid type: integer `5`, expected struct variant ControlMsg::Ping"},
      {"body is a float", variant("Settings", hex("FB 40 08 00 00 00 00 00 00")), K::Semantic,
       "invalid type: floating point `3.0`, expected struct variant ControlMsg::Settings"},
      {"body is a bool", variant("Hello", hex("F4")), K::Semantic, "invalid type: boolean `false`, expected struct variant ControlMsg::Hello"},
      {"body is null", variant("AudioConfig", hex("F6")), K::Semantic, "invalid type: no value, expected struct variant ControlMsg::AudioConfig"},
      {"body is a simple", variant("Ping", hex("F0")), K::Semantic, "invalid type: simple, expected known simple value"},
      {"body is a break", variant("Ping", hex("FF")), K::Semantic, "invalid type: break, expected non-break"},
      {"body bignum is bytes", variant("Ping", hex("C2 41 01")), K::Semantic, "invalid type: byte array, expected struct variant ControlMsg::Ping"},
      {"skipped simple value", ping_with(cat(ctext("x"), hex("F8 20")), 1), K::Semantic, "invalid type: simple, expected known simple value"},
      {"skipped stray break", ping_with(cat(ctext("x"), hex("FF")), 1), K::Semantic, "invalid type: break, expected non-break"},
      {"key longer than scratch", variant("Ping", cat(hex("A1 79 10 01"), std::vector<uint8_t>(4097, 'k'), hex("01"))), K::Semantic,
       "invalid type: string, expected str or bytes"},
      {"indefinite key", variant("Ping", hex("A1 7F 61 74 FF 01")), K::Semantic, "invalid type: string, expected str or bytes"},
      {"reserved additional info", hex("1C"), K::Syntax, ""},
      {"indefinite integer", variant("Ping", hex("A1 61 74 1F")), K::Syntax, ""},
      {"indefinite tag", hex("DF 00"), K::Syntax, ""},
      {"two-byte simple below 32", variant("Ping", hex("A1 61 78 F8 10 61 74 01")), K::Syntax, ""},
      {"bad utf8 value", variant("Stop", hex("A1 66 72 65 61 73 6F 6E 62 C3 28")), K::Syntax, ""},
      {"overlong utf8", variant("Stop", hex("A1 66 72 65 61 73 6F 6E 62 C0 AF")), K::Syntax, ""},
      {"surrogate utf8", variant("Stop", hex("A1 66 72 65 61 73 6F 6E 63 ED A0 80")), K::Syntax, ""},
      {"bad utf8 in skipped value", ping_with(cat(ctext("x"), hex("61 FF"), ctext("t"), hex("01")), 2), K::Syntax, ""},
      {"bad utf8 in bare name", hex("63 E2 82 28"), K::Syntax, ""},
      {"chunk of wrong type", variant("Stop", hex("A1 66 72 65 61 73 6F 6E 7F 41 61 FF")), K::Syntax, ""},
      {"nested indefinite chunk", variant("Stop", hex("A1 66 72 65 61 73 6F 6E 7F 7F FF FF")), K::Syntax, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_control_msg(c.in);
    // On a wrong success the decoded message is printed, and the test stops because r.error()
    // below needs a failed result.
    ASSERT_FALSE(r.has_value()) << c.what << " decoded as " << to_log_string(*r);
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().to_string();
    if (c.kind == K::Semantic) {
      EXPECT_EQ(r.error().message, c.message) << c.what;
    }
  }
}

TEST(ProtoControlDecode, SyntaxErrorsCarryTheOffset) {
  auto r = decode_control_msg(variant("Stop", hex("A1 66 72 65 61 73 6F 6E 62 C3 28")));
  ASSERT_FALSE(r.has_value());
  // The outer map is byte 0, Stop takes 1 to 5, the body's map 6 and reason 7 to 13, so the text
  // value starts at 14. The offset names the head of the bad text, not the offending byte C3 at
  // 15.
  EXPECT_EQ(r.error(), DecodeError::syntax(14));
  EXPECT_EQ(r.error().to_string(), "syntax error at byte 14");
  EXPECT_EQ(DecodeError::eof().to_string(), "failed to fill whole buffer");
  EXPECT_EQ(DecodeError::semantic("missing field `t`").to_string(), "semantic error: missing field `t`");
  EXPECT_EQ(DecodeError::recursion_limit().to_string(), "nesting limit exceeded");
}

TEST(ProtoControlDecode, NestingLimit) {
  // The union and the body take two levels; 254 nested arrays fit, 255 do not.
  auto nested = [](int depth) {
    // Each 81 is an array of one element, so depth of them nest, and the 00 closes the innermost.
    // The field t follows, which lets the accepted case decode fully.
    std::vector<uint8_t> v(depth, 0x81);
    v.push_back(0x00);
    return ping_with(cat(ctext("x"), v, ctext("t"), hex("01")), 2);
  };
  // Two levels for the union and the body plus 254 arrays make 256; one more array is refused.
  EXPECT_TRUE(decode_control_msg(nested(254)).has_value());
  auto r = decode_control_msg(nested(255));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::RecursionLimit);
  // Deep input far past the limit fails the same way without exhausting the stack.
  auto deep = decode_control_msg(nested(100'000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, K::RecursionLimit);
  // Long tag chains are not nesting.
  std::vector<uint8_t> tags;
  // Tags do not open a level, so a chain of 10'000 leaves the whole depth for the Ping after it.
  for (int i = 0; i < 10'000; ++i) tags.push_back(0xC6);
  EXPECT_EQ(decode_ok(cat(tags, encode(Ping{4}))), ControlMsg(Ping{4}));
}

// The claimed count must not decide how much memory is reserved. After the list head no input
// remains, so the first element already gives Eof, whatever the head promised.
TEST(ProtoControlDecode, HugeCountsDoNotAllocate) {
  // A list that claims 2^32 elements in a short message fails at the end of input.
  auto r = decode_control_msg(
      variant("Hello", cat(hex("87 01"), ctext("a"), ctext("o"), ctext("m"), ctext("n"), hex("9B 00 00 00 01 00 00 00 00"))));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::Eof);
  // A map body that claims 2^64 - 1 entries. read_struct_body only counts up to that number, and
  // reading the first key ends the loop with Eof.
  auto m = decode_control_msg(variant("Ping", hex("BB FF FF FF FF FF FF FF FF")));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind, K::Eof);
}

TEST(ProtoControlDecode, FloatsRoundToF32) {
  // Puts f in the third place of a DeviceInfo array body, so a float of any width can be tested
  // through the whole decoder.
  auto density = [](const std::vector<uint8_t>& f) {
    auto r = decode_control_msg(variant("DeviceInfo", cat(hex("87 01 02"), f, hex("03 F6"), ctext("m"), ctext("g"))));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    // The fallback -1.0f equals none of the expected values, so a failed decode cannot pass for a
    // result.
    return r ? std::get<DeviceInfo>(*r).density : -1.0f;
  };
  EXPECT_EQ(density(hex("FA 3D CC CC CD")), 0.1f);
  // The double nearest to 0.1 is not the same number as 0.1f, but rounding it to the nearest float
  // gives 0.1f.
  EXPECT_EQ(density(hex("FB 3F B9 99 99 99 99 99 9A")), 0.1f);  // 0.1 as a double
  EXPECT_EQ(density(hex("FB 7E 37 E4 3C 88 00 75 9C")), std::numeric_limits<float>::infinity());   // 1e300
  EXPECT_EQ(density(hex("FB C7 F0 00 00 00 00 00 00")), -std::numeric_limits<float>::infinity());  // -2^128
  EXPECT_EQ(density(hex("FB 47 EF FF FF E0 00 00 00")), std::numeric_limits<float>::max());        // FLT_MAX
  EXPECT_EQ(density(hex("FB 47 EF FF FF EF FF FF FF")), std::numeric_limits<float>::max());        // rounds down
  EXPECT_EQ(density(hex("FB 47 EF FF FF F0 00 00 00")), std::numeric_limits<float>::infinity());   // halfway: to even
  // A NaN is not equal to itself, so EXPECT_EQ would fail here.
  EXPECT_TRUE(std::isnan(density(hex("F9 7E 00"))));
}

TEST(ProtoControlLog, Forms) {
  struct Case {
    ControlMsg msg;
    const char* text;
  };
  // Unit variants print their name alone; others list the fields in declaration order. An absent
  // optional prints as null, also for port, which the encoding leaves out. A corner radius of 0
  // stays 0 and is not taken for absent. Floats keep a digit after the point, so 3.0f prints as
  // 3.0, and strings are quoted with the escapes of quote_text.
  const std::vector<Case> cases = {
      {RequestIdr{}, "RequestIdr"},
      {Forget{}, "Forget"},
      {ConsentPending{}, "ConsentPending"},
      {Stop{"user"}, "Stop { reason: \"user\" }"},
      {Ping{1765000000000ULL}, "Ping { t: 1765000000000 }"},
      {Confirm{true}, "Confirm { accepted: true }"},
      {sample_hello(true),
       "Hello { proto: 1, app: \"0.1.0\", os: \"mac\", model: \"Mac14,2\", name: \"Desk\", caps: [\"opus\", \"aac\"], port: 50123 }"},
      {sample_hello(false),
       "Hello { proto: 1, app: \"0.1.0\", os: \"mac\", model: \"Mac14,2\", name: \"Desk\", caps: [\"opus\", \"aac\"], port: null }"},
      {DeviceInfo{1080, 2400, 2.75f, 1, std::nullopt, "Pixel", "G"},
       "DeviceInfo { w: 1080, h: 2400, density: 2.75, rotation: 1, corner_radius_px: null, model: \"Pixel\", manufacturer: \"G\" }"},
      {DeviceInfo{1, 2, 3.0f, 0, 44, "a", "b"},
       "DeviceInfo { w: 1, h: 2, density: 3.0, rotation: 0, corner_radius_px: 44, model: \"a\", manufacturer: \"b\" }"},
      {DeviceInfo{1, 2, 0.1f, 0, 0, "a", "b"},
       "DeviceInfo { w: 1, h: 2, density: 0.1, rotation: 0, corner_radius_px: 0, model: \"a\", manufacturer: \"b\" }"},
      {Stats{12, 60, 8000, 87}, "Stats { rtt_ms: 12, fps: 60, bitrate_kbps: 8000, battery_pct: 87 }"},
      {Settings{"Auto", 60, true, false, true, false},
       "Settings { quality: \"Auto\", fps: 60, audio: true, dim: false, show_touches: true, control: false }"},
      {SecureWindow{false}, "SecureWindow { active: false }"},
      {ControlState{"a11y", true}, "ControlState { backend: \"a11y\", enabled: true }"},
      {Error{"E-VERSION", "peer protocol v2, this app v1"},
       "Error { code: \"E-VERSION\", detail: \"peer protocol v2, this app v1\" }"},
      {Error{"E-X", std::nullopt}, "Error { code: \"E-X\", detail: null }"},
      {Stop{"a\"b\\c\nd\x01"}, "Stop { reason: \"a\\\"b\\\\c\\nd\\u{1}\" }"},
      {Pong{7}, "Pong { t: 7 }"},
      {AudioConfig{"opus", 48000, 2}, "AudioConfig { codec: \"opus\", sample_rate: 48000, channels: 2 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_log_string(c.msg), c.text);
  // EXPECT_STREQ compares the letters; EXPECT_EQ on two character pointers would compare
  // addresses.
  EXPECT_STREQ(ControlMsg(Settings{}).name(), "Settings");
}

TEST(ProtoControlMsgType, QualifiedNamesAndVariantAccess) {
  // ControlMsg::Settings and Settings must be the same type, or the accesses below by either name
  // would not compile. ControlMsg has members of its own, such as name(), yet the std::variant
  // functions must go on working on it directly.
  ControlMsg m = ControlMsg::Settings{"720p", 30, false, true, false, true};
  ASSERT_TRUE(std::holds_alternative<Settings>(m));
  EXPECT_EQ(std::get<ControlMsg::Settings>(m).fps, 30u);
  EXPECT_NE(std::get_if<Settings>(&m), nullptr);
  ControlMsg copy = m;
  EXPECT_EQ(copy, m);
  ControlMsg moved = std::move(copy);
  EXPECT_EQ(moved, m);
  // Assigning a plain struct replaces the held alternative, so moved now differs from m in type
  // and not just in a field.
  moved = Ping{1};
  EXPECT_NE(moved, m);
  // Shows that std::visit accepts a ControlMsg itself, without a cast to the underlying variant;
  // the lambda's result is of no interest.
  EXPECT_EQ(std::visit([](const auto& v) { return sizeof(v) > 0; }, m), true);
}
