// `mirror-phone`: the phone of the mirror figures (bench/mirror_bench.py).
// It pairs by XX with the real program on 127.0.0.1, answers its heartbeats
// and, when told, streams the access units of an H.264 file at FPS frames a
// second (default 60), stamping each message with the system clock right before its
// sealed records are written, so that the page's stamps can be set against
// them. Key-frame requests are counted, not honoured: the in-memory
// reference cannot honour them either.
//
//   orbilune_bench mirror-phone PORT FILE OUT_DIR [FPS]
//
// Writes OUT_DIR/units.bin (the access units back to back) and
// OUT_DIR/units.json (their sizes and key flags) for the page's reference
// decode. JSON lines on stdout; commands on stdin:
//   stream FIRST WARM COUNT   frames FIRST.. at FPS; marks the measured window
//                             after WARM frames; pts = index * the frame period in whole us
//   stop | EOF                ends the session
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hostile_peer.hpp"
#include "media.hpp"

namespace {

using namespace std::chrono_literals;
using hostile::Bytes;
using hostile::Clock;
using hostile::Link;
namespace hs = orbilune_core::handshake;
namespace proto = orbilune_proto;
using Json = nlohmann::ordered_json;

std::mutex g_out_mu;
void emit(const Json& j) {
  std::lock_guard lk(g_out_mu);
  std::cout << j.dump() << '\n' << std::flush;
}

int64_t realtime_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sealing and writing share the link's record counter: one writer at a time.
class Phone {
 public:
  explicit Phone(Link& link) : link_(link) {}

  bool send(uint8_t channel, std::span<const uint8_t> data, int64_t* stamp = nullptr) {
    std::lock_guard lk(mu_);
    const Bytes sealed = link_.seal_message(channel, data);
    if (stamp) *stamp = realtime_us();
    return link_.send_raw(sealed);
  }
  bool control(const proto::ControlMsg& m) { return send(proto::kChannelControl, proto::encode(m)); }

 private:
  Link& link_;
  std::mutex mu_;
};

bool write_units(const std::filesystem::path& dir, const std::vector<orbilune_phone::MediaUnit>& units) {
  std::ofstream bin(dir / "units.bin", std::ios::binary);
  Json sizes = Json::array(), keys = Json::array();
  for (const auto& u : units) {
    bin.write(reinterpret_cast<const char*>(u.data.data()), static_cast<std::streamsize>(u.data.size()));
    sizes.push_back(u.data.size());
    keys.push_back(u.key ? 1 : 0);
  }
  std::ofstream idx(dir / "units.json");
  idx << Json{{"sizes", sizes}, {"keys", keys}}.dump();
  return bin.good() && idx.good();
}

}  // namespace

int mirror_phone(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: orbilune_bench mirror-phone PORT FILE OUT_DIR [FPS]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::stoi(argv[2]));
  const double fps = argc > 5 ? std::max(1.0, std::atof(argv[5])) : 60.0;
  const auto period_us = static_cast<uint64_t>(1e6 / fps + 0.5);
  const auto period = std::chrono::microseconds(period_us);
  auto track = orbilune_phone::load_video_file(argv[3], fps);
  if (!track || track->units.empty()) {
    emit({{"event", "failed"}, {"error", track ? "no access units" : track.error()}});
    return 1;
  }
  const auto& units = track->units;
  if (!write_units(argv[4], units)) {
    emit({{"event", "failed"}, {"error", "could not write the units"}});
    return 1;
  }
  emit({{"event", "units"}, {"count", units.size()}});

  const auto me = hs::generate_keypair();
  auto h = hostile::initiate_xx(port, me);
  for (int tries = 0; !h && tries < 100; ++tries) {
    std::this_thread::sleep_for(100ms);
    h = hostile::initiate_xx(port, me);
  }
  if (!h) {
    emit({{"event", "failed"}, {"error", "handshake"}});
    return 1;
  }
  Link link(std::move(*h));
  Phone phone(link);
  phone.control(hostile::phone_hello("Bench Phone"));
  phone.control(proto::Confirm{true});
  emit({{"event", "pairing"}, {"sas", link.sas().value_or("")}});

  std::atomic<bool> ended{false};
  std::atomic<uint64_t> idr_requests{0};
  std::thread reader([&] {
    while (auto m = link.read_message(Clock::now() + 3600s)) {
      if (m->channel != proto::kChannelControl) continue;
      auto msg = proto::decode_control_msg(m->data);
      if (!msg) continue;
      if (auto* p = std::get_if<proto::Ping>(&*msg)) {
        phone.control(proto::Pong{p->t});
      } else if (auto* c = std::get_if<proto::Confirm>(&*msg)) {
        emit({{"event", c->accepted ? "live" : "declined"}});
      } else if (std::holds_alternative<proto::RequestIdr>(*msg)) {
        ++idr_requests;
      } else if (auto* s = std::get_if<proto::Stop>(&*msg)) {
        emit({{"event", "stopped"}, {"reason", s->reason}});
        break;
      }
    }
    ended = true;
    emit({{"event", "closed"}});
  });

  std::string line;
  while (!ended && std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd == "stream") {
      uint64_t first = 0, warm = 0, count = 0;
      words >> first >> warm >> count;
      const uint64_t idr_before = idr_requests;
      Json stamps = Json::array();
      int64_t worst_late_us = 0;
      auto next = Clock::now();
      for (uint64_t i = 0; i < warm + count && !ended; ++i) {
        const uint64_t idx = first + i;
        const auto& u = units[idx % units.size()];
        std::this_thread::sleep_until(next);
        worst_late_us = std::max<int64_t>(
            worst_late_us, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - next).count());
        next += period;
        if (i == warm) emit({{"event", "window"}, {"first", idx}});
        int64_t at = 0;
        if (!phone.send(proto::kChannelVideo, proto::video_message(idx * period_us, u.key, u.data), &at)) break;
        if (i >= warm) stamps.push_back(Json::array({idx, at}));
      }
      emit({{"event", "streamed"},
            {"sent", stamps.size()},
            {"worst_late_us", worst_late_us},
            {"idr_requests", idr_requests - idr_before},
            {"stamps", stamps}});
    } else if (cmd == "stop") {
      break;
    }
  }
  if (!ended) phone.control(proto::Stop{"bench"});
  ::shutdown(link.fd(), SHUT_RDWR);
  reader.join();
  return 0;
}
