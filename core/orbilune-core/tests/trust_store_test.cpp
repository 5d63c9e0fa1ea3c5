/*
 * Runs the peer store against real files in a temporary directory and checks the bytes on disk,
 * the entries in memory and the captured log lines. Most tests record peers through a store or
 * write peers.json by hand, then load a store from the same directory to see what was persisted.
 * Saving has two routes: record_live and remove have the file written by the time they return,
 * while apply_live changes memory only and the caller hands pending_save() to write or write_soon.
 * For that second route, flush or the end of the store's life brings the queued state to disk.
 */
#include "orbilune_core/trust_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>


#include "file_support.hpp"
#include "orbilune_base/log.hpp"

namespace fs = std::filesystem;
using namespace orbilune_core;
using namespace orbilune_core::identity;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using orbilune_test::names_in;
using orbilune_test::slurp;
using orbilune_test::spit;
using orbilune_test::TempDir;

namespace {

// A key of one repeated byte: the same b gives the same key, and so the same peer id, wherever it
// is used.
Key32 key(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

// The id comes from the same key(b) that callers pass beside it, so key and id agree unless a test
// overwrites the id.
types::PeerInfo peer(uint8_t b, std::string name) {
  return {peer_id_of(key(b)), std::move(name), "Pixel 8", "android"};
}

// Keeps order and duplicates, so a test can assert the exact sequence.
std::vector<std::string> ids(const std::vector<types::TrustedPeer>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

// A stored peer for files written by hand. Entries built here share one public key, so the tests
// tell them apart by id.
StoredPeer entry(std::string id, uint64_t used, std::optional<std::string> addr) {
  return {std::move(id), "n", "m", "o", used, std::move(addr), std::string(64, 'a')};
}

// A store local to a test body is destroyed before these members, so a write finished by its
// destructor still finds the directory in place.
class TrustStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "peers.json"; }
  TempDir dir_;
  orbilune_log::CaptureSink sink_;
};

TEST_F(TrustStoreTest, ExactFileBytes) {
  auto store = TrustStore::load(dir_.path());
  store.save();
  EXPECT_EQ(slurp(file()), "{\n  \"peers\": []\n}");

  // The quotes in the name exercise JSON escaping. The second peer has no address, which must
  // appear as an explicit null, not as a left-out field.
  store.record_live(key(1), peer(1, "Pixel \"8\""), std::string("192.168.1.7:40000"), 1700000000123);
  store.record_live(key(2), peer(2, "Tab"), std::nullopt, 5);
  const std::string expected = "{\n"
                               "  \"peers\": [\n"
                               "    {\n"
                               "      \"id\": \"" + peer_id_of(key(1)) + "\",\n"
                               "      \"name\": \"Pixel \\\"8\\\"\",\n"
                               "      \"model\": \"Pixel 8\",\n"
                               "      \"os\": \"android\",\n"
                               "      \"last_used\": 1700000000123,\n"
                               "      \"last_addr\": \"192.168.1.7:40000\",\n"
                               "      \"public_key\": \"" + hex_encode(key(1)) + "\"\n"
                               "    },\n"
                               "    {\n"
                               "      \"id\": \"" + peer_id_of(key(2)) + "\",\n"
                               "      \"name\": \"Tab\",\n"
                               "      \"model\": \"Pixel 8\",\n"
                               "      \"os\": \"android\",\n"
                               "      \"last_used\": 5,\n"
                               "      \"last_addr\": null,\n"
                               "      \"public_key\": \"" + hex_encode(key(2)) + "\"\n"
                               "    }\n"
                               "  ]\n"
                               "}";
  EXPECT_EQ(slurp(file()), expected);
  // Readable and writable by the owner only.
  EXPECT_EQ(orbilune_test::mode_of(file()), 0600u);
  // Any temporary file used while saving must be gone afterwards.
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("peers.json"));

  // And it reads back to the same entries.
  auto again = TrustStore::load(dir_.path());
  EXPECT_EQ(again.entries(), store.entries());
}

TEST_F(TrustStoreTest, OddNamesNeverMakeTheSaveThrow) {
  auto store = TrustStore::load(dir_.path());
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so each becomes its own U+FFFD (EF BF BD). The
  // control byte 0x01 is valid UTF-8 and is kept as an escape.
  store.record_live(key(1), peer(1, std::string("bad \xff\xfe utf8 \x01")), std::nullopt, 1);
  const std::string text = slurp(file());
  EXPECT_THAT(text, HasSubstr("bad \xEF\xBF\xBD\xEF\xBF\xBD utf8 \\u0001"));
  EXPECT_THAT(sink_.texts("orbilune_core::identity"), IsEmpty());
}

// Entries are matched by public key: the changed id neither adds a third entry nor replaces the
// stored id, while name, model, os and last use are overwritten.
TEST_F(TrustStoreTest, RecordLiveUpdatesInPlace) {
  auto store = TrustStore::load(dir_.path());
  store.record_live(key(1), peer(1, "A"), std::string("10.0.0.1:1"), 10);
  store.record_live(key(2), peer(2, "B"), std::string("10.0.0.2:2"), 20);
  auto renamed = peer(1, "A2");
  renamed.id = "ignored-new-id";
  renamed.model = "M2";
  renamed.os = "os2";
  store.record_live(key(1), renamed, std::nullopt, 30);
  ASSERT_EQ(store.entries().size(), 2u);
  const auto& a = store.entries()[0];
  EXPECT_EQ(a.id, peer_id_of(key(1)));  // the id stays
  EXPECT_EQ(a.name, "A2");
  EXPECT_EQ(a.model, "M2");
  EXPECT_EQ(a.os, "os2");
  EXPECT_EQ(a.last_used, 30u);
  EXPECT_EQ(a.last_addr, "10.0.0.1:1");  // an absent address keeps the stored one
  store.record_live(key(1), renamed, std::string("10.0.0.9:9"), 31);
  EXPECT_EQ(store.entries()[0].last_addr, "10.0.0.9:9");
  EXPECT_EQ(TrustStore::load(dir_.path()).entries(), store.entries());
}

TEST_F(TrustStoreTest, WritesNeverGoBackToAnOlderState) {
  {
    auto store = TrustStore::load(dir_.path());
    (void)store.apply_live(key(1), peer(1, "A"), std::nullopt, 1);
    // A snapshot holding only the first peer. The later one, `two`, holds both, so the file shows
    // which of them was written last.
    auto one = store.pending_save();
    EXPECT_FALSE(store.apply_live(key(1), peer(1, "A"), std::nullopt, 2));  // known: not added
    EXPECT_TRUE(store.apply_live(key(2), peer(2, "B"), std::nullopt, 3));
    auto two = store.pending_save();
    ASSERT_TRUE(one && two);
    store.write_soon(*two);
    store.write(*one);  // overtaken: not written over the newer state
    // Waits for the queued write; without it the file could be read before the writer's thread has
    // finished.
    store.flush();
    EXPECT_EQ(TrustStore::load(dir_.path()).entries(), store.entries());

    (void)store.apply_live(key(1), peer(1, "A2"), std::nullopt, 4);
    // Deliberately not followed by flush(), so only the store's destructor can guarantee that the
    // name A2 reaches the disk.
    store.write_soon(*store.pending_save());
  }
  // What was left to the writer is on disk once the store is gone.
  auto again = TrustStore::load(dir_.path());
  ASSERT_EQ(again.entries().size(), 2u);
  EXPECT_EQ(again.entries()[0].name, "A2");
  EXPECT_EQ(again.entries()[0].last_used, 4u);
}

TEST_F(TrustStoreTest, AnOlderStateOfferedWhileANewerIsBeingWrittenIsSkipped) {
  // The older write() must not slip in behind the newer state that the writer's
  // thread has already taken: the rounds sweep the moment of the write() across
  // the writer's wake-up and its write.
  for (int round = 0; round < 200; ++round) {
    // A fresh directory for each round, so a file from an earlier round cannot make a later one
    // pass.
    const auto dir = dir_.path() / std::to_string(round);
    std::filesystem::create_directories(dir);
    auto store = TrustStore::load(dir);
    (void)store.apply_live(key(1), peer(1, "A"), std::nullopt, 1);
    auto one = store.pending_save();
    (void)store.apply_live(key(2), peer(2, "B"), std::nullopt, 2);
    auto two = store.pending_save();
    ASSERT_TRUE(one && two);
    store.write_soon(*two);
    // Steps from 0 to 990 microseconds, with each delay tried twice: rounds 57 and 157 both wait
    // 570.
    std::this_thread::sleep_for(std::chrono::microseconds(10 * (round % 100)));
    store.write(*one);
    store.flush();
    // One entry here would mean that the older state had replaced the newer one.
    ASSERT_EQ(TrustStore::load(dir).entries().size(), 2u) << "round " << round;
  }
}

// b and c tie at 9 and keep their file order; a, at 5, comes last.
TEST_F(TrustStoreTest, ListIsNewestFirstAndStable) {
  spit(file(), TrustStore::to_json({entry("a", 5, std::nullopt), entry("b", 9, std::nullopt),
                                    entry("c", 9, std::nullopt)}));
  auto store = TrustStore::load(dir_.path());
  EXPECT_THAT(ids(store.list()), ElementsAre("b", "c", "a"));
}

TEST_F(TrustStoreTest, FindByAddrMatchesTheHostOnly) {
  spit(file(), TrustStore::to_json({entry("v6", 1, "[fe80::1]:5000"), entry("v4", 2, "192.168.1.7:40000"),
                                    entry("noport", 3, "192.168.1.8"), entry("none", 4, std::nullopt)}));
  auto store = TrustStore::load(dir_.path());
  struct Case {
    std::string host;
    std::optional<std::string> id;
  };
  for (const auto& c : std::vector<Case>{{"fe80::1", "v6"},
                                         {"[fe80::1]", "v6"},
                                         {"[[fe80::1]]", "v6"},
                                         {"192.168.1.7", "v4"},
                                         {"192.168.1.70", std::nullopt},
                                         {"192.168.1.8", std::nullopt},
                                         {"FE80::1", std::nullopt},
                                         {"", std::nullopt}}) {
    auto found = store.find_by_addr(c.host);
    EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.id) << c.host;
  }
}

// Two entries share the highest last use, 7, and the later one in the file wins. This is the
// reverse of list(), where the earlier of two equals comes first.
TEST_F(TrustStoreTest, FindByAddrPrefersTheMostRecentThenTheLater) {
  spit(file(), TrustStore::to_json({entry("old", 1, "10.0.0.5:1"), entry("new", 7, "10.0.0.5:2"),
                                    entry("tie", 7, "10.0.0.5:3"), entry("older", 2, "10.0.0.5:4")}));
  auto store = TrustStore::load(dir_.path());
  EXPECT_EQ(store.find_by_addr("10.0.0.5")->id, "tie");
}

TEST_F(TrustStoreTest, RemoveSavesOnlyWhenSomethingWasRemoved) {
  spit(file(), TrustStore::to_json({entry("a", 1, std::nullopt), entry("b", 2, std::nullopt),
                                    entry("a", 3, std::nullopt)}));
  auto store = TrustStore::load(dir_.path());
  // With the file deleted, its reappearance is the proof that a save took place.
  fs::remove(file());
  EXPECT_EQ(store.remove("zzz"), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));  // nothing saved
  // Ids may repeat in a file. One call removes only the first match, so b and the second a (last
  // used 3) remain.
  auto removed = store.remove("a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->last_used, 1u);  // the first one
  ASSERT_TRUE(fs::exists(file()));
  auto again = TrustStore::load(dir_.path());
  ASSERT_EQ(again.entries().size(), 2u);
  EXPECT_EQ(again.entries()[0].id, "b");
  EXPECT_EQ(again.entries()[1].id, "a");
}

TEST_F(TrustStoreTest, ReadingRules) {
  const std::string k(64, 'a');
  auto one = [&](const std::string& fields) { return "{\"peers\": [{" + fields + "}]}"; };
  // Leaves out last_used, which is required, so that each case can supply it, spoil it or omit it.
  const std::string base = "\"id\":\"x\",\"name\":\"n\",\"model\":\"m\",\"os\":\"o\",\"public_key\":\"" + k + "\"";
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::string> addr;
  };
  // A missing last_addr and a null one both read as no address. Unknown fields are skipped, even
  // with repeated names inside them, but a repeated name in a peer or at the top level rejects the
  // whole text.
  const std::vector<Case> cases = {
      {one(base + ",\"last_used\":1"), true, std::nullopt},
      {one(base + ",\"last_used\":1,\"last_addr\":null"), true, std::nullopt},
      {one(base + ",\"last_used\":1,\"last_addr\":\"h:1\",\"extra\":{\"id\":1,\"id\":2}"), true, "h:1"},
      {"{\"x\": 1, \"peers\": []}  \n", true, std::nullopt},
      {one(base), false, std::nullopt},                                           // no last_used
      {one(base + ",\"last_used\":-1"), false, std::nullopt},                     // negative
      {one(base + ",\"last_used\":1.5"), false, std::nullopt},                    // not an integer
      {one(base + ",\"last_used\":\"1\""), false, std::nullopt},                  // wrong type
      {one(base + ",\"last_used\":1,\"last_addr\":5"), false, std::nullopt},      // wrong type
      {one(base + ",\"last_used\":1,\"name\":\"again\""), false, std::nullopt},   // duplicate
      {"{\"peers\": [], \"peers\": []}", false, std::nullopt},                    // duplicate
      {"{\"peers\": []} []", false, std::nullopt},                                // trailing
      {"{}", false, std::nullopt},
      {"[]", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = TrustStore::parse(c.text);
    EXPECT_EQ(bool(parsed), c.ok) << c.text << (parsed ? "" : " -> " + parsed.error());
    // One accepted text has an empty peer list, where front() would be undefined.
    if (parsed && !parsed->empty()) {
      EXPECT_EQ(parsed->front().last_addr, c.addr) << c.text;
      EXPECT_EQ(parsed->front().public_key, k);
    }
  }
}

TEST_F(TrustStoreTest, InvalidFileIsMovedAsideBeforeAnythingSavesOverIt) {
  // Well-formed JSON that lacks only last_used, so the fault lies in the content and the logged
  // reason can name peer 0 and the field.
  const std::string bad = "{\"peers\": [{\"id\": \"x\", \"name\": \"n\", \"model\": \"m\", \"os\": \"o\", "
                          "\"public_key\": \"" + std::string(64, 'a') + "\"}]}";
  spit(file(), bad);
  auto store = TrustStore::load(dir_.path());
  EXPECT_TRUE(store.entries().empty());
  auto names = names_in(dir_.path());
  // A single name means that peers.json itself is gone: the file was renamed, not copied.
  ASSERT_EQ(names.size(), 1u);
  ASSERT_THAT(names[0], StartsWith("peers.json.unreadable-"));
  EXPECT_EQ(slurp(dir_.path() / names[0]), bad);
  EXPECT_THAT(sink_.lines(),
              ElementsAre("WARN orbilune_core::identity: peers.json unreadable (peer 0: missing field `last_used`); "
                          "moved aside to " + (dir_.path() / names[0]).string()));
  // This save creates a new peers.json; the file moved aside must keep its old bytes.
  store.record_live(key(3), peer(3, "C"), std::nullopt, 1);
  EXPECT_EQ(slurp(dir_.path() / names[0]), bad);
  EXPECT_EQ(TrustStore::load(dir_.path()).entries().size(), 1u);
}

TEST_F(TrustStoreTest, UnreadableFileIsMovedAsideToo) {
  // A directory in the file's place fails to read whatever the user's permissions, so the test
  // also works when run as root.
  fs::create_directories(file() / "inner");  // exists, but reading it fails
  auto store = TrustStore::load(dir_.path());
  EXPECT_TRUE(store.entries().empty());
  auto names = names_in(dir_.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], StartsWith("peers.json.unreadable-"));
  // The end of the message is the system's error text, so only the part up to the path is
  // compared.
  ASSERT_EQ(sink_.lines().size(), 1u);
  EXPECT_THAT(sink_.lines()[0], StartsWith("WARN orbilune_core::identity: peers.json unreadable (read " +
                                           file().string() + ": "));
}

// A missing file is the normal first start: no warning is logged, and loading alone does not
// create the file.
TEST_F(TrustStoreTest, MissingFileLoadsEmptyWithoutAWord) {
  auto store = TrustStore::load(dir_.path());
  EXPECT_TRUE(store.entries().empty());
  EXPECT_TRUE(sink_.lines().empty());
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(TrustStoreTest, FailedSaveIsLoggedAndKeepsTheChangeInMemory) {
  // This constructor takes the file path itself, where load takes the directory. The parent does
  // not exist, so opening the file for writing fails.
  TrustStore store(dir_.path() / "no-such-dir" / "peers.json");
  store.record_live(key(1), peer(1, "A"), std::nullopt, 1);
  EXPECT_EQ(store.entries().size(), 1u);
  ASSERT_EQ(sink_.lines().size(), 1u);
  EXPECT_THAT(sink_.lines()[0], StartsWith("ERROR orbilune_core::identity: saving peers.json failed: open "));
}

}  // namespace
