/*
 * Checks the CBOR layer by itself: the exact bytes the writer gives, the number, quoting and UTF-8
 * text helpers, and how the reader reports heads, skips items and narrows doubles. Writer cases
 * compare spaced hex strings, so a failure shows the bytes. Reader cases keep their input in a
 * named variable, because CborReader works on the caller's memory. The last two tests join both
 * sides in round trips.
 */
#include "orbilune_proto/cbor.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "hex.hpp"

using namespace orbilune_proto;
using proto_test::hex;
using proto_test::to_hex;

namespace {
// A new writer for each call, so the result holds only what f wrote, as hex with a space between
// bytes.
template <typename F>
std::string written(F&& f) {
  CborWriter w;
  f(w);
  return to_hex(w.bytes());
}
}  // namespace

TEST(ProtoCborWriter, UnsignedShortestForms) {
  // Values up to 23 sit in the head byte itself; larger ones follow it in 1, 2, 4 or 8 bytes. The
  // cases stand on both sides of each step: 65'535 still fits two bytes as 19 FF FF, while 65'536
  // needs four.
  const std::vector<std::pair<uint64_t, const char*>> cases = {
      {0, "00"},
      {23, "17"},
      {24, "18 18"},
      {255, "18 FF"},
      {256, "19 01 00"},
      {65'535, "19 FF FF"},
      {65'536, "1A 00 01 00 00"},
      {4'294'967'295ULL, "1A FF FF FF FF"},
      {4'294'967'296ULL, "1B 00 00 00 01 00 00 00 00"},
      {UINT64_MAX, "1B FF FF FF FF FF FF FF FF"},
  };
  for (auto [v, h] : cases) EXPECT_EQ(written([&](CborWriter& w) { w.uint(v); }), h) << v;
}

TEST(ProtoCborWriter, HeadsOfTextsAndContainers) {
  EXPECT_EQ(written([](CborWriter& w) { w.text(""); }), "60");
  // Up to 23 the length is added to 0x60, so 23 letters give 77. From 24 on it has its own bytes:
  // 300 is 0x012C, hence 79 01 2C. The substr lengths 2, 5 and 8 cover one, two and three bytes of
  // hex.
  EXPECT_EQ(written([](CborWriter& w) { w.text(std::string(23, 'a')); }).substr(0, 2), "77");
  EXPECT_EQ(written([](CborWriter& w) { w.text(std::string(24, 'a')); }).substr(0, 5), "78 18");
  EXPECT_EQ(written([](CborWriter& w) { w.text(std::string(300, 'a')); }).substr(0, 8), "79 01 2C");
  EXPECT_EQ(written([](CborWriter& w) { w.array(0), w.map(1), w.map(24); }), "80 A1 B8 18");
  EXPECT_EQ(written([](CborWriter& w) { w.boolean(false), w.boolean(true), w.null(); }), "F4 F5 F6");
}

TEST(ProtoCborWriter, FloatsTakeTheShortestExactWidth) {
  const float inf = std::numeric_limits<float>::infinity();
  // A half is used only if it holds the value exactly. 2.75 is 1.375 * 2^1, so its exponent field
  // is 1 + 15 = 16 and its fraction 0.375 * 1024 = 0x180, which gives 41 80. 0.1f needs more than
  // a half's ten fraction bits and stays a single.
  const std::vector<std::pair<float, const char*>> cases = {
      {2.75f, "F9 41 80"},
      {0.1f, "FA 3D CC CC CD"},
      {100'000.0f, "FA 47 C3 50 00"},
      {0.0f, "F9 00 00"},
      {-0.0f, "F9 80 00"},
      {0.5f, "F9 38 00"},
      {-93.6f, "FA C2 BB 33 33"},
      {65'504.0f, "F9 7B FF"},                 // largest half
      {65'520.0f, "FA 47 7F F0 00"},           // beyond half range
      {std::ldexp(1.0f, -24), "F9 00 01"},     // smallest half subnormal
      {std::ldexp(1.0f, -14), "F9 04 00"},     // smallest half normal
      {std::ldexp(1.0f, -25), "FA 33 00 00 00"},
      {std::ldexp(3.0f, -24), "F9 00 03"},
      {1.0009765625f, "F9 3C 01"},              // 1 + 2^-10
      {1.00048828125f, "FA 3F 80 10 00"},       // 1 + 2^-11 needs a single
      {inf, "F9 7C 00"},
      {-inf, "F9 FC 00"},
      {std::numeric_limits<float>::quiet_NaN(), "F9 7E 00"},
      {std::numeric_limits<float>::max(), "FA 7F 7F FF FF"},
      {std::numeric_limits<float>::denorm_min(), "FA 00 00 00 01"},
  };
  for (auto [v, h] : cases) EXPECT_EQ(written([&](CborWriter& w) { w.f32(v); }), h) << v;
  EXPECT_EQ(written([](CborWriter& w) { w.f64(0.1); }), "FB 3F B9 99 99 99 99 99 9A");
  EXPECT_EQ(written([](CborWriter& w) { w.f64(1e300); }), "FB 7E 37 E4 3C 88 00 75 9C");
}

TEST(ProtoCborTexts, FloatTextIsShortestPositional) {
  // Finite values get the fewest digits that read back to the same double, without an exponent and
  // with at least one digit after the point. 2^64 needs seventeen digits; zeros fill the places up
  // to the point.
  const std::vector<std::pair<double, std::string>> doubles = {
      {3.0, "3.0"},
      {100'000.0, "100000.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000.0"},
      {1e-7, "0.0000001"},
      {18446744073709551616.0, "18446744073709552000.0"},
      {123.456, "123.456"},
      {0.001, "0.001"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0') + ".0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (auto [v, t] : doubles) EXPECT_EQ(float_text(v), t);
  EXPECT_EQ(float_text(-93.6f), "-93.6");
  EXPECT_EQ(float_text(0.1f), "0.1");
  // The argument's type decides which digits are needed. Once widened, the value differs from the
  // double 0.1 and takes seventeen digits.
  EXPECT_EQ(float_text(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(float_text(65'536.0f), "65536.0");
}

TEST(ProtoCborTexts, QuotingAndUtf8) {
  EXPECT_EQ(quote_text("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\"");
  EXPECT_EQ(quote_text(std::string("\x01\x7f", 2)), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quote_text("h\xC3\xA9"), "\"h\xC3\xA9\"");

  const std::vector<std::pair<const char*, bool>> utf8 = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xED\xA0\x80", false},      // surrogate
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xC3", false},              // truncated
      {"\x80", false},
      {"\xFF", false},
  };
  for (auto [s, ok] : utf8) {
    std::string_view v(s);
    EXPECT_EQ(is_utf8({reinterpret_cast<const uint8_t*>(v.data()), v.size()}), ok) << to_hex(hex("")) << v;
  }
  // C3 is not followed by a continuation byte, so it alone is replaced and the bracket is kept.
  // The cut-off F0 9F 98 at the end gives one replacement character, not three.
  const std::string bad = "a\xC3(b\xF0\x9F\x98";
  EXPECT_EQ(lossy_utf8({reinterpret_cast<const uint8_t*>(bad.data()), bad.size()}), "a\xEF\xBF\xBD(b\xEF\xBF\xBD");
}

TEST(ProtoCborReader, HeadsAndDescriptions) {
  struct Case {
    const char* in;
    const char* desc;
  };
  // A negative head stores n for the value -1 - n, so eight FF bytes mean -2^64, which does not
  // fit int64_t.
  const std::vector<Case> cases = {
      {"05", "integer `5`"},
      {"1B FF FF FF FF FF FF FF FF", "integer `18446744073709551615`"},
      {"20", "integer `-1`"},
      {"3B FF FF FF FF FF FF FF FF", "integer `-18446744073709551616`"},
      {"F9 42 00", "floating point `3.0`"},
      {"FA 47 C3 50 00", "floating point `100000.0`"},
      {"F4", "boolean `false`"},
      {"F5", "boolean `true`"},
      {"41 00", "bytes"},
      {"60", "string"},
      {"80", "sequence"},
      {"BF", "map"},
      {"F6", "null"},
      {"F7", "undefined"},
      {"F0", "simple"},
      {"C0", "tag"},
      {"FF", "break"},
  };
  for (const auto& c : cases) {
    const auto b = hex(c.in);
    CborReader r(b);
    auto h = r.next();
    ASSERT_TRUE(h.has_value()) << c.in;
    EXPECT_EQ(describe_head(*h), c.desc) << c.in;
  }
}

TEST(ProtoCborReader, SkipHonoursLimitsAndShapes) {
  // Gives the offset after the skipped item, or the error text. In the first case the item ends
  // after eight bytes, and the last 00 stays unread.
  auto skip = [](const char* in) {
    const auto b = hex(in);
    CborReader r(b);
    auto res = r.skip_item();
    return res ? std::string("ok@") + std::to_string(r.position()) : res.error().to_string();
  };
  EXPECT_EQ(skip("82 01 A1 61 61 9F F5 FF 00"), "ok@8");
  EXPECT_EQ(skip("C2 49 01 00 00 00 00 00 00 00 00"), "ok@11");  // any bignum skipped
  EXPECT_EQ(skip("7F 61 61 60 FF"), "ok@5");
  EXPECT_EQ(skip("82 01"), "failed to fill whole buffer");
  EXPECT_EQ(skip("81 F8 20"), "semantic error: invalid type: simple, expected known simple value");
  EXPECT_EQ(skip("BF 01 FF"), "semantic error: invalid type: break, expected non-break");
  // A text chunk inside a byte string is refused at the chunk's own head, offset 1.
  EXPECT_EQ(skip("5F 61 00 FF"), "syntax error at byte 1");
}

TEST(ProtoCborReader, RoundToF32NeverCastsOutOfRange) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(round_to_f32(1e39), inf);
  EXPECT_EQ(round_to_f32(-1e39), -inf);
  EXPECT_EQ(round_to_f32(std::numeric_limits<double>::max()), inf);
  EXPECT_EQ(round_to_f32(std::numeric_limits<double>::infinity()), inf);
  // FLT_MAX is 0x1.fffffep127 and the next step would be 2^128. The value halfway, 0x1.ffffffp127,
  // goes to infinity; the double just below it still rounds to FLT_MAX.
  EXPECT_EQ(round_to_f32(0x1.fffffefffffffp127), std::numeric_limits<float>::max());
  EXPECT_EQ(round_to_f32(0x1.ffffffp127), inf);
  EXPECT_EQ(round_to_f32(-0x1.fffffe8p127), -std::numeric_limits<float>::max());
  EXPECT_EQ(round_to_f32(1e-50), 0.0f);
  EXPECT_EQ(round_to_f32(-93.6), -93.6f);
  EXPECT_TRUE(std::isnan(round_to_f32(std::nan(""))));
}

TEST(ProtoCborWriter, EveryHalfValueIsWrittenAsAHalfAndReadBack) {
  for (uint32_t bits = 0; bits < 0x10000; ++bits) {
    const std::vector<uint8_t> in = {0xF9, static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    CborReader r(in);
    auto h = r.next();
    ASSERT_TRUE(h.has_value());
    const float f = round_to_f32(h->f);
    CborWriter w;
    w.f32(f);
    // The payload of a NaN need not survive, so only the three-byte width is checked.
    if (std::isnan(f)) {
      ASSERT_EQ(w.bytes().size(), 3u) << bits;
      continue;
    }
    ASSERT_EQ(to_hex(w.bytes()), to_hex(in)) << bits;
  }
}

TEST(ProtoCborWriter, SinglesReadBackExactly) {
  // A spread of single-precision patterns: each is written as half or single
  // (never double), as a half exactly when a half holds it, and reads back
  // bit for bit.
  for (uint64_t i = 0; i < 200'000; ++i) {
    // The product is cut to its low 32 bits. The factor is odd, so no two values of i here give
    // the same pattern.
    const auto bits = static_cast<uint32_t>(i * 2'654'435'761u);
    const float f = std::bit_cast<float>(bits);
    if (std::isnan(f)) continue;
    CborWriter w;
    w.f32(f);
    const auto& b = w.bytes();
    ASSERT_TRUE(b.size() == 3 || b.size() == 5) << bits;
    CborReader r(b);
    auto h = r.next();
    ASSERT_TRUE(h.has_value());
    // Compared as bits, because -0.0f == 0.0f would hide a lost sign.
    ASSERT_EQ(std::bit_cast<uint32_t>(round_to_f32(h->f)), bits);
    // Half exactly when the compiler's own half type holds the value.
    const bool half_exact = static_cast<float>(static_cast<_Float16>(f)) == f;
    ASSERT_EQ(b.size() == 3, half_exact) << bits;
  }
}
