/*
 * Checks how a device's X25519 key pair is parsed, written to identity.json and loaded at a start,
 * with or without a secret store. The helpers and the atomic writer come first, then the JSON
 * rules, then whole starts through Identity::load_or_create. Those starts run in the LoadTest
 * fixture, which supplies a data directory and a log capture, while FakeStore plays the store from
 * a script of answers. A start is judged by its result, the exact bytes left in the file, the
 * calls made to the store and the log lines. Two rules run through the load tests: the private key
 * leaves the file only once the store holds it, and a key that is known to exist but cannot be had
 * stops the start instead of being replaced.
 */
#include "orbilune_core/identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>

#include <fmt/format.h>

#include "file_support.hpp"
#include "orbilune_base/log.hpp"

namespace fs = std::filesystem;
using namespace orbilune_core;
using namespace orbilune_core::identity;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using orbilune_test::mode_of;
using orbilune_test::names_in;
using orbilune_test::slurp;
using orbilune_test::spit;
using orbilune_test::TempDir;

namespace {

constexpr std::string_view kTarget = "orbilune_core::identity";

// The text must be a valid key, 64 lower-case hex digits, because the parse result is dereferenced
// without a check.
Key32 key_of(std::string_view hex) { return *parse_hex_key(hex); }

Key32 filled(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

// A scripted store: each get() pops the next answer (the last one repeats);
// set() answers from its own script and remembers what it was given.
class FakeStore final : public SecretStore {
 public:
  using GetAnswer = orbilune_base::Expected<std::optional<std::vector<uint8_t>>, CoreError>;

  // The label is what the tests expect to find again in the file's key_store field and in log and
  // error messages.
  explicit FakeStore(std::string label = "keychain:test") : label_(std::move(label)) {}

  // Answers are handed out in the order they were added. Returning the store itself lets a test
  // chain on_get() and on_set() in one statement.
  FakeStore& on_get(GetAnswer a) {
    gets_.push_back(std::move(a));
    return *this;
  }
  FakeStore& on_set(orbilune_base::Expected<void, CoreError> a) {
    sets_.push_back(std::move(a));
    return *this;
  }
  // get() returns whatever set() stored last (a well-behaved store).
  FakeStore& remember() {
    // From here on get() ignores the scripted answers and reflects `stored`, which set() still
    // fills according to its own script.
    remember_ = true;
    return *this;
  }

  // Remember mode wins over the script. With no script the store counts as reachable but empty,
  // which is a success holding no key, not an error. Otherwise the front answer is copied and
  // removed only while another one follows: with {none, same} the first call gives none, and the
  // second and later calls give the key.
  GetAnswer get() override {
    ++get_calls;
    if (remember_) {
      if (!stored) return std::optional<std::vector<uint8_t>>();
      return std::optional<std::vector<uint8_t>>(*stored);
    }
    if (gets_.empty()) return std::optional<std::vector<uint8_t>>();
    GetAnswer a = gets_.front();
    if (gets_.size() > 1) gets_.pop_front();
    return a;
  }
  // Without a script each call succeeds. The call is counted even when the scripted answer is a
  // failure, but `stored` changes only on success, so a test can tell an attempted write from one
  // that was accepted.
  orbilune_base::Expected<void, CoreError> set(std::span<const uint8_t> key) override {
    ++set_calls;
    orbilune_base::Expected<void, CoreError> a{};
    if (!sets_.empty()) {
      a = sets_.front();
      if (sets_.size() > 1) sets_.pop_front();
    }
    if (a) stored = std::vector<uint8_t>(key.begin(), key.end());
    return a;
  }
  std::string label() const override { return label_; }

  int get_calls = 0;
  int set_calls = 0;
  // The last key that set() accepted, empty until then. In remember mode it is also what get()
  // returns.
  std::optional<std::vector<uint8_t>> stored;

 private:
  std::string label_;
  // The front is the next answer; the last remaining one is never popped, so a script of one
  // answer serves any number of calls.
  std::deque<GetAnswer> gets_;
  std::deque<orbilune_base::Expected<void, CoreError>> sets_;
  bool remember_ = false;
};

// Returns an optional rather than a plain vector so that the result can be passed straight to
// on_get() as a successful answer that holds a key.
std::optional<std::vector<uint8_t>> bytes(const Key32& k) { return std::vector<uint8_t>(k.begin(), k.end()); }

const std::string kPrivHex = "a8abababababababababababababababababababababababababababababab6b";
// X25519 public key of kPrivHex (computed independently below as well).
std::string pub_hex_of(const std::string& priv_hex) { return hex_encode(public_key_of(key_of(priv_hex))); }

// Builds the text the tests expect in identity.json, which they compare as a whole. It therefore
// has to match the real writer byte for byte: private_key, public_key, key_store in that order,
// two spaces of indent and no newline after the closing brace. An absent value drops its line
// entirely instead of writing null.
std::string file_json(const std::optional<std::string>& priv, const std::string& pub,
                      const std::optional<std::string>& store) {
  std::string out = "{\n";
  if (priv) out += fmt::format("  \"private_key\": \"{}\",\n", *priv);
  out += fmt::format("  \"public_key\": \"{}\"", pub);
  if (store) out += fmt::format(",\n  \"key_store\": \"{}\"", *store);
  out += "\n}";
  return out;
}

// --- peer identifier, hex, X25519 ---

TEST(PeerIdTest, KnownVectors) {
  // Fixed pairs pin the derivation itself. The later tests get their expected identifiers from
  // peer_id_of too, so they would still pass if its result changed.
  EXPECT_EQ(peer_id_of(key_of("8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f")), "dyobo67eun6k");
  EXPECT_EQ(peer_id_of(key_of("07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c")), "7uihnrqh26rp");
}

TEST(PeerIdTest, AlwaysTwelveBase32Characters) {
  // The keys are random, so 64 rounds give 768 characters to check against the lower-case base32
  // alphabet, a to z and 2 to 7.
  for (int i = 0; i < 64; ++i) {
    auto id = Identity::generate();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->id.size(), 12u);
    for (char c : id->id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << id->id;
    EXPECT_EQ(id->id, peer_id_of(id->public_key));
    EXPECT_EQ(id->public_key, public_key_of(id->private_key));
  }
}

TEST(HexKeyTest, StrictLowerCaseSixtyFourDigits) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const std::string good(64, 'a');
  // The cases also fix which complaint comes first. 63 digits are reported as odd, not as too
  // short; 62 and 66 digits are sound hex of 31 and 33 bytes, so there the length is named; the
  // empty text is sound hex of zero bytes. A leading space is an invalid character, not something
  // to trim, and positions count from zero.
  const std::vector<Case> cases = {
      {good, ""},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", ""},
      {std::string(63, 'a'), "bad hex key: odd number of digits"},
      {"A" + std::string(63, 'a'), "bad hex key: invalid character at position 0"},
      {std::string(62, 'a') + "aG", "bad hex key: invalid character at position 63"},
      {std::string(62, 'a'), "key must be 32 bytes"},
      {std::string(66, 'a'), "key must be 32 bytes"},
      {"", "key must be 32 bytes"},
      {" " + std::string(63, 'a'), "bad hex key: invalid character at position 0"},
  };
  for (const auto& c : cases) {
    auto k = parse_hex_key(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(k) << c.text;
      EXPECT_EQ(hex_encode(*k), c.text);
    } else {
      ASSERT_FALSE(k) << c.text;
      EXPECT_EQ(k.error().text(), c.error) << c.text;
    }
  }
}

TEST(X25519Test, PublicFromPrivateMatchesPythonCryptography) {
  // The variable picks the interpreter, and an empty value counts as unset. The interpreter needs
  // the cryptography package: if the import fails, the script exits with an error and the pclose
  // check below fails the test.
  const char* py = std::getenv("ORBILUNE_PYTHON");
  std::string python = py && *py ? py : "/usr/bin/python3";
  // X25519 clears or sets certain bits of a private key before using it. A key of 0xff bytes has
  // bits that must be cleared, so it shows whether public_key_of does this the same way as the
  // other implementation.
  std::vector<Key32> privs = {filled(0), filled(0xff), key_of(kPrivHex)};
  for (int i = 0; i < 5; ++i) privs.push_back(Identity::generate()->private_key);
  std::string arg;
  // Hex digits need no shell quoting, so the keys can be joined with spaces. Each becomes one
  // argument, and the script prints one line per key in the same order.
  for (const auto& k : privs) arg += hex_encode(k) + " ";
  const std::string cmd = python +
                          " -c \"import sys\nfrom cryptography.hazmat.primitives.asymmetric.x25519 import "
                          "X25519PrivateKey\nfrom cryptography.hazmat.primitives import serialization as s\nfor h in "
                          "sys.argv[1:]:\n  k=X25519PrivateKey.from_private_bytes(bytes.fromhex(h))\n  "
                          "print(k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())\" " +
                          arg;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // The output has been read to its end by now, so the child cannot be stuck on a full pipe. The
  // status is 0 only if the script ended normally with exit code 0.
  ASSERT_EQ(::pclose(p), 0) << out;
  std::istringstream lines(out);
  for (const auto& k : privs) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(hex_encode(public_key_of(k)), line);
  }
}

// --- the atomic writer ---

TEST(WriteAtomicTest, ReplacesWithOwnerOnlyFileAndNoTemporaryLeft) {
  TempDir d;
  const auto target = d.path() / "peers.json";
  // The old file is then opened to group and others, so that 0600 at the end shows the mode
  // belongs to the new file and was not carried over from the one it replaced.
  spit(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_atomic(target, std::string_view("new content")));
  EXPECT_EQ(slurp(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_THAT(names_in(d.path()), ElementsAre("peers.json"));
}

TEST(WriteAtomicTest, LeftoverTemporaryOrPlantedLinkIsNeverWrittenThrough) {
  TempDir d;
  const auto target = d.path() / "identity.json";
  // Stands for a file left by an interrupted write and open to everybody. If the writer reused
  // this name, the content would change from \"stale\" and the wide mode could end up on the
  // target.
  const auto tmp = d.path() / "identity.tmp";
  const auto victim = d.path() / "victim";
  spit(tmp, "stale");
  ::chmod(tmp.c_str(), 0666);
  spit(victim, "precious");
  // Here the target itself is a link to another file. Opening it for writing would follow the link
  // and overwrite `victim`; the test wants the link replaced by a regular file and `victim` left
  // as it was.
  fs::create_symlink(victim, target);
  ASSERT_TRUE(write_atomic(target, std::string_view("secret")));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(target), "secret");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(slurp(tmp), "stale");
  EXPECT_EQ(slurp(victim), "precious");
}

TEST(WriteAtomicTest, OpenFailureNamesThePathItCouldNotOpen) {
  TempDir d;
  const auto target = d.path() / "missing-dir" / "identity.json";
  auto r = write_atomic(target, std::string_view("x"));
  ASSERT_FALSE(r);
  // The colon straight after missing-dir matters: the message must name the directory that could
  // not be opened, not the path of the target inside it.
  EXPECT_THAT(r.error().text(), StartsWith(fmt::format("open {}: ", (d.path() / "missing-dir").string())));
}

// --- identity.json ---

TEST(IdentityFileTest, ExactBytes) {
  IdentityFile f;
  f.private_key = std::string(64, 'b');
  f.public_key = std::string(64, 'c');
  EXPECT_EQ(f.to_json(), "{\n  \"private_key\": \"" + std::string(64, 'b') + "\",\n  \"public_key\": \"" +
                             std::string(64, 'c') + "\"\n}");
  // Without a private key the field is left out, not written as null, and key_store comes after
  // public_key.
  IdentityFile g;
  g.public_key = std::string(64, 'c');
  g.key_store = "keychain:com.example";
  EXPECT_EQ(g.to_json(), "{\n  \"public_key\": \"" + std::string(64, 'c') +
                             "\",\n  \"key_store\": \"keychain:com.example\"\n}");
}

TEST(IdentityFileTest, ReadingRules) {
  struct Case {
    std::string text;
    std::optional<std::string> priv;
    std::string pub;
    std::optional<std::string> store;
    std::string error;  // non-empty: must fail with a message containing it
  };
  // An object may have its fields in any order, and unknown fields are skipped even when nested or
  // repeated. An array is read by position as private key, public key, store, and must have all
  // three places, so two entries are an error. Null means absent for the two optional fields but
  // is a type error for public_key. An empty public_key parses, because the hex is checked later,
  // in load_or_create.
  const std::vector<Case> cases = {
      {R"({"public_key":"p","private_key":"k","key_store":"s"})", "k", "p", "s", ""},
      {R"({"private_key":null,"public_key":"p","key_store":null,"extra":[1,{"public_key":1}]})", std::nullopt, "p",
       std::nullopt, ""},
      {R"(["k","p","s"])", "k", "p", "s", ""},
      {R"([null,"p",null])", std::nullopt, "p", std::nullopt, ""},
      {"  {\"public_key\":\"\"}\n\t ", std::nullopt, "", std::nullopt, ""},
      {R"({"private_key":"k"})", {}, "", {}, "missing field `public_key`"},
      {R"({"public_key":"p","public_key":"q"})", {}, "", {}, "duplicate field `public_key`"},
      {R"({"public_key":"p","x":1,"x":2})", std::nullopt, "p", std::nullopt, ""},
      {R"({"public_key":null})", {}, "", {}, "invalid type for `public_key`"},
      {R"({"public_key":"p","private_key":5})", {}, "", {}, "invalid type for `private_key`"},
      {R"({"public_key":"p"} x)", {}, "", {}, "syntax error"},
      {R"(["k","p"])", {}, "", {}, "invalid length 2"},
      {"not json", {}, "", {}, "syntax error"},
      {"", {}, "", {}, "syntax error"},
      {"\"text\"", {}, "", {}, "invalid type"},
  };
  for (const auto& c : cases) {
    auto f = IdentityFile::parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(f) << c.text << " -> " << f.error();
      EXPECT_EQ(f->private_key, c.priv) << c.text;
      EXPECT_EQ(f->public_key, c.pub) << c.text;
      EXPECT_EQ(f->key_store, c.store) << c.text;
    } else {
      ASSERT_FALSE(f) << c.text;
      EXPECT_THAT(f.error(), HasSubstr(c.error)) << c.text;
    }
  }
}

TEST(IdentityFileTest, ParseErrorsNeverQuoteTheContent) {
  // The long run of one letter makes even a four-character piece of the key recognisable in a
  // message. The three texts break the JSON in different places: after the complete value, at a
  // value without quotes, and inside a string that never ends.
  const std::string secret = std::string(60, 'e') + "1234";
  for (const std::string& text : {"{\"private_key\": \"" + secret + "\" " + secret + "}",
                                  "{\"private_key\": " + secret + "}", "{\"private_key\": \"" + secret}) {
    auto f = IdentityFile::parse(text);
    ASSERT_FALSE(f);
    EXPECT_THAT(f.error(), ::testing::Not(HasSubstr("eeee"))) << f.error();
    EXPECT_THAT(f.error(), ::testing::Not(HasSubstr("last read"))) << f.error();
  }
}

// --- load_or_create ---

class LoadTest : public ::testing::Test {
 protected:
  // The fixture does not create this directory, so a test that begins without write_file also
  // shows that load_or_create creates it.
  fs::path dir() const { return tmp_.path() / "data"; }
  fs::path file() const { return dir() / "identity.json"; }
  std::vector<std::string> logs() const { return sink_.texts(kTarget); }
  // Keeps the whole line, level included, so a test can compare severity and text in one string.
  // The colon after the target leaves out lines of targets that merely begin with the same name.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& l : sink_.lines())
      if (l.find(std::string(kTarget) + ":") != std::string::npos) out.push_back(l);
    return out;
  }
  // Can be called again within a test to put the file back to a known content before the next
  // start.
  void write_file(const std::string& text) {
    fs::create_directories(dir());
    spit(file(), text);
  }

  TempDir tmp_;
  // Lines pile up over the whole test. A test that starts several times calls clear() in between,
  // so that the expected list covers the latest start alone.
  orbilune_log::CaptureSink sink_;
};

TEST_F(LoadTest, FirstStartWithoutStoreGeneratesAndWritesBothKeys) {
  // A null store means that there is no secret store, so the private key has to live in the file
  // itself.
  auto id = Identity::load_or_create(dir(), nullptr);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(slurp(file()), file_json(hex_encode(id->private_key), hex_encode(id->public_key), std::nullopt));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_THAT(names_in(dir()), ElementsAre("identity.json"));
  EXPECT_THAT(log_lines(), ElementsAre("INFO orbilune_core::identity: generated new identity peer_id=" + id->id));

  // The second start reads it back and writes nothing.
  sink_.clear();
  // Comparing the write time also catches a rewrite with identical bytes, which a comparison of
  // the content would miss.
  const auto before = fs::last_write_time(file());
  auto again = Identity::load_or_create(dir(), nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->private_key, id->private_key);
  EXPECT_EQ(again->id, id->id);
  EXPECT_EQ(fs::last_write_time(file()), before);
  EXPECT_THAT(logs(), IsEmpty());
}

TEST_F(LoadTest, BadHexKeysStopTheStart) {
  const std::string pub = pub_hex_of(kPrivHex);
  struct Case {
    std::string text;
    std::string error;
  };
  std::string upper = kPrivHex;
  upper[0] = 'A';
  // These files parse as JSON but hold a bad key, and they stop the start instead of being moved
  // aside. The last one has no private key and a public key of 62 digits, or 31 bytes: the length
  // is reported, not the missing private key, so the public key is parsed before that refusal.
  const std::vector<Case> cases = {
      {file_json(upper, pub, std::nullopt), "bad hex key: invalid character at position 0"},
      {file_json(kPrivHex.substr(1), pub, std::nullopt), "bad hex key: odd number of digits"},
      {file_json(std::nullopt, pub.substr(2), std::nullopt), "key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    auto id = Identity::load_or_create(dir(), nullptr);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().text(), c.error);
    EXPECT_EQ(slurp(file()), c.text);  // not moved aside, not rewritten
    EXPECT_THAT(names_in(dir()), ElementsAre("identity.json"));
  }
}

TEST_F(LoadTest, UnparsableFileIsMovedAsideAndReplaced) {
  // The second text is valid JSON without public_key, which counts as unreadable just like plain
  // garbage. The directory is removed in each round so that the count of two names below does not
  // include the file moved aside in the round before.
  for (const std::string& text : std::vector<std::string>{"not json at all", "{\"private_key\": \"" + kPrivHex + "\"}"}) {
    fs::remove_all(dir());
    sink_.clear();
    write_file(text);
    auto id = Identity::load_or_create(dir(), nullptr);
    ASSERT_TRUE(id) << id.error().text();
    auto names = names_in(dir());
    ASSERT_EQ(names.size(), 2u);
    // The indexes rely on identity.json being listed before the longer name that begins with it.
    EXPECT_EQ(names[0], "identity.json");
    ASSERT_THAT(names[1], StartsWith("identity.json.unreadable-"));
    const std::string ms = names[1].substr(std::string("identity.json.unreadable-").size());
    EXPECT_FALSE(ms.empty());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(slurp(dir() / names[1]), text);  // kept, never deleted
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], StartsWith("WARN orbilune_core::identity: identity.json unreadable ("));
    EXPECT_THAT(lines[0], HasSubstr("); moved aside to " + (dir() / names[1]).string()));
    // The warning quotes the parse error, and the second text contains the private key, so the key
    // must not reach the log by that way.
    EXPECT_THAT(lines[0], ::testing::Not(HasSubstr(kPrivHex)));
    EXPECT_EQ(lines[1], "INFO orbilune_core::identity: generated new identity peer_id=" + id->id);
  }
}

TEST_F(LoadTest, UnparsableFileWithStoreKeyUsesTheStoreKey) {
  // A broken file is no reason for a new identity while the store still has the key. The start
  // takes that key, writes a new file that points to the store, and has nothing to store, hence
  // zero set() calls.
  write_file("{{{");
  auto store = std::make_shared<FakeStore>();
  store->on_get(bytes(key_of(kPrivHex)));
  auto id = Identity::load_or_create(dir(), store);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(hex_encode(id->private_key), kPrivHex);
  EXPECT_EQ(slurp(file()), file_json(std::nullopt, pub_hex_of(kPrivHex), "keychain:test"));
  EXPECT_EQ(store->set_calls, 0);
}

TEST_F(LoadTest, FileThatCannotBeReadStopsTheStart) {
  // A directory in place of the file: it exists, but reading it fails.
  fs::create_directories(file());
  auto id = Identity::load_or_create(dir(), nullptr);
  ASSERT_FALSE(id);
  // A file that exists but cannot be read may still hold a good key. Unlike one that fails to
  // parse, it is left in place and the start fails.
  EXPECT_THAT(id.error().text(), StartsWith("read " + file().string() + ": "));
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_THAT(names_in(dir()), ElementsAre("identity.json"));
}

TEST_F(LoadTest, DataDirThatCannotBeCreated) {
  // A regular file where a parent directory is needed makes the creation fail for root as well,
  // which a directory without write permission would not.
  spit(tmp_.path() / "blocker", "x");
  auto id = Identity::load_or_create(tmp_.path() / "blocker" / "data", nullptr);
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().text(), StartsWith("create " + (tmp_.path() / "blocker" / "data").string() + ": "));
}

TEST_F(LoadTest, MismatchedPublicKeyWarnsAndUsesThePrivateKey) {
  // A well-formed key that belongs to another private key, so the mismatch is the only thing wrong
  // with the file.
  const std::string wrong_pub = pub_hex_of(std::string(64, '1'));
  write_file(file_json(kPrivHex, wrong_pub, std::nullopt));
  auto id = Identity::load_or_create(dir(), nullptr);
  ASSERT_TRUE(id);
  EXPECT_EQ(hex_encode(id->public_key), pub_hex_of(kPrivHex));
  EXPECT_EQ(id->id, peer_id_of(public_key_of(key_of(kPrivHex))));
  EXPECT_THAT(log_lines(), ElementsAre("WARN orbilune_core::identity: identity.json public_key does not match its "
                                       "private_key; using the private key"));
  EXPECT_EQ(slurp(file()), file_json(kPrivHex, wrong_pub, std::nullopt));  // not corrected
}

TEST_F(LoadTest, PublicKeyOnlyWithoutStoreRefusesToStart) {
  const std::string pub = pub_hex_of(kPrivHex);
  write_file(file_json(std::nullopt, pub, "keychain:com.example.orbilune"));
  auto id = Identity::load_or_create(dir(), nullptr);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(),
            "identity.json has no private key (it was moved to keychain:com.example.orbilune); refusing to create a "
            "new identity, which would make paired devices stop trusting this one");
  // Without key_store there is no label to name, so the message falls back to a general wording;
  // the refusal is the same.
  write_file(file_json(std::nullopt, pub, std::nullopt));
  id = Identity::load_or_create(dir(), nullptr);
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().text(), HasSubstr("(it was moved to a secret store)"));
}

TEST_F(LoadTest, FirstStartWithStoreMovesTheKeyAndSecondStartWritesNothing) {
  // A start without a store leaves a file with both keys, which is the state the move has to begin
  // from.
  ASSERT_TRUE(Identity::load_or_create(dir(), nullptr));
  auto original = IdentityFile::parse(slurp(file()));
  ASSERT_TRUE(original && original->private_key);

  sink_.clear();
  auto store = std::make_shared<FakeStore>();
  // After set() the store must give the key back, or the start keeps the private key in the file;
  // remember() provides that.
  store->remember();
  auto id = Identity::load_or_create(dir(), store);
  ASSERT_TRUE(id);
  EXPECT_EQ(hex_encode(id->private_key), *original->private_key);
  ASSERT_TRUE(store->stored);
  EXPECT_EQ(hex_encode(*store->stored), *original->private_key);
  EXPECT_EQ(slurp(file()), file_json(std::nullopt, original->public_key, "keychain:test"));
  EXPECT_THAT(log_lines(), ElementsAre("INFO orbilune_core::identity: moved the device key from identity.json into "
                                       "keychain:test peer_id=" + id->id));
  EXPECT_THAT(names_in(dir()), ElementsAre("identity.json"));

  sink_.clear();
  const auto before = slurp(file());
  auto again = Identity::load_or_create(dir(), store);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->private_key, id->private_key);
  EXPECT_EQ(slurp(file()), before);
  EXPECT_THAT(logs(), IsEmpty());
  // The count covers both starts: the one call came from the move, and the second start found the
  // key already in the store.
  EXPECT_EQ(store->set_calls, 1);

  // After the move, a start without the store refuses and names the label.
  auto without = Identity::load_or_create(dir(), nullptr);
  ASSERT_FALSE(without);
  EXPECT_THAT(without.error().text(), HasSubstr("(it was moved to keychain:test)"));
}

// Every branch of a start whose identity.json still holds the private key.
TEST_F(LoadTest, MigrationBranchesWithFileKey) {
  const Key32 file_key = key_of(kPrivHex);
  const std::string pub = pub_hex_of(kPrivHex);
  const std::string with_priv = file_json(kPrivHex, pub, std::nullopt);
  const std::string moved = file_json(std::nullopt, pub, "keychain:test");
  using Get = FakeStore::GetAnswer;
  const Get none = std::optional<std::vector<uint8_t>>();
  // The nested error is the cause. The log is expected to show both parts joined, as \"locked: no
  // agent\".
  const Get failed = orbilune_base::unexpected(CoreError("locked", CoreError("no agent")));
  const Get short_key = std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(16, 1));
  const Get same = bytes(file_key);
  const Get other = bytes(filled(9));
  const std::string label_id = peer_id_of(public_key_of(file_key));

  struct Case {
    const char* name;
    // The first answer serves the lookup at the start, and the second serves the read-back after
    // set(). A case whose set() is never reached or fails needs just the first.
    std::vector<Get> gets;
    // Empty means that set() is not scripted and therefore succeeds.
    std::optional<orbilune_base::Expected<void, CoreError>> set;
    std::string file_after;
    // Expected number of set() calls: 0 when the lookup already settles the matter, 1 when a write
    // was tried, whether or not it worked.
    int sets;
    std::vector<std::string> lines;
  };
  // The private key is dropped from the file in the cases where the store has returned exactly the
  // same bytes, at the lookup or at the read-back. For \"wrong length, moved\" the lookup gives 16
  // bytes, which counts as no key; set() is called, the read-back matches, and the file keeps the
  // public key and the label. In the failing cases the file stays untouched.
  const std::vector<Case> cases = {
      {"store fails", {failed}, std::nullopt, with_priv, 0,
       {"WARN orbilune_core::identity: could not read keychain:test (locked: no agent); keeping the key in "
        "identity.json for now"}},
      {"store already holds it", {same}, std::nullopt, moved, 0,
       {"INFO orbilune_core::identity: moved the device key from identity.json into keychain:test peer_id=" +
        label_id}},
      {"store holds another key", {other}, std::nullopt, with_priv, 0,
       {"ERROR orbilune_core::identity: keychain:test already holds a different device key; keeping the key in "
        "identity.json"}},
      {"none, moved", {none, same}, std::nullopt, moved, 1,
       {"INFO orbilune_core::identity: moved the device key from identity.json into keychain:test peer_id=" +
        label_id}},
      {"wrong length, moved", {short_key, same}, std::nullopt, moved, 1,
       {"INFO orbilune_core::identity: moved the device key from identity.json into keychain:test peer_id=" +
        label_id}},
      {"set fails", {none}, orbilune_base::unexpected(CoreError("denied")), with_priv, 1,
       {"WARN orbilune_core::identity: could not move the device key into keychain:test (denied); keeping "
        "identity.json"}},
      {"read-back returns nothing", {none, none}, std::nullopt, with_priv, 1,
       {"WARN orbilune_core::identity: keychain:test did not return the key just stored (read-back mismatch); "
        "keeping identity.json"}},
      {"read-back returns other bytes", {none, other}, std::nullopt, with_priv, 1,
       {"WARN orbilune_core::identity: keychain:test did not return the key just stored (read-back mismatch); "
        "keeping identity.json"}},
      {"read-back returns another length", {none, short_key}, std::nullopt, with_priv, 1,
       {"WARN orbilune_core::identity: keychain:test did not return the key just stored (read-back mismatch); "
        "keeping identity.json"}},
      {"read-back fails", {none, failed}, std::nullopt, with_priv, 1,
       {"WARN orbilune_core::identity: keychain:test did not return the key just stored (locked: no agent); "
        "keeping identity.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(with_priv);
    sink_.clear();
    auto store = std::make_shared<FakeStore>();
    for (const auto& g : c.gets) store->on_get(g);
    if (c.set) store->on_set(*c.set);
    auto id = Identity::load_or_create(dir(), store);
    ASSERT_TRUE(id) << id.error().text();
    // Whatever the store does, the start succeeds with the key from the file; trouble with the
    // store shows up in the log alone.
    EXPECT_EQ(id->private_key, file_key);
    EXPECT_EQ(id->id, label_id);
    EXPECT_EQ(slurp(file()), c.file_after);
    EXPECT_EQ(store->set_calls, c.sets);
    EXPECT_EQ(log_lines(), c.lines);
    EXPECT_THAT(names_in(dir()), ElementsAre("identity.json"));
  }
}

// Every branch of a start whose identity.json has no private key.
TEST_F(LoadTest, MigrationBranchesWithoutFileKey) {
  const Key32 store_key = key_of(kPrivHex);
  const std::string pub = pub_hex_of(kPrivHex);
  const std::string other_pub = pub_hex_of(std::string(64, '2'));
  using Get = FakeStore::GetAnswer;
  const Get none = std::optional<std::vector<uint8_t>>();

  {
    SCOPED_TRACE("store key, no file");
    fs::remove_all(dir());
    sink_.clear();
    auto store = std::make_shared<FakeStore>();
    store->on_get(bytes(store_key));
    auto id = Identity::load_or_create(dir(), store);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->private_key, store_key);
    EXPECT_EQ(slurp(file()), file_json(std::nullopt, pub, "keychain:test"));
    EXPECT_THAT(logs(), IsEmpty());
  }
  {
    SCOPED_TRACE("store key matching the file");
    // The file names another label than the store's \"keychain:test\". The start compares the
    // public key, not the label, so the old label is accepted and also left as it is.
    write_file(file_json(std::nullopt, pub, "keychain:old-label"));
    auto store = std::make_shared<FakeStore>();
    store->on_get(bytes(store_key));
    auto id = Identity::load_or_create(dir(), store);
    ASSERT_TRUE(id);
    EXPECT_EQ(slurp(file()), file_json(std::nullopt, pub, "keychain:old-label"));  // nothing written
  }
  {
    SCOPED_TRACE("store key of another identity");
    // The store's key is valid but gives a different public key than the file. Taking either side
    // could change the identity, so the start is refused, naming the store's peer first and the
    // file's second.
    write_file(file_json(std::nullopt, other_pub, "keychain:test"));
    auto store = std::make_shared<FakeStore>();
    store->on_get(bytes(store_key));
    auto id = Identity::load_or_create(dir(), store);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), fmt::format("the device key in keychain:test does not belong to identity.json (peer "
                                             "{} vs {}); refusing to start",
                                             peer_id_of(key_of(pub)), peer_id_of(key_of(other_pub))));
  }
  {
    SCOPED_TRACE("store empty but the file says it holds the key");
    // A file without a private key says that an identity already exists, so an empty store here
    // means a lost key, not a first start.
    write_file(file_json(std::nullopt, pub, "keychain:old"));
    auto store = std::make_shared<FakeStore>();
    store->on_get(none);
    auto id = Identity::load_or_create(dir(), store);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(),
              "identity.json says the device key is in keychain:test, but it is missing there; refusing to create a "
              "new identity, which would make paired devices stop trusting this one");
    EXPECT_EQ(store->set_calls, 0);
  }
  {
    SCOPED_TRACE("nothing anywhere: generated into the store");
    fs::remove_all(dir());
    sink_.clear();
    auto store = std::make_shared<FakeStore>();
    store->remember();
    auto id = Identity::load_or_create(dir(), store);
    ASSERT_TRUE(id);
    ASSERT_TRUE(store->stored);
    EXPECT_EQ(hex_encode(*store->stored), hex_encode(id->private_key));
    EXPECT_EQ(slurp(file()), file_json(std::nullopt, hex_encode(id->public_key), "keychain:test"));
    EXPECT_THAT(log_lines(), ElementsAre("INFO orbilune_core::identity: generated new identity (key in keychain:test) "
                                         "peer_id=" + id->id));
  }
  {
    SCOPED_TRACE("nothing anywhere and the store refuses the new key: it stays in the file until a later start");
    fs::remove_all(dir());
    sink_.clear();
    auto store = std::make_shared<FakeStore>();
    // The lookup finds the store empty and the write is refused, so the freshly generated key has
    // no other place than the file.
    store->on_get(none).on_set(orbilune_base::unexpected(CoreError("no default keyring", CoreError("code 3"))));
    auto id = Identity::load_or_create(dir(), store);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(store->set_calls, 1);
    EXPECT_FALSE(store->stored);
    // No key_store is written, so the file looks like one from a start without a store. That is
    // what lets the next start move the key in the ordinary way.
    EXPECT_EQ(slurp(file()), file_json(hex_encode(id->private_key), hex_encode(id->public_key), std::nullopt));
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_THAT(names_in(dir()), ElementsAre("identity.json"));
    EXPECT_THAT(log_lines(),
                ElementsAre("WARN orbilune_core::identity: could not store the new device key in keychain:test (no "
                            "default keyring: code 3); keeping it in identity.json for now",
                            "INFO orbilune_core::identity: generated new identity peer_id=" + id->id));

    // The next start with a store that works moves the same key into it.
    sink_.clear();
    auto working = std::make_shared<FakeStore>();
    working->remember();
    auto again = Identity::load_or_create(dir(), working);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->id, id->id);
    ASSERT_TRUE(working->stored);
    EXPECT_EQ(hex_encode(*working->stored), hex_encode(id->private_key));
    EXPECT_EQ(slurp(file()), file_json(std::nullopt, hex_encode(id->public_key), "keychain:test"));
    EXPECT_THAT(log_lines(), ElementsAre("INFO orbilune_core::identity: moved the device key from identity.json into "
                                         "keychain:test peer_id=" + id->id));
  }
  {
    SCOPED_TRACE("the store refuses the new key and identity.json cannot be written: the start fails");
    fs::remove_all(dir());
    fs::create_directories(dir());
    auto store = std::make_shared<FakeStore>();
    store->on_get(none).on_set(orbilune_base::unexpected(CoreError("denied")));
    // No file may grow: every write fails, even for root.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit none_at_all = old_limit;
    // Lowering the soft limit alone lets an unprivileged process raise it again afterwards.
    none_at_all.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none_at_all);
    // The limit holds for the whole process, so nothing but the start runs under it. The limit and
    // the signal handler are restored before the assertions, because a failed ASSERT leaves the
    // test at once.
    auto id = Identity::load_or_create(dir(), store);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), std::strerror(EFBIG));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_THAT(names_in(dir()), ElementsAre()) << "no temporary file stays";
    fs::remove_all(dir());
  }
  {
    SCOPED_TRACE("malformed store key");
    write_file(file_json(std::nullopt, pub, "keychain:test"));
    auto store = std::make_shared<FakeStore>();
    // One byte short. With a private key in the file a key of the wrong length counts as none and
    // is replaced, but here it may be all that is left of the identity, so the start stops.
    store->on_get(std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(31, 7)));
    auto id = Identity::load_or_create(dir(), store);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), "device key in keychain:test is malformed: key must be 32 bytes, got 31");
  }
  {
    SCOPED_TRACE("store fails");
    auto store = std::make_shared<FakeStore>();
    // The file left by the block above has no private key to fall back on, so a store that cannot
    // be read ends the start. With a key in the file the same failure is just a warning.
    store->on_get(orbilune_base::unexpected(CoreError("locked")));
    auto id = Identity::load_or_create(dir(), store);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), "could not read the device key from keychain:test: locked");
  }
}

TEST_F(LoadTest, NoKeyMaterialInAnyLogLine) {
  // At trace level the most detailed messages are let through as well, so the search covers them.
  // The default filter is set again at the end for the tests that run afterwards.
  orbilune_log::init("trace", orbilune_log::Style::never);
  // Run through the logging branches and look for the key text.
  const std::string pub = pub_hex_of(kPrivHex);
  // Both keys are written correctly and the closing brace is missing, so the parser has already
  // passed over the private key when it fails.
  write_file("{\"private_key\": \"" + kPrivHex + "\", \"public_key\": \"" + pub + "\" trailing");
  ASSERT_TRUE(Identity::load_or_create(dir(), nullptr));
  // The second start combines a public key that does not match with a store that cannot be read,
  // so the key stays in the file while the trouble is logged.
  write_file(file_json(kPrivHex, pub_hex_of(std::string(64, '3')), std::nullopt));
  auto store = std::make_shared<FakeStore>();
  store->on_get(orbilune_base::unexpected(CoreError("locked")));
  ASSERT_TRUE(Identity::load_or_create(dir(), store));
  for (const auto& l : sink_.lines()) {
    // Looking for the first 16 digits also catches a key that was shortened before it was logged.
    EXPECT_THAT(l, ::testing::Not(HasSubstr(kPrivHex.substr(0, 16)))) << l;
  }
  orbilune_log::init(orbilune_log::kDefaultFilter, orbilune_log::Style::never);
}

}  // namespace
