// The Noise core against published vectors, byte for byte, and the transport's
// nonce and length rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "orbilune_core/handshake/noise.hpp"

namespace hs = orbilune_core::handshake;
using Bytes = std::vector<uint8_t>;

namespace {

// Reads two digits at a time, so "0aff" gives 0x0a and 0xff. A single digit left at the end is
// ignored, and a pair with no digit to parse makes std::stoi throw.
Bytes unhex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Lowercase output matters: the results are compared as text with the ciphertext strings of the
// vector files.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// A wrong length is reported but doesn't stop the caller, since ASSERT can't be used in a function
// that returns a value. The copy is clamped: 31 bytes leave the last one zero, and 33 lose the
// last.
hs::Key32 key(const std::string& h) {
  Bytes b = unhex(h);
  hs::Key32 k{};
  EXPECT_EQ(b.size(), k.size());
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

// The common form into which both vector sources are read, so that run_vector needs no knowledge
// of either file format. Keys stay in hex until it converts them.
struct Vector {
  std::string source;
  hs::Pattern pattern;
  Bytes prologue;
  std::string init_static, init_ephemeral, resp_static, resp_ephemeral;
  std::optional<std::string> handshake_hash;
  // Handshake messages come first and transport messages follow in the same list; run_vector
  // splits it by the pattern's message count.
  std::vector<std::pair<Bytes, std::string>> messages;  // payload, ciphertext hex
  // Who sends transport message k (counted after the handshake): the vector
  // formats disagree on whether alternation restarts with the initiator.
  bool transport_restarts_with_initiator;
};

// Looks next to the source tree first and otherwise returns a fixed path without testing it;
// json_vectors reports a file that can't be opened.
std::string shared_testdata() {
  const char* src = std::getenv("ORBILUNE_SOURCE_DIR");
  std::string p = std::string(src ? src : "/work/main") + "/../shared/testdata/noise-vectors.json";
  if (std::ifstream(p).good()) return p;
  return "/work/shared/testdata/noise-vectors.json";
}

// With no file the list stays empty, and the size check in the calling test fails. A missing field
// makes at() throw.
std::vector<Vector> json_vectors() {
  std::ifstream in(shared_testdata());
  EXPECT_TRUE(in.good()) << shared_testdata();
  std::vector<Vector> out;
  if (!in.good()) return out;
  auto j = nlohmann::json::parse(in);
  for (const auto& v : j.at("vectors")) {
    Vector x;
    x.source = "json " + v.at("protocol_name").get<std::string>();
    // Every name other than the IK one is taken as XX; the comparison with protocol_name below
    // catches a name that is neither.
    x.pattern = v.at("protocol_name") == "Noise_IK_25519_ChaChaPoly_BLAKE2s" ? hs::Pattern::IK : hs::Pattern::XX;
    EXPECT_EQ(hs::protocol_name(x.pattern), v.at("protocol_name").get<std::string>());
    // One prologue is stored for both roles, so the two fields have to agree.
    EXPECT_EQ(v.at("init_prologue"), v.at("resp_prologue"));
    x.prologue = unhex(v.at("init_prologue"));
    x.init_static = v.at("init_static");
    x.init_ephemeral = v.at("init_ephemeral");
    x.resp_static = v.at("resp_static");
    x.resp_ephemeral = v.at("resp_ephemeral");
    x.handshake_hash = v.at("handshake_hash").get<std::string>();
    for (const auto& m : v.at("messages")) x.messages.emplace_back(unhex(m.at("payload")), m.at("ciphertext"));
    x.transport_restarts_with_initiator = false;
    out.push_back(std::move(x));
  }
  return out;
}

// The file is made of key=value lines, and a "handshake" line opens each block. Lines are gathered
// in a map until the next block begins, and flush then turns the map into a Vector.
std::vector<Vector> flynn_vectors() {
  std::ifstream in("/usr/share/gocode/src/github.com/flynn/noise/vectors.txt");
  EXPECT_TRUE(in.good()) << "golang-github-flynn-noise-dev is missing";
  std::vector<Vector> out;
  std::map<std::string, std::string> block;
  auto flush = [&] {
    // Blocks for other patterns or ciphers are dropped here, as is the empty map of the very first
    // call.
    auto it = block.find("handshake");
    if (it != block.end() && (it->second == "Noise_XX_25519_ChaChaPoly_BLAKE2s" ||
                              it->second == "Noise_IK_25519_ChaChaPoly_BLAKE2s")) {
      Vector x;
      x.pattern = it->second[6] == 'I' ? hs::Pattern::IK : hs::Pattern::XX;
      // operator[] yields an empty string for a missing key, so a block without a prologue line
      // gets an empty prologue.
      x.prologue = unhex(block["prologue"]);
      x.init_static = block["init_static"];
      x.init_ephemeral = block["gen_init_ephemeral"];
      x.resp_static = block["resp_static"];
      x.resp_ephemeral = block["gen_resp_ephemeral"];
      // Message numbers must run from 0 without a gap, because the loop ends at the first number
      // that has no ciphertext.
      for (int i = 0; block.count("msg_" + std::to_string(i) + "_ciphertext"); ++i) {
        x.messages.emplace_back(unhex(block["msg_" + std::to_string(i) + "_payload"]),
                                block["msg_" + std::to_string(i) + "_ciphertext"]);
      }
      x.transport_restarts_with_initiator = true;
      x.source = "vectors.txt " + it->second + " #" + std::to_string(out.size());
      out.push_back(std::move(x));
    }
    // Without this, a block with fewer messages would inherit the later ones of the block before
    // it.
    block.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    // The flush must come before the new name is stored, or the finished block would be filed
    // under the name of the next one.
    if (k == "handshake") flush();
    block[k] = line.substr(eq + 1);
  }
  // The last block has no "handshake" line after it, so it is flushed here.
  flush();
  return out;
}

// Plays both roles in one process and compares each message with the vector before the other side
// reads it. A failed ASSERT leaves just this function, so the remaining vectors still run.
void run_vector(const Vector& v) {
  SCOPED_TRACE(v.source);
  const auto is = hs::Keypair::from_private(key(v.init_static));
  const auto rs = hs::Keypair::from_private(key(v.resp_static));
  // In IK the initiator must know the responder's static key beforehand; in XX it learns the key
  // from the messages.
  auto init = hs::HandshakeState::initiator(v.pattern, is, v.prologue,
                                            v.pattern == hs::Pattern::IK ? std::optional(rs.pub) : std::nullopt);
  auto resp = hs::HandshakeState::responder(v.pattern, rs, v.prologue);
  // Fixed ephemeral keys make the output reproducible. They must be in place before the first
  // write, which would otherwise use a random key.
  init.set_ephemeral_for_testing(key(v.init_ephemeral));
  resp.set_ephemeral_for_testing(key(v.resp_ephemeral));

  // XX takes three handshake messages and IK two. The check that follows makes sure that at least
  // one transport message is left to test.
  const std::size_t n_hs = v.pattern == hs::Pattern::XX ? 3 : 2;
  ASSERT_GT(v.messages.size(), n_hs);
  for (std::size_t i = 0; i < n_hs; ++i) {
    // The initiator writes the messages with even numbers, the responder those with odd ones.
    auto& writer = i % 2 == 0 ? init : resp;
    auto& reader = i % 2 == 0 ? resp : init;
    ASSERT_TRUE(writer.is_my_turn());
    auto msg = writer.write_message(v.messages[i].first);
    ASSERT_TRUE(msg) << msg.error().message;
    EXPECT_EQ(hex(*msg), v.messages[i].second) << "message " << i;
    auto payload = reader.read_message(*msg);
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(*payload, v.messages[i].first);
  }
  ASSERT_TRUE(init.is_finished());
  ASSERT_TRUE(resp.is_finished());
  EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
  if (v.handshake_hash) {
    EXPECT_EQ(hex(init.handshake_hash()), *v.handshake_hash);
  }
  ASSERT_TRUE(init.remote_static());
  ASSERT_TRUE(resp.remote_static());
  EXPECT_EQ(*init.remote_static(), rs.pub);
  EXPECT_EQ(*resp.remote_static(), is.pub);

  // The handshake states are used up here, so the hash and the remote keys are checked beforehand.
  auto ti = init.into_stateless_transport();
  auto tr = resp.into_stateless_transport();
  ASSERT_TRUE(ti && tr);
  // Each direction has its own key and thus its own count from 0; one shared counter would give
  // wrong nonces from the second transport message on.
  uint64_t nonce[2] = {0, 0};  // per direction: initiator's, responder's
  for (std::size_t i = n_hs; i < v.messages.size(); ++i) {
    // For XX the first transport message is i = 3. With a restart k is 0 and the initiator sends
    // it; without one k stays 3 and the responder does. For IK, i = 2 gives the initiator either
    // way.
    const std::size_t k = v.transport_restarts_with_initiator ? i - n_hs : i;
    const bool from_initiator = k % 2 == 0;
    const auto& sender = from_initiator ? *ti : *tr;
    const auto& receiver = from_initiator ? *tr : *ti;
    uint64_t& n = nonce[from_initiator ? 0 : 1];
    auto ct = sender.seal(n, v.messages[i].first);
    ASSERT_TRUE(ct);
    EXPECT_EQ(hex(*ct), v.messages[i].second) << "transport message " << i << " nonce " << n;
    auto pt = receiver.open(n, *ct);
    ASSERT_TRUE(pt) << pt.error().message;
    EXPECT_EQ(*pt, v.messages[i].first);
    // The same record under the wrong nonce or in the wrong direction must not open.
    EXPECT_FALSE(receiver.open(n + 1, *ct));
    // The sender opens with the key of the opposite direction, so it can't read its own record.
    EXPECT_FALSE(sender.open(n, *ct));
    ++n;
  }
}

}  // namespace

TEST(NoiseVectors, SharedJsonVectorsMatchByteForByte) {
  auto vs = json_vectors();
  // The fixed count keeps the test from passing when vectors are missing or filtered out, since
  // the loop would then check nothing.
  ASSERT_EQ(vs.size(), 2u);
  for (const auto& v : vs) run_vector(v);
}

TEST(NoiseVectors, FlynnXxAndIkBlocksMatchByteForByte) {
  auto vs = flynn_vectors();
  ASSERT_EQ(vs.size(), 8u);  // four blocks per pattern
  for (const auto& v : vs) run_vector(v);
}

TEST(NoiseKeys, Rfc7748PublicKeyAndFreshPairs) {
  // RFC 7748 section 6.1, Alice.
  EXPECT_EQ(hex(hs::public_key_from_private(key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Two generated pairs must differ, and each public key must be the one derived from its private
  // key.
  auto a = hs::generate_keypair();
  auto b = hs::generate_keypair();
  EXPECT_NE(a.priv, b.priv);
  EXPECT_EQ(a.pub, hs::public_key_from_private(a.priv));
  EXPECT_EQ(hs::Keypair::from_private(b.priv).pub, b.pub);
}

TEST(NoiseHash, Blake2sKnownAnswer) {
  // BLAKE2s-256("abc"), RFC 7693 appendix B.
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(hex(hs::blake2s({abc})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The pieces are hashed as one stream: "a" and "bc" give the same digest as "abc".
  EXPECT_EQ(hs::blake2s({std::span(abc, 1), std::span(abc + 1, 2)}), hs::blake2s({abc}));
}

namespace {

struct Pair {
  hs::StatelessTransport initiator;
  hs::StatelessTransport responder;
};

// Runs a complete handshake with empty payloads and fresh keys, and returns both transport ends
// for the tests below.
Pair handshake_pair(hs::Pattern p) {
  auto is = hs::generate_keypair();
  auto rs = hs::generate_keypair();
  const uint8_t prologue[] = {'x'};
  auto i = hs::HandshakeState::initiator(p, is, prologue, p == hs::Pattern::IK ? std::optional(rs.pub) : std::nullopt);
  auto r = hs::HandshakeState::responder(p, rs, prologue);
  while (!i.is_finished()) {
    // Both references are bound before the write, because writing changes whose turn it is. The
    // initiator's turn alone decides: when it isn't to write, the responder is.
    auto& w = i.is_my_turn() ? i : r;
    auto& rd = i.is_my_turn() ? r : i;
    auto m = w.write_message({});
    EXPECT_TRUE(m);
    EXPECT_TRUE(rd.read_message(*m));
  }
  // Both ends are finished here although the loop asks just the initiator: the last message is
  // written and read within one pass, whichever side wrote it.
  return Pair{std::move(*i.into_stateless_transport()), std::move(*r.into_stateless_transport())};
}

}  // namespace

TEST(NoiseTransport, EmptyPayloadIsStillTaggedAndBoundToItsNonce) {
  auto p = handshake_pair(hs::Pattern::XX);
  auto ct = p.initiator.seal(0, {});
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), hs::kTagLen);
  EXPECT_TRUE(p.responder.open(0, *ct));
  EXPECT_FALSE(p.responder.open(1, *ct));
  Bytes flipped = *ct;
  // With no payload the record is nothing but its tag, so this flips a tag bit.
  flipped[3] ^= 1;
  EXPECT_EQ(p.responder.open(0, flipped).error().message, "decrypt failed");
}

TEST(NoiseTransport, NonceRulesAndLengthLimits) {
  auto p = handshake_pair(hs::Pattern::IK);
  const Bytes msg(100, 7);
  // The reserved nonce is refused in both directions; the one below it works.
  EXPECT_EQ(p.initiator.seal(hs::kMaxNonce, msg).error().message, "nonce exhausted");
  // The caller chooses the nonce of each call and the transport keeps no count, so the test can
  // jump to the top of the range and then back to 0.
  auto last = p.initiator.seal(hs::kMaxNonce - 1, msg);
  ASSERT_TRUE(last);
  EXPECT_TRUE(p.responder.open(hs::kMaxNonce - 1, *last));
  EXPECT_EQ(p.responder.open(hs::kMaxNonce, *last).error().message, "nonce exhausted");

  // Nonce 2^32 differs from nonce 0: all 8 counter bytes are used.
  auto a = p.initiator.seal(0, msg);
  auto b = p.initiator.seal(uint64_t{1} << 32, msg);
  ASSERT_TRUE(a && b);
  // If the upper four bytes were dropped, both calls would use nonce 0 with the same key and text
  // and give identical records.
  EXPECT_NE(*a, *b);

  Bytes big(hs::kMaxPlaintextLen, 1);
  auto full = p.responder.seal(5, big);
  ASSERT_TRUE(full);
  // The longest plaintext plus its tag fills a message exactly, so a single byte more must be
  // refused.
  EXPECT_EQ(full->size(), hs::kMaxMessageLen);
  EXPECT_EQ(p.initiator.open(5, *full).value(), big);
  big.push_back(0);
  EXPECT_EQ(p.responder.seal(5, big).error().message, "message too long");
  // 15 bytes are one fewer than a tag needs, so the length is refused before decryption is tried.
  EXPECT_EQ(p.initiator.open(0, Bytes(15, 0)).error().message, "message too short");
}

TEST(NoiseTransport, IntoBufferVariantsWorkInPlaceAndCheckTheBuffer) {
  auto p = handshake_pair(hs::Pattern::XX);
  Bytes buf(64, 0);
  for (std::size_t i = 0; i < 48; ++i) buf[i] = static_cast<uint8_t>(i);
  // Copied now because sealing overwrites these bytes in place.
  const Bytes plain(buf.begin(), buf.begin() + 48);
  // Input and output start at the same address. The output span is the whole buffer, as 48 bytes
  // of text and 16 of tag need 64.
  auto n = p.responder.seal_into(9, std::span(buf).first(48), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 64u);
  // Sealing depends on nothing but key, nonce and text, so a second call with nonce 9 must give
  // the same bytes.
  EXPECT_EQ(buf, p.responder.seal(9, plain).value());
  auto m = p.initiator.open_into(9, buf, buf);
  ASSERT_TRUE(m);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 48), plain);

  // 47 bytes are too few for either direction: sealing needs 64 here and opening 48.
  Bytes small(47);
  EXPECT_EQ(p.responder.seal_into(0, plain, small).error().message, "output buffer too small");
  auto ct = p.responder.seal(0, plain).value();
  EXPECT_EQ(p.initiator.open_into(0, ct, std::span(small).first(47)).error().message, "output buffer too small");
  // A failed open leaves no unverified plaintext behind.
  ct[0] ^= 1;
  // The 0xAA filling tells a wiped buffer from one that was never touched.
  Bytes out(48, 0xAA);
  EXPECT_FALSE(p.initiator.open_into(0, ct, out));
  EXPECT_EQ(out, Bytes(48, 0));
}

// Opening a record in two places gives the plaintext open_into gives, for
// any split of it, and leaves nothing unverified behind.
TEST(NoiseTransport, PlacedOpenMatchesOpenIntoAndWipesAFailure) {
  auto p = handshake_pair(hs::Pattern::XX);
  auto opener = p.responder.opener();
  // open_placed calls place() with the head it has already opened and the length of the rest, and
  // then writes the rest into the span returned.
  struct Into final : hs::StatelessTransport::Placement {
    Bytes room;
    Bytes seen_head;
    std::span<uint8_t> place(std::span<const uint8_t> head, std::size_t len) override {
      // Keeps a copy of the head as it was at the moment of the call, to show later that it
      // already held plaintext.
      seen_head.assign(head.begin(), head.end());
      room.assign(len + 3, 0xAA);  // more room than needed is allowed
      return room;
    }
  };
  // The sizes lie around the two-byte head and around ChaCha20's 64-byte block, where an error in
  // splitting the key stream would show, and end near the largest record.
  for (std::size_t n : {std::size_t{2}, std::size_t{3}, std::size_t{64}, std::size_t{65}, std::size_t{1000},
                        std::size_t{65'002}}) {
    // The last choice always equals n, so the head takes the whole plaintext and nothing remains
    // to be placed; for n = 2 it repeats the second case.
    for (std::size_t head_len : {std::size_t{0}, std::size_t{2}, std::size_t{2} < n ? n : 2}) {
      SCOPED_TRACE(testing::Message() << "plaintext " << n << " head " << head_len);
      Bytes plain(n);
      // 13 is odd, so the values repeat only after 256 bytes, and text that lands shifted or in
      // the wrong order is noticed.
      for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 13 + 5);
      const uint64_t nonce = 40 + n;
      const Bytes ct = p.initiator.seal(nonce, plain).value();
      Into into;
      Bytes head(head_len, 0);
      auto got = opener.open_placed(nonce, ct, head, into);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, n);
      EXPECT_EQ(into.seen_head, head) << "the head is opened before the rest is placed";
      Bytes joined = head;
      // Only the first n - head_len bytes of the room are plaintext; the three spare bytes after
      // them are left out.
      joined.insert(joined.end(), into.room.begin(), into.room.begin() + static_cast<std::ptrdiff_t>(n - head_len));
      EXPECT_EQ(joined, plain);

      Bytes bad = ct;
      // The index always falls within the 16-byte tag: for n = 65 the record has 81 bytes and byte
      // 79 is changed, with the tag starting at 65. The ciphertext itself stays intact, so its
      // plaintext would come out right and still has to be wiped.
      bad[bad.size() - 1 - (n % 16)] ^= 0x20;
      Into wiped;
      // The head is filled with nonzero bytes, as the room is by place(), so that the zeros
      // checked below prove a wipe.
      std::fill(head.begin(), head.end(), 0x55);
      EXPECT_EQ(opener.open_placed(nonce, bad, head, wiped).error().message, "decrypt failed");
      EXPECT_EQ(head, Bytes(head_len, 0));
      EXPECT_EQ(Bytes(wiped.room.begin(), wiped.room.begin() + static_cast<std::ptrdiff_t>(n - head_len)),
                Bytes(n - head_len, 0));
      EXPECT_FALSE(opener.open_placed(nonce + 1, ct, head, wiped)) << "bound to its nonce";
    }
  }
}

// A reader's opener has a context of its own: while it places a record, the
// transport it came from opens on another thread, and each gets its own text.
TEST(NoiseTransport, OpenerPlacesWithNoLockOfTheTransportHeld) {
  auto p = handshake_pair(hs::Pattern::XX);
  auto opener = p.responder.opener();
  const Bytes mine(300, 0x11), other(200, 0x22);
  const Bytes ct_mine = p.initiator.seal(7, mine).value(), ct_other = p.initiator.seal(8, other).value();
  // Its place() runs in the middle of opening record 7 and meanwhile has a second thread open
  // record 8 through the transport.
  struct Meanwhile final : hs::StatelessTransport::Placement {
    const hs::StatelessTransport* transport = nullptr;
    const Bytes* ct = nullptr;
    Bytes room, opened;
    std::future<bool> done;
    bool finished = false;
    std::span<uint8_t> place(std::span<const uint8_t>, std::size_t len) override {
      done = std::async(std::launch::async, [this] {
        auto o = transport->open(8, *ct);
        if (o) opened = *o;
        return o.has_value();
      });
      // The wait has a limit, so if the transport were blocked, place() would still return and the
      // test would fail instead of hanging.
      finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      room.assign(len, 0);
      return room;
    }
  } meanwhile;
  // Both pointers must be set before open_placed, since the second thread follows them.
  meanwhile.transport = &p.responder;
  meanwhile.ct = &ct_other;
  Bytes head(2, 0);
  auto got = opener.open_placed(7, ct_mine, head, meanwhile);
  EXPECT_TRUE(meanwhile.finished) << "the other thread waited for the placement";
  // get() waits for the thread to end, so reading meanwhile.opened further down can't race with
  // its write.
  EXPECT_TRUE(meanwhile.done.get());
  ASSERT_TRUE(got) << got.error().message;
  Bytes joined = head;
  joined.insert(joined.end(), meanwhile.room.begin(), meanwhile.room.end());
  EXPECT_EQ(joined, mine);
  EXPECT_EQ(meanwhile.opened, other);
}

TEST(NoiseHandshake, MisuseAndBadMessagesFailWithoutCrashing) {
  auto is = hs::generate_keypair();
  auto rs = hs::generate_keypair();
  const uint8_t prologue[] = {'p'};
  auto i = hs::HandshakeState::initiator(hs::Pattern::XX, is, prologue);
  auto r = hs::HandshakeState::responder(hs::Pattern::XX, rs, prologue);
  // In XX the initiator writes first, so at the start the responder may not write and the
  // initiator may not read.
  EXPECT_EQ(r.write_message({}).error().message, "not our turn to write");
  EXPECT_EQ(i.read_message(Bytes(32)).error().message, "not our turn to read");
  EXPECT_EQ(i.into_stateless_transport().error().message, "handshake not finished");
  auto m1 = i.write_message({}).value();
  // The first XX message with an empty payload is just the 32-byte ephemeral key, so 31 bytes
  // can't hold it.
  EXPECT_EQ(r.read_message(std::span(m1).first(31)).error().message, "message too short");
  // A failed read leaves the state unusable.
  EXPECT_EQ(r.read_message(m1).error().message, "handshake already failed");

  // A different prologue on either side breaks message 2.
  const uint8_t other[] = {'q'};
  auto i2 = hs::HandshakeState::initiator(hs::Pattern::XX, is, prologue);
  auto r2 = hs::HandshakeState::responder(hs::Pattern::XX, rs, other);
  // The first XX message is not encrypted, so the differing prologues pass unnoticed here and show
  // in message 2, the first with encrypted parts.
  ASSERT_TRUE(r2.read_message(i2.write_message({}).value()));
  EXPECT_EQ(i2.read_message(r2.write_message({}).value()).error().message, "decrypt failed");

  // IK towards the wrong responder key does not decrypt.
  auto wrong = hs::generate_keypair();
  auto i3 = hs::HandshakeState::initiator(hs::Pattern::IK, is, prologue, wrong.pub);
  auto r3 = hs::HandshakeState::responder(hs::Pattern::IK, rs, prologue);
  // In IK the first message already carries encrypted parts, keyed with the responder's static
  // key, so the mismatch shows at once. The failed read must not report a remote key either.
  EXPECT_EQ(r3.read_message(i3.write_message({}).value()).error().message, "decrypt failed");
  EXPECT_FALSE(r3.remote_static());

  // A low-order ephemeral key (all zeros) is refused rather than mixed in.
  auto r4 = hs::HandshakeState::responder(hs::Pattern::XX, rs, prologue);
  // Reading this message just takes in the key; the first key agreement with it comes when the
  // responder writes message 2, which is where the refusal appears.
  ASSERT_TRUE(r4.read_message(Bytes(32, 0)));
  EXPECT_EQ(r4.write_message({}).error().message, "bad public key");
}
