// The key store against a real Secret Service: a private D-Bus session with an
// unlocked gnome-keyring-daemon, started by re-running this binary inside
// dbus-run-session. Also the failure paths: a locked keyring and no bus.
#include <orbilune/app/testing/fakes.hpp>
#include <orbilune/keychain/keychain_store.hpp>
#include <orbilune_base/log.hpp>
#include <orbilune_core/identity.hpp>
#include <orbilune_core/node.hpp>

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs a `KeychainStore` and nodes built on it against a throw-away Secret Service, and checks how
// `make_key_store` picks a store. The outer tests re-run this same binary through `run_child` with
// a clean environment, and a mode word in that environment tells the inner tests which of them may
// run. Inner tests start the keyring daemon themselves with `bring_up_keyring`, then report back
// through the exit status and the printed output, which the outer tests search. Order matters
// twice: tests of the live suite share one daemon, so the one that locks it must come last, and
// the first-run test needs its two sessions in sequence on one home directory.
extern char** environ;

namespace orbilune {
namespace {

namespace fs = std::filesystem;
using testing::FakeEnv;

// Set only in the environment built by `inner_env`. Its presence makes the outer tests skip, so a
// child cannot start children of its own, and its value selects the inner tests that may run.
constexpr const char* kInnerEnv = "ORBILUNE_KEYCHAIN_TEST_INNER";
constexpr const char* kService = "org.orbilune.keychain-test";

// ---- child processes ----

struct ChildResult {
  int status = -1;  // exit code, or -1 when killed or not started
  std::string output;
};

// Runs a program to its end and returns its exit status with stdout and stderr merged in order of
// arrival. `argv` is looked up on this process's PATH, while the child sees only `env`. A start
// failure or a time-out leaves `status` at -1, so a check for 0 covers these cases too, and
// `output` then says what happened.
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& stdin_text = {},
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  int out[2], in[2];
  // Close-on-exec keeps the raw pipe ends out of the child; the copies that dup2 makes on 0, 1 and
  // 2 do not carry the flag. If the child inherited the write end of its own stdin, it would never
  // see end of input there.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: killed whole on time-out
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> a, e;
  // The pointer arrays borrow the strings of `argv` and `env`, which outlive the spawn call. Both
  // arrays must end in a null pointer.
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops the child's ends. Were `out[1]` still open here, the read loop would never
  // meet end of file and would run until the time limit.
  close(in[0]);
  close(out[1]);
  ChildResult r;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    r.output = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }
  if (!stdin_text.empty()) (void)!write(in[1], stdin_text.data(), stdin_text.size());
  // Closing signals end of input, also when there was no text to send. A daemon that reads its
  // password from stdin waits for this.
  close(in[1]);
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // Waits in slices of at most 200 ms, or less when the deadline is nearer: with 50 ms left it
    // waits 50. A wait that ends without data goes round again and re-checks the deadline.
    int n = poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
    if (n > 0) {
      ssize_t got = read(out[0], buf, sizeof buf);
      if (got <= 0) break;  // every writer closed its end
      r.output.append(buf, static_cast<size_t>(got));
    }
  }
  // End of file only means that nobody holds the output pipe any more. The child may still be
  // running at this point, hence the separate wait below.
  close(out[0]);
  int st = 0;
  if (!killed) {
    // Daemons of the child may keep the pipe open; the child itself is reaped
    // here, bounded by the same deadline.
    while (waitpid(pid, &st, WNOHANG) == 0) {
      // Polling with WNOHANG instead of a blocking wait lets the deadline still apply to a child
      // that closed its output but does not exit.
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-pid, SIGKILL);
        killed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (killed) {
    // After SIGKILL a blocking wait is fine, and it is needed so that no zombie is left. `status`
    // stays -1 and the output gathered so far is kept for the failure message.
    waitpid(pid, &st, 0);
    r.output += "\n[killed at the time limit]";
    return r;
  }
  // A child ended by a signal has no exit code, so it is reported as -1 and not mistaken for a
  // clean exit.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Makes a new directory under the system's temporary directory, with two random numbers in its
// name so that parallel runs do not meet. The caller removes it.
fs::path fresh_dir() {
  std::random_device rd;
  auto p = fs::temp_directory_path() / ("orbilune-keychain-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

// A clean environment for the inner run: a private home, no display, and no
// route to the real session bus.
std::vector<std::string> inner_env(const fs::path& home, const std::string& mode, const std::string& bus) {
  fs::create_directories(home / "run");
  // The runtime directory must be accessible to its owner alone under the XDG rules, and
  // `create_directories` leaves the mode to the umask.
  chmod((home / "run").c_str(), 0700);
  std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      std::string(kInnerEnv) + "=" + mode,
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "ASAN_OPTIONS=detect_leaks=0",  // GLib keeps process-wide singletons alive on purpose
  };
  // With an empty `bus` the variable is left out, and dbus-run-session supplies the address of the
  // bus it starts. The no-bus test passes an address explicitly.
  if (!bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  return env;
}

// The path of the running test binary, taken from procfs, so the inner run works from any current
// directory.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// True only when this process was started for exactly this mode. Without the variable it is false,
// so inner tests that are run by hand skip themselves and leave the user's real keyring alone.
bool inner(const char* mode) {
  const char* v = std::getenv(kInnerEnv);
  return v != nullptr && std::strcmp(v, mode) == 0;
}

// ---- outer tests: start the inner runs ----

TEST(KeychainLive, StoreReadReplaceAndLockAgainstARealSecretService) {
  if (std::getenv(kInnerEnv)) GTEST_SKIP() << "inner run";
  fs::path home = fresh_dir();
  // The dot in the filter keeps `DISABLED_KeychainInnerNoBus` out of this run. gtest passes over
  // suites whose name starts with DISABLED_, so the extra flag is needed here, and an ordinary run
  // leaves them out.
  auto r = run_child({"dbus-run-session", "--", self_exe(), "--gtest_filter=DISABLED_KeychainInner.*", "--gtest_also_run_disabled_tests", "--gtest_color=no"},
                     inner_env(home, "live", ""));
  std::error_code ec;
  // Removal comes before the checks and uses the overload that does not throw, so the directory is
  // cleaned up whatever the result.
  fs::remove_all(home, ec);
  EXPECT_EQ(r.status, 0) << r.output;
  // Exit status 0 is not enough: gtest also exits with 0 when the tests were skipped or the filter
  // matched none. The count must follow the number of tests in the inner suite when one is added
  // or removed.
  EXPECT_NE(r.output.find("[  PASSED  ] 3 tests"), std::string::npos) << r.output;
}

// Starts the binary directly, without dbus-run-session, and points the bus address at a socket
// path that is not created. The connection then fails at once, and no other bus is looked for.
TEST(KeychainNoBus, ReadAndWriteFailWithoutASecretService) {
  if (std::getenv(kInnerEnv)) GTEST_SKIP() << "inner run";
  fs::path home = fresh_dir();
  auto r = run_child({self_exe(), "--gtest_filter=DISABLED_KeychainInnerNoBus.*", "--gtest_also_run_disabled_tests", "--gtest_color=no"},
                     inner_env(home, "nobus", "unix:path=" + (home / "no-bus-here").string()));
  std::error_code ec;
  fs::remove_all(home, ec);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// ---- inner tests (run only inside the outer ones) ----

size_t count_env() {
  size_t n = 0;
  while (environ[n]) ++n;
  return n;
}

// Copies the environment as it is at the call, so the children receive the bus address that
// dbus-run-session put there and talk to the same keyring.
std::vector<std::string> env_now() { return std::vector<std::string>(environ, environ + count_env()); }

// Starts gnome-keyring-daemon on this session bus and waits until it answers.
// With a password: an unlocked login keyring that is the default collection.
// Without one: a service that holds no default keyring, as on desktops that
// never made one (the state a first run meets on many lighter desktops).
void bring_up_keyring(const std::optional<std::string>& password) {
  // The password goes to the daemon's stdin without a trailing newline, since a newline would
  // become part of it.
  auto r = password ? run_child({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, env_now(), *password,
                                std::chrono::seconds(20))
                    : run_child({"gnome-keyring-daemon", "--start", "--components=secrets"}, env_now(), {},
                                std::chrono::seconds(20));
  ASSERT_EQ(r.status, 0) << r.output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    GError* err = nullptr;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (err) g_error_free(err), err = nullptr;
    if (s) {
      SecretCollection* c =
          secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
      // Tells "there is no default collection" (null, no error) from "the service could not answer
      // yet" (null with an error). The error is freed on the next line, so this has to be noted
      // first.
      const bool answered = err == nullptr;
      if (err) g_error_free(err), err = nullptr;
      // With a password, ready means that a default collection exists and is unlocked. Without
      // one, it means a clear answer that none exists; a null that came with an error keeps the
      // loop waiting.
      bool ready = password ? c && !secret_collection_get_locked(c) : answered && c == nullptr;
      if (c) g_object_unref(c);
      g_object_unref(s);
      if (ready) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the keyring did not come up";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The daemon is started once for the whole suite, so items stored by one test are still there in
// the next. The tests use separate service names or rely on declaration order to cope with that.
class DISABLED_KeychainInner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Skipping a test does not prevent the suite's set-up from running, so the mode is checked
    // here as well as in `SetUp`. Otherwise a stray run would start a daemon on the user's
    // session.
    if (!inner("live")) return;
    bring_up_keyring("pw");  // a throw-away password
  }
  void SetUp() override {
    if (!inner("live")) GTEST_SKIP() << "runs inside KeychainLive";
  }
  // What another Secret Service client sees.
  static ChildResult secret_tool_lookup(const std::string& service) {
    return run_child({"secret-tool", "lookup", "service", service, "account", "device-key"}, env_now(), {},
                     std::chrono::seconds(20));
  }
};

// Builds a repeatable 32-byte key that differs by seed. `key_of(1)` starts 2, 9, 16, 23, 30, 36,
// and its byte 9 is 0 where the formula gives 65. Larger sums wrap: in `key_of(100)` byte 23 is
// 262, stored as 6.
std::vector<uint8_t> key_of(uint8_t seed) {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7 + (i == 5 ? 0 : 1));
  // A zero in the middle reveals any step that treats the key as a C string, because the key would
  // come back cut to 9 bytes.
  k[9] = 0;  // raw bytes, not text
  return k;
}

// A node on loopback without DNS-SD, keeping its files in `dir`.
orbilune_base::Expected<orbilune_core::Node::Started, std::string> start_node(
    const fs::path& dir, std::shared_ptr<orbilune_core::identity::SecretStore> store) {
  orbilune_core::LocalDevice dev{"Test Mac", "mac", "Mac14,2", dir, false};
  orbilune_core::NodeConfig cfg;
  // Port 0 lets the system choose a free port, so a start does not collide with another node on
  // this machine.
  cfg.listen = "127.0.0.1:0";
  cfg.mdns = false;
  return orbilune_core::Node::start_full(dev, cfg, std::move(store));
}

// Parses without exceptions: a missing or broken file gives a discarded value, for which
// `contains` is false. A check that a field is absent therefore needs a positive check beside it,
// as the callers have.
nlohmann::json identity_json(const fs::path& dir) {
  std::ifstream in(dir / "identity.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str(), nullptr, false);
}

// The full log line, level and target included, expected when a new key cannot be stored. The
// wording must match the node's log exactly, as the tests look for it as one string.
std::string identity_warning(const std::string& label, const std::string& why) {
  return "WARN orbilune_core::identity: could not store the new device key in " + label + " (" + why +
         "); keeping it in identity.json for now";
}

TEST_F(DISABLED_KeychainInner, StoresReadsReplacesAndReadsBack) {
  KeychainStore store(kService);
  EXPECT_EQ(store.label(), std::string("keychain:") + kService);

  auto none = store.get();
  // Two layers: the outer value says that the read worked, the inner one whether a key was found.
  // An empty keyring must give success with nothing inside, not an error.
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(none->has_value());

  auto k1 = key_of(1), k2 = key_of(100);
  ASSERT_TRUE(store.set(k1).has_value());
  auto got = store.get();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->value(), k1);
  auto seen = secret_tool_lookup(kService);
  EXPECT_EQ(seen.status, 0) << seen.output;
  // `run_child` merges stderr into the output, so this equality also fails if the tool prints a
  // diagnostic. It shows that another client gets the 32 raw bytes with no encoding around them.
  EXPECT_EQ(std::vector<uint8_t>(seen.output.begin(), seen.output.end()), k1);

  ASSERT_TRUE(store.set(k2).has_value());
  got = store.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), k2);
  seen = secret_tool_lookup(kService);
  EXPECT_EQ(std::vector<uint8_t>(seen.output.begin(), seen.output.end()), k2);

  // One item for the service and account, replaced rather than duplicated.
  auto all = run_child({"secret-tool", "search", "--all", "service", kService, "account", "device-key"}, env_now(),
                       {}, std::chrono::seconds(20));
  size_t items = 0;
  // Counts the items by the "[/" that opens each object path in the listing. The step by one moves
  // past the match just found, which would otherwise be found again forever.
  for (size_t at = 0; (at = all.output.find("[/", at)) != std::string::npos; ++at) ++items;
  EXPECT_EQ(items, 1u) << all.output;

  // Another service is another item.
  KeychainStore other("org.orbilune.other");
  auto other_none = other.get();
  ASSERT_TRUE(other_none.has_value());
  EXPECT_FALSE(other_none->has_value());
}

TEST_F(DISABLED_KeychainInner, NodeKeepsNoPrivateKeyInIdentityJson) {
  auto dir = fresh_dir();
  // A service name of its own, so the keys left by the other tests in this shared keyring are not
  // taken for the node's key.
  auto store = std::make_shared<KeychainStore>("org.orbilune.node-test");
  std::string peer_id;
  {
    auto started = start_node(dir, store);
    ASSERT_TRUE(started.has_value()) << started.error();
    // The node is destroyed at the end of this block, so the file is read after it has stopped and
    // the second start does not overlap the first.
    peer_id = started->first.peer_id();
  }
  std::ifstream in(dir / "identity.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str());
  EXPECT_FALSE(j.contains("private_key")) << ss.str();
  EXPECT_EQ(j.value("key_store", ""), "keychain:org.orbilune.node-test");
  auto key = store->get();
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ((*key)->size(), 32u);
  // Searches the raw text too, which catches a private key kept under another field name or nested
  // deeper than the top level.
  EXPECT_EQ(ss.str().find("private"), std::string::npos);
  // A second start reads the key back from the keyring: same identity.
  {
    auto again = start_node(dir, store);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->first.peer_id(), peer_id);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Runs last in the suite (gtest keeps declaration order): it locks the keyring.
TEST_F(DISABLED_KeychainInner, ZLockedKeyringIsAReadFailureNotAMissingKey) {
  KeychainStore store(kService);
  // Stores a key while the keyring is still open. The checks below need an item that exists but
  // cannot be read, which is a different case from a service with nothing stored.
  ASSERT_TRUE(store.set(key_of(7)).has_value());

  GError* err = nullptr;
  // The collections must be loaded with the service; without this flag the list asked for next may
  // be null.
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_NE(s, nullptr);
  GList* cols = secret_service_get_collections(s);
  ASSERT_NE(cols, nullptr);
  GList* locked = nullptr;
  // The call returns how many collections it locked. At least one is required, or the failures
  // expected below would be tested against an open keyring.
  ASSERT_GE(secret_service_lock_sync(s, cols, nullptr, &locked, &err), 1) << (err ? err->message : "");
  g_list_free_full(locked, g_object_unref);
  g_list_free_full(cols, g_object_unref);
  g_object_unref(s);

  auto got = store.get();
  ASSERT_FALSE(got.has_value()) << "a locked keyring must not read as a missing key";
  EXPECT_EQ(got.error().text(), "Keychain read failed (2): the keyring is locked");
  auto put = store.set(key_of(8));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().text(), "Keychain write failed (2): the keyring is locked");
  // A fresh service in a locked keyring cannot be written either.
  KeychainStore fresh("org.orbilune.fresh");
  auto put_fresh = fresh.set(key_of(9));
  ASSERT_FALSE(put_fresh.has_value());
  EXPECT_TRUE(put_fresh.error().text().starts_with("Keychain write failed (")) << put_fresh.error().text();

  // A node start against it. Where the key is there but cannot be read, the
  // start refuses: a new key would break every pairing.
  {
    auto dir = fresh_dir();
    auto started = start_node(dir, std::make_shared<KeychainStore>(kService));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), std::string("could not read the device key from keychain:") + kService +
                                   ": Keychain read failed (2): the keyring is locked");
    // A refused start must leave no identity file behind, since a later start could take a
    // half-made identity for a real one.
    EXPECT_FALSE(fs::exists(dir / "identity.json"));
    fs::remove_all(dir);
  }
  // Where nothing is stored yet and only the new key cannot go in, it stays
  // in identity.json and the node starts.
  {
    auto dir = fresh_dir();
    // The sink has to exist before the node starts, because the warning is logged during the
    // start.
    orbilune_log::CaptureSink sink;
    auto started = start_node(dir, std::make_shared<KeychainStore>("org.orbilune.fresh"));
    ASSERT_TRUE(started.has_value()) << started.error();
    auto j = identity_json(dir);
    EXPECT_TRUE(j.contains("private_key"));
    EXPECT_FALSE(j.contains("key_store"));
    EXPECT_TRUE(sink.contains(
        identity_warning("keychain:org.orbilune.fresh", "Keychain write failed (2): the keyring is locked")));
    fs::remove_all(dir);
  }
}

// ---- a first run without a default keyring, then a start with one ----

constexpr const char* kDataEnv = "ORBILUNE_KEYCHAIN_TEST_DATA";
// Shared by both first-run sessions, so the later start looks for the key under the same name that
// the first one failed to write.
constexpr const char* kFirstRunService = "org.orbilune.first-run";

// The peer identifier an inner run printed.
std::string printed_peer_id(const std::string& output) {
  auto at = output.find("peer-id=");
  if (at == std::string::npos) return {};
  // Skips the 8 characters of "peer-id=" and takes the next 12. Without the marker the result is
  // empty, which the caller's length check turns into a failure instead of two empty strings
  // comparing equal.
  return output.substr(at + 8, 12);
}

TEST(KeychainFirstRun, NoDefaultKeyringKeepsTheNewKeyInTheFileUntilALaterStartMovesIt) {
  if (std::getenv(kInnerEnv)) GTEST_SKIP() << "inner run";
  fs::path home = fresh_dir();
  const std::string data = std::string(kDataEnv) + "=" + (home / "node").string();
  // Both runs get the same home and the same node directory but different modes. Each has its own
  // dbus-run-session, so the second starts with a new bus and a new daemon.
  auto run = [&](const std::string& mode, const std::string& suite) {
    auto env = inner_env(home, mode, "");
    env.push_back(data);
    return run_child({"dbus-run-session", "--", self_exe(), "--gtest_filter=" + suite + ".*",
                      "--gtest_also_run_disabled_tests", "--gtest_color=no"},
                     env);
  };
  // Two sessions on the same home: the keyring of the second one is new.
  auto first = run("nodefault", "DISABLED_KeychainNoDefault");
  // Must follow the first run: it needs the identity.json that run leaves in the shared node
  // directory. The home is removed only after both.
  auto later = run("later", "DISABLED_KeychainLaterStart");
  std::error_code ec;
  fs::remove_all(home, ec);
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_NE(first.output.find("[  PASSED  ] 1 test"), std::string::npos) << first.output;
  ASSERT_EQ(later.status, 0) << later.output;
  EXPECT_NE(later.output.find("[  PASSED  ] 1 test"), std::string::npos) << later.output;
  EXPECT_EQ(printed_peer_id(first.output).size(), 12u) << first.output;
  EXPECT_EQ(printed_peer_id(later.output), printed_peer_id(first.output)) << "the identity must survive the move";
}

TEST(DISABLED_KeychainNoDefault, FirstStartKeepsTheKeyInIdentityJson) {
  if (!inner("nodefault")) GTEST_SKIP() << "runs inside KeychainFirstRun";
  bring_up_keyring(std::nullopt);
  // If the daemon did not come up, going on would only add misleading failures from the node.
  if (HasFatalFailure()) return;
  const fs::path dir = std::getenv(kDataEnv);
  auto store = std::make_shared<KeychainStore>(kFirstRunService);
  orbilune_log::CaptureSink sink;
  auto started = start_node(dir, store);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(sink.contains(identity_warning(std::string("keychain:") + kFirstRunService,
                                             "Keychain write failed (3): there is no default keyring")))
      << ::testing::PrintToString(sink.lines());
  auto j = identity_json(dir);
  EXPECT_TRUE(j.contains("private_key")) << j.dump();
  EXPECT_FALSE(j.contains("key_store")) << j.dump();
  struct stat st {};
  ASSERT_EQ(stat((dir / "identity.json").c_str(), &st), 0);
  // While the private key lives in this file, only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Having no default keyring is a write failure but not a read failure: reading succeeds and
  // finds nothing, which is what lets a first start go on and make a key.
  auto none = store->get();
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(none->has_value());
  // Printed for the outer test, which compares it with the identifier from the later session.
  std::cout << "peer-id=" << started->first.peer_id() << std::endl;
}

TEST(DISABLED_KeychainLaterStart, MovesTheKeyIntoTheNewDefaultKeyring) {
  if (!inner("later")) GTEST_SKIP() << "runs inside KeychainFirstRun";
  bring_up_keyring("pw");
  if (HasFatalFailure()) return;
  const fs::path dir = std::getenv(kDataEnv);
  // Read before the node starts, because a successful move takes the key out of the file. It is
  // hex, two digits for each of the 32 bytes, hence 64 characters.
  const std::string file_key = identity_json(dir).value("private_key", "");
  ASSERT_EQ(file_key.size(), 64u);
  auto store = std::make_shared<KeychainStore>(kFirstRunService);
  orbilune_log::CaptureSink sink;
  auto started = start_node(dir, store);
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string peer_id = started->first.peer_id();
  EXPECT_TRUE(sink.contains(std::string("INFO orbilune_core::identity: moved the device key from identity.json into "
                                        "keychain:") + kFirstRunService + " peer_id=" + peer_id))
      << ::testing::PrintToString(sink.lines());
  auto j = identity_json(dir);
  EXPECT_FALSE(j.contains("private_key")) << j.dump();
  EXPECT_EQ(j.value("key_store", ""), std::string("keychain:") + kFirstRunService);
  auto key = store->get();
  ASSERT_TRUE(key.has_value()) << key.error().text();
  ASSERT_TRUE(key->has_value());
  // Proves that the same key was moved and not replaced by a new one, which would change the
  // identity that paired devices know.
  EXPECT_EQ(orbilune_core::identity::hex_encode(**key), file_key);
  std::cout << "peer-id=" << peer_id << std::endl;
}

// Only the start of each message is checked, since the number and text after it come from the
// failed bus connection and can differ between systems.
TEST(DISABLED_KeychainInnerNoBus, ReadAndWriteAreFailures) {
  if (!inner("nobus")) GTEST_SKIP() << "runs inside KeychainNoBus";
  KeychainStore store(kService);
  auto got = store.get();
  ASSERT_FALSE(got.has_value()) << "no secret service must not read as a missing key";
  EXPECT_TRUE(got.error().text().starts_with("Keychain read failed (")) << got.error().text();
  auto put = store.set(key_of(1));
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().text().starts_with("Keychain write failed (")) << put.error().text();
  // Nothing silently lands in a file instead.
  EXPECT_FALSE(fs::exists(fs::path(std::getenv("HOME")) / "data" / "keyrings"));
}

// ---- choosing the store ----

TEST(MakeKeyStore, FileMeansNoStore) {
  // A null store is the answer for "file", and the service variable then has no effect. The log
  // text is checked both alone under its target and as a full line with its level.
  orbilune_log::CaptureSink sink;
  FakeEnv env;
  env.set("ORBILUNE_KEY_STORE", "file");
  env.set("ORBILUNE_KEYCHAIN_SERVICE", "ignored");
  EXPECT_EQ(make_key_store(env, "app.id"), nullptr);
  EXPECT_EQ(sink.texts("orbilune::keychain"), std::vector<std::string>{"device key store: identity.json (file)"});
  EXPECT_TRUE(sink.contains("INFO orbilune::keychain: device key store: identity.json (file)"));
}

// The switch is compared exactly: "FILE" and "file " with a trailing space both still give the
// keychain. An empty service name counts as unset, so the row with two empty strings falls back to
// "app.id".
TEST(MakeKeyStore, AnythingElseIsTheKeychain) {
  struct Case {
    std::optional<std::string> key_store, service;
    std::string want_service;
  } cases[] = {
      {std::nullopt, std::nullopt, "app.id"}, {"FILE", std::nullopt, "app.id"}, {"keychain", std::nullopt, "app.id"},
      {"", "", "app.id"},                     {"file ", "svc", "svc"},          {std::nullopt, "my.service", "my.service"},
  };
  for (const auto& c : cases) {
    orbilune_log::CaptureSink sink;
    FakeEnv env;
    if (c.key_store) env.set("ORBILUNE_KEY_STORE", *c.key_store);
    if (c.service) env.set("ORBILUNE_KEYCHAIN_SERVICE", *c.service);
    auto store = make_key_store(env, "app.id");
    ASSERT_NE(store, nullptr);
    // The factory returns the general store type, so the cast is what shows the concrete class and
    // gives access to its service and account.
    auto* kc = dynamic_cast<KeychainStore*>(store.get());
    ASSERT_NE(kc, nullptr);
    EXPECT_EQ(kc->service(), c.want_service);
    EXPECT_EQ(kc->account(), "device-key");
    EXPECT_EQ(store->label(), "keychain:" + c.want_service);
    EXPECT_EQ(sink.texts("orbilune::keychain"),
              std::vector<std::string>{"device key store: Keychain service " + c.want_service});
  }
}

}  // namespace
}  // namespace orbilune
