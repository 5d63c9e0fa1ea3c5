/*
 * Pins down how the settings record is written as JSON, which inputs the reader takes or refuses,
 * how one key is changed, how the file is saved and loaded, and what goes out to windows and
 * phone. The text cases compare whole strings or whole records, so key order and layout count as
 * part of the result. The file cases use the Rig's data_dir as their folder and read the bytes
 * back with slurp. The Shared cases change settings or status through with(), call one helper and
 * then look at what the Rig's fakes recorded. A push needs both a Live menu and a node, so those
 * must be in place first.
 */
#include <orbilune/app/settings.hpp>
#include <orbilune/app/settings_push.hpp>
#include <orbilune/app/testing/fakes.hpp>
#include <orbilune_proto/control.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace orbilune {
namespace {

using nlohmann::json;
using testing::Rig;
using testing::RigOptions;

// Binary mode keeps the bytes as they are on disk. A path that can't be opened gives an empty
// string and no error, so a missing file shows up as a failed comparison in the caller.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces whatever the file held. The stream closes when the function returns, so the bytes are
// there for a load that follows directly.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Files the writer left beside settings.json on its way.
int temporaries_in(const std::filesystem::path& dir) {
  int n = 0;
  // The prefix ends in a dot and starts with one, so settings.json itself isn't counted. The
  // iterator throws if dir doesn't exist, so call this for a folder that is there.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".settings.json.")) ++n;
  return n;
}

// The exact text of a saved default record: two spaces of indent, keys in this order, an empty map
// as {} on its own line's end, and no newline after the last brace. A new setting or a changed
// default has to be entered here and in the compact form below.
const char* kDefaultsPretty = R"({
  "appearance": "System",
  "style": "Native",
  "launchAtLogin": true,
  "discoverable": true,
  "showStats": true,
  "quality": "Auto",
  "fps": 60,
  "frame": "Auto",
  "keepOnTop": true,
  "audio": false,
  "dim": false,
  "remoteControl": true,
  "keysAsText": true,
  "showTouches": true,
  "trustDefault": true,
  "setupStep": 1,
  "setupDone": false,
  "mirror": {}
})";

// The literals join into one string without spaces or line breaks. This is the layout that
// emit_settings sends, while the file uses the pretty one.
const char* kDefaultsCompact =
    R"({"appearance":"System","style":"Native","launchAtLogin":true,"discoverable":true,"showStats":true,)"
    R"("quality":"Auto","fps":60,"frame":"Auto","keepOnTop":true,"audio":false,"dim":false,"remoteControl":true,)"
    R"("keysAsText":true,"showTouches":true,"trustDefault":true,"setupStep":1,"setupDone":false,"mirror":{}})";

TEST(SettingsJson, DefaultsInBothLayouts) {
  EXPECT_EQ(settings_to_json(Settings::defaults(), true), kDefaultsPretty);
  EXPECT_EQ(settings_to_json(Settings::defaults(), false), kDefaultsCompact);
}

TEST(SettingsJson, MirrorEntriesOpenOnTheirKeyLineWithNullsForAbsentValues) {
  Settings s;
  s.mirror["q7xk2m4n5p6r"] = MirrorGeom{10.5, std::nullopt, 400.0};
  // JSON has no infinity, so x is written as null and comes back as an absent value. The empty key
  // is put in second but is written first, because entries come out in key order.
  s.mirror[""] = MirrorGeom{std::numeric_limits<double>::infinity(), -3.0, 0.1};
  std::string pretty = settings_to_json(s, true);
  EXPECT_NE(pretty.find(R"(  "mirror": {
    "": {
      "x": null,
      "y": -3.0,
      "shortEdge": 0.1
    },
    "q7xk2m4n5p6r": {
      "x": 10.5,
      "y": null,
      "shortEdge": 400.0
    }
  }
})"),
            std::string::npos)
      << pretty;
  // Every written number reads back to the same 64-bit value.
  auto back = settings_from_json(pretty);
  // The finite entry must come back equal, while the infinite x comes back empty. An absent value
  // and a number that can't be written are therefore the same after a round trip.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->mirror.at("q7xk2m4n5p6r"), s.mirror.at("q7xk2m4n5p6r"));
  EXPECT_EQ(back->mirror.at("").x, std::nullopt);
}

TEST(SettingsJson, FloatsRoundTripExactly) {
  // These need up to 17 significant digits or an extreme exponent, so a writer that rounds to a
  // fixed number of places would fail on 1.0 / 3.0 or 1e-300.
  for (double v : {0.1, 1.0 / 3.0, 1e-300, 123456789.123456789, -0.0, 5e300}) {
    Settings s;
    s.mirror["p"] = MirrorGeom{v, v, v};
    auto back = settings_from_json(settings_to_json(s, true));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back->mirror.at("p").x, v);
  }
}

// ---- the reader ----

TEST(SettingsReader, AcceptedInputs) {
  // A row gives the text and the edits that turn the defaults into the expected record, so it
  // states just the differences. The rows show that unknown keys are skipped with whatever they
  // hold, that "Fps" counts as unknown because case matters, and that an array fills members by
  // position.
  struct Case {
    const char* text;
    std::function<void(Settings&)> expect;  // applied to the defaults
  } cases[] = {
      {R"({"fps":30})", [](Settings& s) { s.fps = 30; }},
      {R"({"fps":4294967295,"setupStep":0})", [](Settings& s) { s.fps = 4294967295u, s.setupStep = 0; }},
      {R"( {"extra":{"a":1,"a":2},"Fps":"x","audio":true} )", [](Settings& s) { s.audio = true; }},
      {R"(["Dark","Soft",false])", [](Settings& s) { s.appearance = "Dark", s.style = "Soft", s.launchAtLogin = false; }},
      {R"([])", [](Settings&) {}},
      {R"({})", [](Settings&) {}},
      {R"({"appearance":""})", [](Settings& s) { s.appearance = ""; }},
      {R"({"mirror":{"p":{"x":1}}})", [](Settings& s) { s.mirror["p"] = MirrorGeom{1.0, {}, {}}; }},
      {R"({"mirror":{"p":[1,2.5,null]}})", [](Settings& s) { s.mirror["p"] = MirrorGeom{1.0, 2.5, {}}; }},
      {R"({"mirror":{"p":[]}})", [](Settings& s) { s.mirror["p"] = MirrorGeom{}; }},
      {R"({"mirror":{"p":{"x":null,"y":-1e3,"shortEdge":7,"w":"skip"}}})",
       [](Settings& s) { s.mirror["p"] = MirrorGeom{{}, -1000.0, 7.0}; }},
      {R"({"quality":"4K","frame":"Generic","style":"weird"})",
       [](Settings& s) { s.quality = "4K", s.frame = "Generic", s.style = "weird"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Members the text doesn't mention keep their defaults. For ["Dark","Soft",false] the first
    // three members change and the rest stay, and for [] nothing changes.
    Settings want;
    c.expect(want);
    auto got = settings_from_json(c.text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, want);
  }
}

// One bad value refuses the whole record; nothing is kept from the good keys. The limits are those
// of an unsigned 32-bit number: 4294967295 is accepted above, and 4294967296 is one too many. The
// long array row has 19 elements for a record of 18 keys, so its last element is the one that
// makes it fail.
TEST(SettingsReader, EveryRejection) {
  const char* cases[] = {
      R"({"fps":"30"})",               // quoted number
      R"({"fps":30.5})",               // fraction
      R"({"fps":30.0})",               // fraction part, even when whole
      R"({"fps":3e1})",                // exponent part
      R"({"fps":-1})",                 // negative
      R"({"setupStep":4294967296})",   // too large
      R"({"fps":18446744073709551616})",
      R"({"fps":null})",               // null for no field
      R"({"audio":null})",
      R"({"mirror":null})",
      R"({"appearance":null})",
      R"({"audio":1})",                // boolean as number
      R"({"audio":"true"})",
      R"({"appearance":5})",
      R"({"mirror":[]})",              // mirror must be a map
      R"({"mirror":{"p":{"x":"1"}}})",  // a geometry value that is not a number
      R"({"mirror":{"p":{"x":true}}})",
      R"({"mirror":{"p":[1,2,3,4]}})",  // a fourth element
      R"({"mirror":{"p":5}})",
      R"({"mirror":{"p":{"x":1,"x":2}}})",  // repeated geometry key
      R"({"fps":30,"fps":30})",        // repeated key
      R"({"extra":1,"extra":2})",      // repeated key, even an unknown one
      R"({"mirror":{"p":{},"p":{}}})", // repeated phone identifier
      R"(["System","Native",true,true,true,"Auto",60,"Auto",true,false,false,true,true,true,true,1,false,{},1])",
      R"(["System",5])",               // wrong type in the array form
      R"("System")",                   // other top-level values
      R"(30)",
      R"(true)",
      R"(null)",
      R"({"fps":30} x)",               // trailing text
      R"({"fps":30}{})",
      R"()",
      R"({"fps":30)",                  // truncated
      "\xff",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(settings_from_json(c).has_value());
  }
}

// The error names the record being read when the type didn't fit: a bare 5 fails at the outer
// record, and a 5 in place of a phone's geometry fails at the inner one.
TEST(SettingsReader, ErrorTextsNameTheRecords) {
  EXPECT_NE(settings_from_json("5").error().find("struct Settings"), std::string::npos);
  EXPECT_NE(settings_from_json(R"({"mirror":{"p":5}})").error().find("struct MirrorGeom"), std::string::npos);
}

// ---- Settings::set ----

TEST(SettingsSet, AcceptsOnlyWellTypedValuesOfKnownKeys) {
  // The value is already parsed JSON here, and its number kind depends on its source: parsing "30"
  // gives an unsigned number, json(30) a signed one. Both have to be accepted for fps, while -1, a
  // fraction and a quoted number are refused.
  struct Case {
    const char* key;
    json value;
    bool ok;
  } cases[] = {
      {"fps", json::parse("30"), true},
      {"fps", json(30), true},
      {"fps", json::parse("30.5"), false},
      {"fps", json("30"), false},
      {"fps", json(-1), false},
      {"FPS", json::parse("30"), false},
      {"nope", json(true), false},
      {"audio", json(true), true},
      {"audio", json(nullptr), false},
      {"appearance", json("Dark"), true},
      {"mirror", json::parse(R"({"p":{"x":12}})"), true},
      {"mirror", json::parse(R"({"p":{"x":"12"}})"), false},
      {"mirror", json(nullptr), false},
      {"setupStep", json::parse("4294967295"), true},
      {"setupStep", json::parse("4294967296"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    Settings s;
    // An entry in the map lets the refused mirror rows show that the old map survives, which an
    // empty map couldn't.
    s.mirror["old"] = MirrorGeom{1.0, 2.0, 3.0};
    Settings before = s;
    EXPECT_EQ(s.set(c.key, c.value), c.ok);
    // A refused value must leave the record untouched, with no half-applied change.
    if (!c.ok) {
      EXPECT_EQ(s, before);
    }
  }
}

TEST(SettingsSet, MirrorReplacesTheWholeMap) {
  Settings s;
  s.mirror["old"] = MirrorGeom{1.0, 2.0, 3.0};
  ASSERT_TRUE(s.set("mirror", json::parse(R"({"p":{"x":12}})")));
  // One entry means that "old" is gone: the new map takes the place of the old one and isn't
  // merged into it. A caller has to pass the entries it wants to keep.
  ASSERT_EQ(s.mirror.size(), 1u);
  EXPECT_EQ(s.mirror.at("p"), (MirrorGeom{12.0, std::nullopt, std::nullopt}));
  // The integer 12 is held as a double, so it is written as 12.0, and the two values that weren't
  // given are written as null.
  EXPECT_NE(settings_to_json(s, false).find(R"("p":{"x":12.0,"y":null,"shortEdge":null})"), std::string::npos);
}

// Each key reads into its own member and is written from it: changing one
// key changes that key alone, in both layouts of the record.
TEST(SettingsSet, EveryKeyOwnsItsMember) {
  // The keys come in the order in which the record is written. The array built below depends on
  // that, since the reader matches array elements to members by position.
  const auto defaults = settings_to_value(Settings::defaults());
  json as_array = json::array();
  json as_object = json::object();
  for (const auto& [key, old] : defaults.items()) {
    SCOPED_TRACE(key);
    using ojson = nlohmann::ordered_json;
    // Picks a value of the same type that differs from the default: a boolean is flipped, a string
    // gets an "x", a number grows by 7 (fps 60 becomes 67, setupStep 1 becomes 8), and what
    // remains is the mirror map.
    const ojson changed = old.is_boolean() ? ojson(!old.get<bool>())
                          : old.is_string() ? ojson(old.get<std::string>() + "x")
                          : old.is_number() ? ojson(old.get<uint32_t>() + 7)
                                            : ojson::parse(R"({"p":{"x":1.5,"y":null,"shortEdge":2.0}})");
    // Starting from a new record for each key makes a write into the wrong member visible, as two
    // keys would then differ from what the loop below expects.
    Settings s;
    ASSERT_TRUE(s.set(key, json(changed)));
    const auto after = settings_to_value(s);
    for (const auto& [other, v] : defaults.items()) EXPECT_EQ(after[other], other == key ? changed : v) << other;
    as_array.push_back(json(changed));
    as_object[key] = json(changed);
  }
  auto from_array = settings_from_value(as_array);
  auto from_object = settings_from_value(as_object);
  ASSERT_TRUE(from_array.has_value());
  ASSERT_TRUE(from_object.has_value());
  // One record was read by position and the other by name. If two members of the same type were
  // swapped in the array order, the two would differ here.
  EXPECT_EQ(*from_array, *from_object);
  // Plain json doesn't keep the order of writing, so this compares keys and values alone.
  EXPECT_EQ(json(settings_to_value(*from_array)), as_object);
}

TEST(SettingsSet, ChangesOnlyThatKey) {
  Settings s;
  s.appearance = "Dark";
  ASSERT_TRUE(s.set("fps", json(30)));
  Settings want;
  want.appearance = "Dark";
  want.fps = 30;
  EXPECT_EQ(s, want);
}

// ---- the file ----

TEST(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  Rig rig;
  EXPECT_EQ(load_settings(rig.data_dir), Settings::defaults());
  EXPECT_FALSE(std::filesystem::exists(rig.data_dir / "settings.json"));
  // A folder that doesn't exist is handled like a missing file and raises no error.
  EXPECT_EQ(load_settings(rig.data_dir / "missing" / "deeper"), Settings::defaults());
}

TEST(SettingsFile, UnreadableOrInvalidFileGivesDefaultsAndIsLeftAlone) {
  Rig rig;
  auto path = rig.data_dir / "settings.json";
  // The first two rows are valid JSON with a refused field, so a single bad field costs the whole
  // file and not just that key. The bytes must stay as they were, since loading isn't allowed to
  // overwrite what somebody may want to repair.
  for (std::string bad : {R"({"fps":"30"})", R"({"fps":30,"fps":30})", "not json", R"({"mirror":null})"}) {
    write_file(path, bad);
    EXPECT_EQ(load_settings(rig.data_dir), Settings::defaults()) << bad;
    EXPECT_EQ(slurp(path), bad);
  }
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // a directory in its place
  EXPECT_EQ(load_settings(rig.data_dir), Settings::defaults());
}

TEST(SettingsFile, PartialFileKeepsDefaultsAndNextSaveWritesAllKeys) {
  Rig rig;
  write_file(rig.data_dir / "settings.json", R"({"fps": 30, "bogus": [1,2,3]})");
  Settings s = load_settings(rig.data_dir);
  Settings want;
  want.fps = 30;
  EXPECT_EQ(s, want);
  save_settings_file(s, rig.data_dir);
  std::string expected = kDefaultsPretty;
  // The 9 is the length of "fps": 60 with its quotes. The expected text is otherwise the full
  // default record, so the unknown key "bogus" is gone after the save.
  expected.replace(expected.find("\"fps\": 60"), 9, "\"fps\": 30");
  EXPECT_EQ(slurp(rig.data_dir / "settings.json"), expected);
  EXPECT_EQ(temporaries_in(rig.data_dir), 0);
}

TEST(SettingsFile, SaveWritesTheExactPrettyBytesThroughTheTempFile) {
  Rig rig;
  rig.shared->settings.with([](Settings& s) {
    s.audio = true;
    s.mirror["q7xk2m4n5p6r"] = MirrorGeom{100.0, 50.25, std::nullopt};
  });
  // Saves from the shared state and not from a record passed in, so the edit above must be
  // finished and its lock released first.
  save_settings(*rig.shared);
  std::string bytes = slurp(rig.data_dir / "settings.json");
  EXPECT_EQ(bytes, R"({
  "appearance": "System",
  "style": "Native",
  "launchAtLogin": true,
  "discoverable": true,
  "showStats": true,
  "quality": "Auto",
  "fps": 60,
  "frame": "Auto",
  "keepOnTop": true,
  "audio": true,
  "dim": false,
  "remoteControl": true,
  "keysAsText": true,
  "showTouches": true,
  "trustDefault": true,
  "setupStep": 1,
  "setupDone": false,
  "mirror": {
    "q7xk2m4n5p6r": {
      "x": 100.0,
      "y": 50.25,
      "shortEdge": null
    }
  }
})");
  // Loading the file gives back the record in memory, including the null that stands for the
  // absent shortEdge.
  EXPECT_EQ(load_settings(rig.data_dir), settings_snapshot(*rig.shared));
  EXPECT_EQ(temporaries_in(rig.data_dir), 0);
}

TEST(SettingsFile, SaveCreatesTheDataDirectory) {
  Rig rig;
  // Neither "a" nor "a/b" exists yet, so the save has to create both levels before it can write.
  auto dir = rig.data_dir / "a" / "b";
  save_settings_file(Settings::defaults(), dir);
  EXPECT_EQ(slurp(dir / "settings.json"), kDefaultsPretty);
}

TEST(SettingsFile, FailedSaveIsSilentAndLeavesNoTemporary) {
  Rig rig;
  // A folder in the file's place makes the move fail, even for root.
  std::filesystem::create_directories(rig.data_dir / "settings.json" / "x");
  Settings s;
  s.fps = 30;
  save_settings_file(s, rig.data_dir);
  // The folder and its content are still there, so the failed move didn't clear its target, and
  // the temporary file was removed as well.
  EXPECT_TRUE(std::filesystem::is_directory(rig.data_dir / "settings.json" / "x"));
  EXPECT_EQ(temporaries_in(rig.data_dir), 0);
  std::filesystem::remove_all(rig.data_dir / "settings.json");
  save_settings_file(s, rig.data_dir);  // the next save writes the record whole
  EXPECT_EQ(load_settings(rig.data_dir), s);

  // A write that fails half-way (here the file size limit, which binds root
  // too) leaves the old file as it was.
  const std::string old_bytes = slurp(rig.data_dir / "settings.json");
  struct rlimit was {};
  // The old limit is kept for the restore below. Without it the rest of the process would go on
  // with the tiny one.
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write returns an error that the save can handle.
  auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = was;
  // Just the soft limit is lowered, so it can be raised again without special rights. Sixteen
  // bytes hold little more than the first line of the record, so the write stops part of the way
  // through.
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  Settings other = s;
  // This differs from the 30 on disk, so a save that got through would show in the bytes.
  other.fps = 60;
  save_settings_file(other, rig.data_dir);
  // The limit goes back before the signal handler does. In the other order, a write in between
  // could still end the process.
  setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(slurp(rig.data_dir / "settings.json"), old_bytes);
  EXPECT_EQ(temporaries_in(rig.data_dir), 0);
}

// ---- helpers on Shared ----

TEST(SettingsShared, EmitSendsTheCompactRecordToEveryWindow) {
  Rig rig;
  rig.shared->settings.with([](Settings& s) { s.dim = true; });
  emit_settings(*rig.shared);
  auto emits = rig.shell.pages->emits();
  ASSERT_EQ(emits.size(), 1u);
  // An empty label addresses the windows together, so one emit is enough and the count above is 1.
  EXPECT_EQ(emits[0].label, "");
  EXPECT_EQ(emits[0].event, "settings");
  EXPECT_EQ(emits[0].payload, settings_to_json(settings_snapshot(*rig.shared), false));
  rig.shell.pages->set_emit_ok(false);
  emit_settings(*rig.shared);  // a failed emit is ignored
}

TEST(SettingsShared, ControlMessageCarriesTheSixFields) {
  Rig rig;
  auto msg = settings_control_msg(*rig.shared);
  auto* d = std::get_if<orbilune_proto::Settings>(&msg.as_variant());
  ASSERT_NE(d, nullptr);
  // The values stand for quality, fps, audio, dim, touches and control, in that order. The last
  // four are booleans, so a swap among them compiles and has to be caught by value.
  EXPECT_EQ(*d, (orbilune_proto::Settings{"Auto", 60, false, false, true, true}));

  rig.shared->settings.with([](Settings& s) {
    // This isn't one of the usual choices, which shows that the message carries the string as it
    // is stored.
    s.quality = "720p-ish";
    s.fps = 30;
    s.audio = true;
    s.dim = true;
    s.showTouches = false;
    s.remoteControl = false;
  });
  msg = settings_control_msg(*rig.shared);
  EXPECT_EQ(std::get<orbilune_proto::Settings>(msg.as_variant()),
            (orbilune_proto::Settings{"720p-ish", 30, true, true, false, false}));
}

TEST(SettingsShared, PushSendsOnlyWhileLiveAndWithANode) {
  for (Menu menu : {Menu::Idle, Menu::Request, Menu::Connecting, Menu::Reconnecting, Menu::Error}) {
    // A new Rig for each status keeps a message sent under one from being counted under the next.
    Rig rig;
    rig.shared->status.with([&](AppStatus& s) { s.menu = menu; });
    push_settings(*rig.shared);
    EXPECT_TRUE(rig.node->raws().empty()) << menu_word(menu);
  }
  {
    Rig rig(RigOptions::without_node());
    rig.shared->status.with([](AppStatus& s) { s.menu = Menu::Live; });
    push_settings(*rig.shared);
    EXPECT_TRUE(rig.transcript->lines().empty());
  }
  Rig rig;
  rig.shared->status.with([](AppStatus& s) { s.menu = Menu::Live; });
  push_settings(*rig.shared);
  auto raws = rig.node->raws();
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(raws[0].channel, 0);
  // Encoding the same settings again gives the same bytes, so the push can be compared with a
  // message built separately.
  EXPECT_EQ(raws[0].bytes, orbilune_proto::encode(settings_control_msg(*rig.shared)));
}

// An independent decoder reads the pushed bytes as the phone would.
TEST(SettingsShared, PushedBytesDecodeWithAnIndependentCborReader) {
  // The variable lets a machine name another interpreter. Whichever one is used must have the
  // cbor2 module, or the exit check below fails.
  const char* env_py = std::getenv("ORBILUNE_PYTHON");
  std::string py = env_py ? env_py : "/usr/bin/python3";  // Debian's, which sees python3-cbor2
  Rig rig;
  rig.shared->settings.with([](Settings& s) {
    s.quality = "720p";
    s.fps = 30;
    s.audio = true;
    s.showTouches = false;
  });
  rig.shared->status.with([](AppStatus& s) { s.menu = Menu::Live; });
  push_settings(*rig.shared);
  auto raws = rig.node->raws();
  ASSERT_EQ(raws.size(), 1u);
  std::string hex;
  // The bytes go to the script as a command argument, where a zero byte would end the string. Two
  // hex digits per byte avoid that: 10 becomes "0a".
  for (uint8_t byte : raws[0].bytes) hex += fmt::format("{:02x}", byte);
  auto script = rig.data_dir / "decode.py";
  write_file(script,
             "import sys, json, cbor2\n"
             "v = cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
             "print(json.dumps(v, separators=(',', ':')))\n");
  std::string cmd = fmt::format("'{}' '{}' {}", py, script.string(), hex);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  // Reads at most 511 bytes and leaves the last one zero. The expected line is far shorter, so it
  // fits whole.
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  // The exit status is checked before the text, so a script that couldn't run is told apart from
  // one that decoded something else.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(buf, n),
            R"({"Settings":{"quality":"720p","fps":30,"audio":true,"dim":false,"show_touches":false,"control":true}})"
            "\n");
}

}  // namespace
}  // namespace orbilune
