// Cross-checks our CBOR against an independent implementation (python3-cbor2):
// cbor2 reads what we write, and we read what cbor2 (plus hand-made chunked
// and tagged items) writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hex.hpp"
#include "orbilune_proto/control.hpp"
#include "orbilune_proto/input.hpp"

using namespace orbilune_proto;
using ojson = nlohmann::ordered_json;

namespace {

// A variable that is set but empty counts as unset, so exporting an empty ORBILUNE_PYTHON still
// gives the fallback interpreter.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string script() {
  return env_or("ORBILUNE_SOURCE_DIR", ORBILUNE_PROTO_SOURCE_ROOT) + "/core/orbilune-proto/tests/peer_cbor.py";
}

// Runs the peer with `mode`, stdin from `input` (may be empty); returns its stdout.
std::string run_peer(const std::string& mode, const std::string& input) {
  namespace fs = std::filesystem;
  // Without ORBILUNE_BINARY_DIR the scratch directory is made under the current one.
  const fs::path dir = fs::path(env_or("ORBILUNE_BINARY_DIR", ".")) / "proto-peer";
  fs::create_directories(dir);
  // The mode and process id keep the input files of the two tests, and of test processes running
  // at once, apart.
  const fs::path in = dir / (mode + "-" + std::to_string(::getpid()) + ".txt");
  // The temporary stream closes at the end of this statement, so the whole input is on disk before
  // the shell opens the file.
  std::ofstream(in) << input;
  // Quotes keep a path with spaces as one word. Stderr joins stdout, so a Python traceback ends up
  // in the returned text and in the failure message.
  const std::string cmd = "'" + env_or("ORBILUNE_PYTHON", "/usr/bin/python3") + "' '" + script() + "' " + mode + " < '" +
                          in.string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    // A failed exit adds text, so even a peer that printed the right answer first cannot equal the
    // expected "ok" line.
    if (rc != 0) out += "\n(exit status " + std::to_string(rc) + ")";
  } else {
    // Failure to start is returned as text too: it is not the "ok" line, and it has no tabs, so
    // both tests fail on it.
    out = "popen failed";
  }
  fs::remove(in);
  return out;
}

// JSON has no infinities and would dump them as null, so they travel as strings. Widening to
// double is exact: 0.1f becomes 0.10000000149011612, not 0.1.
ojson fnum(float f) {
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  return static_cast<double>(f);
}

// The value cbor2 makes of a message: {"Variant": {fields}} or "Variant".
ojson shape(const ControlMsg& msg) {
  // ordered_json keeps insertion order and compares objects in that order, so the fields in each
  // branch must stay in the order the peer gives them.
  return std::visit(
      [&](const auto& m) -> ojson {
        using T = std::decay_t<decltype(m)>;
        ojson f = ojson::object();
        if constexpr (std::is_same_v<T, Hello>) {
          f = {{"proto", m.proto}, {"app", m.app}, {"os", m.os}, {"model", m.model}, {"name", m.name}, {"caps", m.caps}};
          // An absent port leaves the key out altogether, unlike the absent optionals of
          // DeviceInfo and Error, which become null.
          if (m.port) f["port"] = *m.port;
        } else if constexpr (std::is_same_v<T, Confirm>) {
          f = {{"accepted", m.accepted}};
        } else if constexpr (std::is_same_v<T, DeviceInfo>) {
          f = {{"w", m.w}, {"h", m.h}, {"density", fnum(m.density)}, {"rotation", m.rotation}};
          f["corner_radius_px"] = m.corner_radius_px ? ojson(*m.corner_radius_px) : ojson(nullptr);
          f["model"] = m.model;
          f["manufacturer"] = m.manufacturer;
        } else if constexpr (std::is_same_v<T, Stats>) {
          f = {{"rtt_ms", m.rtt_ms}, {"fps", m.fps}, {"bitrate_kbps", m.bitrate_kbps}, {"battery_pct", m.battery_pct}};
        } else if constexpr (std::is_same_v<T, Settings>) {
          f = {{"quality", m.quality}, {"fps", m.fps},           {"audio", m.audio},
               {"dim", m.dim},         {"show_touches", m.show_touches}, {"control", m.control}};
        } else if constexpr (std::is_same_v<T, SecureWindow>) {
          f = {{"active", m.active}};
        } else if constexpr (std::is_same_v<T, ControlState>) {
          f = {{"backend", m.backend}, {"enabled", m.enabled}};
        } else if constexpr (std::is_same_v<T, Error>) {
          f = {{"code", m.code}};
          f["detail"] = m.detail ? ojson(*m.detail) : ojson(nullptr);
        } else if constexpr (std::is_same_v<T, Stop>) {
          f = {{"reason", m.reason}};
        } else if constexpr (std::is_same_v<T, Ping> || std::is_same_v<T, Pong>) {
          f = {{"t", m.t}};
        } else if constexpr (std::is_same_v<T, AudioConfig>) {
          f = {{"codec", m.codec}, {"sample_rate", m.sample_rate}, {"channels", m.channels}};
        } else {
          // Messages without fields, such as RequestIdr, are the bare name. A new message type
          // with fields needs its own branch, or it lands here and its fields go uncompared.
          return msg.name();
        }
        // Ping{5} becomes {"Ping":{"t":5}}.
        ojson o = ojson::object();
        o[msg.name()] = f;
        return o;
      },
      msg.as_variant());
}

ojson shape(const InputBatch& b) {
  ojson events = ojson::array();
  for (const auto& ev : b.events) {
    // There is no fallback branch here, so each event type needs a line that returns its fields.
    ojson f = std::visit(
        [](const auto& e) -> ojson {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, Pointer>) return {{"id", e.id}, {"act", e.act}, {"x", e.x}, {"y", e.y}, {"t", e.t}};
          if constexpr (std::is_same_v<T, Scroll>) return {{"x", e.x}, {"y", e.y}, {"dx", fnum(e.dx)}, {"dy", fnum(e.dy)}};
          if constexpr (std::is_same_v<T, Global>) return {{"action", e.action}};
          if constexpr (std::is_same_v<T, Text>) return {{"op", e.op}, {"value", e.value}};
          if constexpr (std::is_same_v<T, Pinch>)
            return {{"act", e.act}, {"x0", e.x0}, {"y0", e.y0}, {"x1", e.x1}, {"y1", e.y1}, {"t", e.t}};
        },
        ev.as_variant());
    ojson o = ojson::object();
    o[ev.name()] = f;
    events.push_back(o);
  }
  // An empty batch still has its key: {"events":[]}.
  return {{"events", events}};
}

// Compact output escapes tabs and newlines inside strings, so one value stays within one field of
// a tab-separated line. Invalid UTF-8 is replaced instead of throwing.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

// Each case is one line: the encoded bytes in hex, a tab, and the JSON expected from them.
TEST(ProtoCborPeer, Cbor2ReadsWhatWeWrite) {
  // The numbers cover different CBOR widths: 2.75 fits a half-precision float exactly, 0.1f does
  // not, 100'000 is beyond the half-precision range, and UINT64_MAX needs all eight integer bytes.
  const std::vector<ControlMsg> msgs = {
      Hello{1, "0.1.0", "mac", "Mac14,2", "Desk \"top\"", {"opus", "aac"}, 50123},
      Hello{1, "0.1.0", "mac", "", "", {}, std::nullopt},
      Confirm{true},
      DeviceInfo{1080, 2400, 2.75f, 1, std::nullopt, "Pixel 8", "Google"},
      DeviceInfo{1, 2, 0.1f, 0, 4'000'000'000u, "m", "g"},
      DeviceInfo{1, 2, 100'000.0f, 0, 0, "m", "g"},
      DeviceInfo{1, 2, -93.6f, 0, 0, "m", "g"},
      Stats{12, 60, 8000, 255},
      Settings{"1080p", 60, true, false, true, false},
      RequestIdr{},
      SecureWindow{false},
      ControlState{"accessibility", true},
      Error{"E-VERSION", std::nullopt},
      Error{"E-NET-LOST", "gone \xC3\xA9"},
      Stop{"forgotten"},
      Ping{1'765'000'000'000ULL},
      Ping{UINT64_MAX},
      Pong{0},
      Forget{},
      ConsentPending{},
      AudioConfig{"opus", 48'000, 2},
  };
  // 65504 is the largest finite half-precision float and 1e-8 lies below the smallest one above
  // zero. The 3000-character text needs a two-byte length.
  const std::vector<InputBatch> batches = {
      {},
      {{Pointer{0, 0, 1000, 2000, 123456}, Scroll{32768, 32768, 0.5f, -93.6f}}},
      {{Global{"BACK"}, Text{"insert", std::string(3000, 'z')}, Pinch{2, 0, 65535, 65535, 0, 4'294'967'295u}}},
      {{Scroll{0, 0, 65504.0f, 1e-8f}}},
  };
  std::string lines;
  for (const auto& m : msgs) lines += proto_test::to_hex(encode(m)) + "\t" + dump(shape(m)) + "\n";
  for (const auto& b : batches) lines += proto_test::to_hex(encode(b)) + "\t" + dump(shape(b)) + "\n";
  // to_hex separates bytes by spaces; the peer reads them with bytes.fromhex.
  const std::string out = run_peer("check", lines);
  // With 21 messages and 4 batches the answer must be "ok 25"; the count shows that no line was
  // passed over.
  EXPECT_EQ(out, "ok " + std::to_string(msgs.size() + batches.size()) + "\n") << out;
}

// Each line from the peer holds a kind, the bytes in hex, and either "=" with the JSON value or
// the exact error text expected.
TEST(ProtoCborPeer, WeReadWhatCbor2Writes) {
  const std::string out = run_peer("gen", "");
  std::istringstream in(out);
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    const auto t1 = line.find('\t');
    const auto t2 = line.find('\t', t1 + 1);
    // A traceback or other stray output has no two tabs; stopping here shows it whole instead of
    // cutting fields at positions that do not exist.
    ASSERT_TRUE(t1 != std::string::npos && t2 != std::string::npos) << "peer said: " << out;
    const std::string kind = line.substr(0, t1);
    const auto bytes = proto_test::hex(line.substr(t1 + 1, t2 - t1 - 1));
    const std::string want = line.substr(t2 + 1);
    std::string got;
    if (kind == "control") {
      auto r = decode_control_msg(bytes);
      // The "=" marks a decoded value, so an error text cannot pass for one. Semantic errors are
      // compared by message alone, other kinds by their full to_string form.
      got = r ? "=" + dump(shape(*r)) : r.error().kind == DecodeError::Kind::Semantic ? r.error().message : r.error().to_string();
    } else {
      auto r = visit_input_batch(bytes);
      got = r ? "=" + dump(shape(*r)) : r.error().kind == DecodeError::Kind::Semantic ? r.error().message : r.error().to_string();
    }
    if (want.starts_with("=")) {
      // Compare as JSON values so that number spelling does not matter.
      EXPECT_TRUE(got.starts_with("=")) << line << "\n got error: " << got;
      // EXPECT does not end the test, and parsing an error text as JSON would throw, so the prefix
      // is tested again.
      if (got.starts_with("=")) {
        EXPECT_EQ(ojson::parse(got.substr(1)), ojson::parse(want.substr(1))) << line;
      }
    } else {
      EXPECT_EQ(got, want) << line;
    }
    ++cases;
  }
  // Empty output would run the loop zero times and pass without this minimum.
  EXPECT_GE(cases, 30) << out;
}
