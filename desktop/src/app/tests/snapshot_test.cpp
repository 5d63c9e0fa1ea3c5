/*
 * Pins the exact JSON text that serialize_app_state produces and the order in which emit_app_state
 * publishes it. Some tests take their state from a Rig through get_state, while others fill an
 * AppState by hand to reach values that a fresh start leaves null. Whole-string comparisons catch
 * a moved key, a missing null or a changed number form; where only a few values matter, the text
 * is parsed back first. Adding or moving a key in the state therefore means editing the compact,
 * pretty and full expected texts together, and a new top-level key also changes the count in the
 * last test.
 */
#include <orbilune/app/snapshot.hpp>
#include <orbilune/app/testing/fakes.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace orbilune {
namespace {

using testing::Rig;
using testing::RigOptions;

// Adjacent raw literals join with nothing between them, so each piece has to carry its own
// trailing comma. Absent values appear as explicit nulls, not as missing keys.
const char* kFreshNoNode =
    R"({"menu":"idle","peer":null,"sas":null,"expiresAtMs":null,"stats":null,)"
    R"("control":{"backend":"none","enabled":false,"known":false},"device":null,"secure":false,"error":null,)"
    R"("discoverable":true,"recents":[],"elapsedStartMs":null,"accepted":false,"consentPending":false,)"
    R"("notice":null,"incoming":false,"trusted":false,"computerName":"Test Mac","peerId":"","listenPort":0,)"
    R"("lanIp":"192.168.1.20","demo":false,)"
    R"("screen":{"available":false,"off":false,"busy":false,"serial":null,"method":null,"error":null},)"
    R"("mdnsAvailable":false,"sameNameAsTrusted":false})";

TEST(Snapshot, FreshStartWithoutNode) {
  Rig rig(RigOptions::without_node());
  EXPECT_EQ(serialize_app_state(get_state(*rig.shared)), kFreshNoNode);
}

// Passing true as the second argument selects the indented form. The raw string opens right at the
// brace and closes right after the last one, so a leading or trailing newline in the output would
// fail; the empty recents list must stay on one line as [].
TEST(Snapshot, FreshPrettyFormIndentsTwoSpacesInKeyOrder) {
  Rig rig(RigOptions::without_node());
  const char* expected = R"({
  "menu": "idle",
  "peer": null,
  "sas": null,
  "expiresAtMs": null,
  "stats": null,
  "control": {
    "backend": "none",
    "enabled": false,
    "known": false
  },
  "device": null,
  "secure": false,
  "error": null,
  "discoverable": true,
  "recents": [],
  "elapsedStartMs": null,
  "accepted": false,
  "consentPending": false,
  "notice": null,
  "incoming": false,
  "trusted": false,
  "computerName": "Test Mac",
  "peerId": "",
  "listenPort": 0,
  "lanIp": "192.168.1.20",
  "demo": false,
  "screen": {
    "available": false,
    "off": false,
    "busy": false,
    "serial": null,
    "method": null,
    "error": null
  },
  "mdnsAvailable": false,
  "sameNameAsTrusted": false
})";
  EXPECT_EQ(serialize_app_state(get_state(*rig.shared), true), expected);
}

// Gives the values that are null after a fresh start real content and flips most flags, so a key
// wired to the wrong field tends to show. The two remaining gaps, the latency and the second
// recent's address, check that a null also survives inside a record that is present.
AppState full_state() {
  AppState s;
  s.menu = Menu::Live;
  s.peer = PeerInfo{"q7xk2m4n5p6r", "Pixel 8", "Pixel 8 Pro", "android"};
  s.sas = "123 456";
  // The largest 64-bit unsigned value: a detour through double or a signed integer would change
  // its digits.
  s.expiresAtMs = 18446744073709551615ULL;
  s.stats = LiveStats{std::nullopt, 60, "1080p", 87, 8000};
  s.control = ControlView{"a11y", true, true};
  s.device = PhoneDevice{1080, 2400, 2.75f, 1, 96, "Pixel 8", "Google"};
  s.secure = true;
  // Error and notice share a type but fill opposite parts: here fixes has entries and detail is
  // empty, while the notice has no fixes and a detail. Empty texts must come out as "" and empty
  // lists as [], not as null.
  s.error = ErrorInfo{"E-DIAL", "t", "s", "wifi_find", {"a", "b"}, ""};
  s.discoverable = false;
  s.recents = {TrustedPeer{"aaaaaaaaaaaa", "A", "MA", "android", 5, "192.168.1.7:5000"},
               TrustedPeer{"bbbbbbbbbbbb", "B", "MB", "android", 4, std::nullopt}};
  s.elapsedStartMs = 1700000000000ULL;
  s.accepted = true;
  s.consentPending = true;
  s.notice = ErrorInfo{"E-A11Y-OFF", "n", "", "touch_app", {}, "why"};
  s.incoming = true;
  s.trusted = true;
  s.computerName = "Mac";
  s.peerId = "abcdefgh2345";
  s.listenPort = 65535;
  s.lanIp = "10.0.0.2";
  s.demo = true;
  s.screen = ScreenView{true, true, false, "R5CT", "helper-sc", "boom"};
  s.mdnsAvailable = true;
  s.sameNameAsTrusted = true;
  return s;
}

TEST(Snapshot, EveryNestedRecordInItsKeyOrder) {
  const char* expected =
      R"({"menu":"live",)"
      R"("peer":{"id":"q7xk2m4n5p6r","name":"Pixel 8","model":"Pixel 8 Pro","os":"android"},)"
      R"("sas":"123 456","expiresAtMs":18446744073709551615,)"
      R"("stats":{"latency_ms":null,"fps":60,"quality":"1080p","battery_pct":87,"bitrate_kbps":8000},)"
      R"("control":{"backend":"a11y","enabled":true,"known":true},)"
      R"("device":{"w":1080,"h":2400,"density":2.75,"rotation":1,"corner_radius_px":96,"model":"Pixel 8","manufacturer":"Google"},)"
      R"("secure":true,)"
      R"("error":{"code":"E-DIAL","title":"t","sub":"s","icon":"wifi_find","fixes":["a","b"],"detail":""},)"
      R"("discoverable":false,)"
      R"("recents":[{"id":"aaaaaaaaaaaa","name":"A","model":"MA","os":"android","last_used":5,"last_addr":"192.168.1.7:5000"},)"
      R"({"id":"bbbbbbbbbbbb","name":"B","model":"MB","os":"android","last_used":4,"last_addr":null}],)"
      R"("elapsedStartMs":1700000000000,"accepted":true,"consentPending":true,)"
      R"("notice":{"code":"E-A11Y-OFF","title":"n","sub":"","icon":"touch_app","fixes":[],"detail":"why"},)"
      R"("incoming":true,"trusted":true,"computerName":"Mac","peerId":"abcdefgh2345","listenPort":65535,)"
      R"("lanIp":"10.0.0.2","demo":true,)"
      R"("screen":{"available":true,"off":true,"busy":false,"serial":"R5CT","method":"helper-sc","error":"boom"},)"
      R"("mdnsAvailable":true,"sameNameAsTrusted":true})";
  EXPECT_EQ(serialize_app_state(full_state()), expected);
}

// A float widened to double shows its rounding error: 0.1f would print as 0.10000000149011612
// instead of 0.1. JSON has no infinity or NaN, so those become null.
TEST(Snapshot, DensityInShortestFloatFormAndNullWhenNotFinite) {
  struct Case {
    float density;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},     {2.625f, "2.625"},  {3.0f, "3.0"},    {1.1f, "1.1"},           {2.2f, "2.2"},
      {420.5f, "420.5"}, {0.0f, "0.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    AppState s;
    s.device = PhoneDevice{1, 2, c.density, 0, std::nullopt, "m", "f"};
    auto j = nlohmann::json::parse(serialize_app_state(s));
    // Parsing and dumping again keeps the number's kind: had 3.0f been written as 3, it would
    // parse as an integer and dump without the ".0".
    EXPECT_EQ(j["device"]["density"].dump(), c.text) << c.text;
    EXPECT_TRUE(j["device"]["corner_radius_px"].is_null());
    // Reading a float out of a JSON null throws, so the round trip is checked for finite values
    // only.
    if (std::isfinite(c.density)) {
      EXPECT_EQ(j["device"]["density"].get<float>(), c.density);
    }
  }
}

// By default nlohmann's dump throws on invalid UTF-8, so texts that come from the phone need
// replacement characters instead. The inputs cover bytes that can never occur, a lead byte with
// nothing after it, a stray continuation byte and an encoded surrogate half.
TEST(Snapshot, PhoneTextsWithBadUtf8NeverThrow) {
  AppState s;
  s.peer = PeerInfo{"id", std::string("Pix\xff\xfe", 5), std::string("\xc3", 1), "android"};
  s.error = ErrorInfo{"E-X", "t", std::string("bad \x80 detail"), "error", {}, std::string("\xed\xa0\x80")};
  std::string out;
  ASSERT_NO_THROW(out = serialize_app_state(s));
  auto j = nlohmann::json::parse(out);  // the result is valid JSON text
  // Each bad byte turns into its own U+FFFD, EF BF BD in UTF-8, so the two bytes ff fe give two of
  // them after "Pix".
  EXPECT_EQ(j["peer"]["name"], "Pix\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_NO_THROW((void)serialize_app_state(s, true));
}

TEST(Snapshot, EmitCopiesThenUpdatesTrayThenEmits) {
  Rig rig;
  rig.shared->set_dark(true);
  rig.shared->status.with([](AppStatus& s) { s.menu = Menu::Request; });
  // Drops whatever set-up recorded, because the next check compares the complete list of lines.
  rig.transcript->clear();
  emit_app_state(*rig.shared);
  EXPECT_EQ(rig.transcript->lines(),
            (std::vector<std::string>{"shell.update_tray request dark=true", "shell.emit app_state"}));
  // Nothing changes the state after the emit, so a snapshot taken now must serialize to the same
  // text as the payload.
  EXPECT_EQ(rig.shell.pages->last_payload("app_state"), serialize_app_state(get_state(*rig.shared)));
  EXPECT_EQ(rig.shell.pages->emits().back().label, "");
}

TEST(Snapshot, FailedEmitIsDropped) {
  Rig rig;
  rig.shell.pages->set_emit_ok(false);
  emit_app_state(*rig.shared);
  // Exactly one line means the emit was attempted and not repeated after it failed.
  EXPECT_EQ(rig.transcript->count("shell.emit app_state"), 1u);
}

TEST(Snapshot, WithNodeCarriesItsIdentifierAndPort) {
  Rig rig;
  auto j = nlohmann::json::parse(serialize_app_state(get_state(*rig.shared)));
  EXPECT_EQ(j["peerId"], "abcdefgh2345");
  EXPECT_EQ(j["listenPort"], 47000);
  // Counts top-level keys only; nested records such as screen count as one. The concurrency test
  // checks the same number.
  EXPECT_EQ(j.size(), 25u);
}

}  // namespace
}  // namespace orbilune
