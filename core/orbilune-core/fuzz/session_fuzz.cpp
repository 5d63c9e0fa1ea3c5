// The session's handling of decrypted records behind a fixed transport:
// reassembly under the connection's cap, media parsing, control and input
// decoding, and the state machine that acts on them, driven by fuzz bytes.
//
// Input: a sequence of operations, each one byte followed by its operands:
//   0 len16 bytes   a plain channel record, as the reader opened it
//   1 len16 bytes   a channel record sealed by the peer, then opened
//   2 len8 bytes    raw ciphertext given to the reader
//   3 b             a command: b%3 = Confirm(accept=b&4, trust=b&8) / Stop / Forget
//   4 b             time passes (b * 10 ms), then a heartbeat tick
//   5               the phase's timer fires
//   6 b             the peer's Hello with proto = b%3 (so mostly 1)
//   7 b             the peer's Confirm(accepted = b&1)
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orbilune_core/session/protocol.hpp"
#include "orbilune_core/session/records.hpp"
#include "orbilune_proto/control.hpp"

namespace session = orbilune_core::session;
namespace types = orbilune_core::types;

namespace {

class Host final : public session::SessionHost {
 public:
  void emit(types::Event) override {}
  void set_peer_caps(std::vector<std::string>) override {}
  void set_peer_ip(std::optional<asio::ip::address>) override {}
  void forget_local(const std::string&) override {}
  bool on_live(uint64_t, const orbilune_core::handshake::Key32&, const types::PeerInfo&, bool, bool,
               const std::optional<std::string>&) override {
    return true;
  }
  uint64_t wall_ms() override { return 1765000000000ull; }
};

struct Cursor {
  const uint8_t* p;
  std::size_t n;
  bool take(std::size_t k, std::span<const uint8_t>& out) {
    if (n < k) return false;
    out = std::span<const uint8_t>(p, k);
    p += k;
    n -= k;
    return true;
  }
  bool byte(uint8_t& b) {
    std::span<const uint8_t> s;
    if (!take(1, s)) return false;
    b = s[0];
    return true;
  }
};

orbilune_core::handshake::Key32 key(uint8_t fill) {
  orbilune_core::handshake::Key32 k{};
  k.fill(fill);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using Clock = std::chrono::steady_clock;
  auto ours = std::make_shared<const session::Transport>(key(1), key(2));
  auto peers = std::make_shared<const session::Transport>(key(2), key(1));
  session::RecordReader reader(ours);
  session::RecordWriter peer_writer(peers);

  session::SessionParams params;
  params.timings.heartbeat = std::chrono::milliseconds(100);
  params.timings.pair_timeout = std::chrono::milliseconds(600);
  params.timings.handshake_timeout = std::chrono::milliseconds(300);
  params.peer_id = "abcdefghijkl";
  params.sas = "000 000";
  params.peer_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000);
  Host host;
  std::size_t sent = 0;
  auto now = Clock::time_point{} + std::chrono::hours(1);
  session::SessionCore core(params, host, [&](const orbilune_proto::ControlMsg& m) { sent += orbilune_proto::encode(m).size(); }, now);
  core.start();

  Cursor in{data, size};
  bool ended = false;
  bool reader_failed = false;
  auto deliver = [&](session::RecordReader::Result r) {
    if (!r) {
      reader_failed = true;
      return core.on_incoming(session::Incoming::error(r.error()), now);
    }
    if (!r->has_value()) return false;
    return core.on_message((*r)->channel, std::move((*r)->data), now);
  };

  uint8_t op = 0;
  while (!ended && in.byte(op)) {
    core.begin_turn();
    std::span<const uint8_t> s;
    uint8_t b = 0;
    switch (op % 8) {
      case 0:
      case 1: {
        std::span<const uint8_t> len;
        if (!in.take(2, len)) return 0;
        const std::size_t n = (std::size_t{len[0]} << 8 | len[1]) % (session::kMaxSealableRecord + 1);
        if (!in.take(std::min(n, in.n), s) || reader_failed) break;
        if (op % 8 == 0) {
          ended = deliver(reader.push_record(s));
        } else {
          std::vector<uint8_t> rec(s.size() + 18);
          auto sealed = peer_writer.seal_record(s, rec);
          if (!sealed) break;
          ended = deliver(reader.open(std::span<const uint8_t>(rec).subspan(2, *sealed - 2)));
        }
        break;
      }
      case 2:
        if (!in.byte(b) || !in.take(std::min<std::size_t>(b, in.n), s) || reader_failed) break;
        ended = deliver(reader.open(s));
        break;
      case 3:
        if (!in.byte(b)) return 0;
        if (b % 3 == 0) {
          ended = core.on_command(session::SessCmd::Confirm{(b & 4) != 0, (b & 8) != 0});
        } else if (b % 3 == 1) {
          ended = core.on_command(session::SessCmd::Stop{"user"});
        } else {
          ended = core.on_command(session::SessCmd::Forget{});
        }
        break;
      case 4:
        if (!in.byte(b)) return 0;
        now += std::chrono::milliseconds(10 * b);
        if (now >= core.next_tick()) ended = core.on_tick(now);
        break;
      case 5:
        if (now >= core.timer_deadline()) ended = core.on_timer();
        break;
      case 6: {
        if (!in.byte(b)) return 0;
        orbilune_proto::Hello h{static_cast<uint32_t>(b % 3), "1", "android", "m", "n", {"a11y"}, uint16_t{5555}};
        ended = core.on_message(0, orbilune_proto::encode(orbilune_proto::ControlMsg(h)), now);
        break;
      }
      case 7:
        if (!in.byte(b)) return 0;
        ended = core.on_message(0, orbilune_proto::encode(orbilune_proto::ControlMsg(orbilune_proto::Confirm{(b & 1) != 0})),
                                now);
        break;
    }
    if (!ended) core.end_turn(now);
  }
  return 0;
}
