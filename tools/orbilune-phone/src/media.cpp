/*
 * Turns encoded video and audio files, read whole into memory, into lists of timed units ready to
 * send. The loaders read the bytes, hand them to a parser and put the path in front of its error
 * text. Video is first cut at start codes, the pieces are then grouped into pictures, and times
 * follow from the picture index and the frame rate. Audio is walked header by header, and times
 * follow from a running sample count. Parsing state is local to each call, and splitting off
 * parameter sets is a separate pass over an already parsed track.
 */
#include "media.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>

namespace orbilune_phone {

using orbilune_base::unexpected;

namespace {

// ---- H.264 ----

struct Nal {
  size_t begin = 0;    // first byte of its start code (zero_byte included)
  size_t payload = 0;  // first byte after the start code (the NAL header)
  size_t end = 0;      // one past the last byte before the next start code
};

// The units tile the input: each end is the next begin, the first begin is 0 and the last end is
// the input size. Callers can therefore copy ranges without losing or doubling bytes. The result
// is empty when there is no start code.
std::vector<Nal> split_nals(std::span<const uint8_t> b) {
  std::vector<Nal> nals;
  const size_t n = b.size();
  size_t i = 0;
  auto start_code_at = [&](size_t p) { return p + 2 < n && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1; };
  while (i + 2 < n) {
    if (start_code_at(i)) {
      // A zero right before the three-byte code belongs to it as the four-byte form. For 00 00 00
      // 01 65 the match is at 1, so begin is 0 and payload is 4. Further zeros stay at the tail of
      // the previous unit.
      size_t begin = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
      if (!nals.empty()) nals.back().end = begin;
      // The end is provisional: the next start code pulls it back, and the last unit keeps it.
      nals.push_back(Nal{begin, i + 3, n});
      i += 3;
    } else {
      ++i;
    }
  }
  // Bytes before the first start code (leading zeros) go with the first unit.
  if (!nals.empty()) nals.front().begin = 0;
  return nals;
}

// Bit reader over an RBSP (emulation prevention bytes already removed).
class Bits {
 public:
  explicit Bits(std::vector<uint8_t> data) : d_(std::move(data)) {}
  bool ok() const { return ok_; }
  uint32_t u(int count) {
    uint32_t v = 0;
    for (int k = 0; k < count; ++k) v = (v << 1) | bit();
    return v;
  }
  uint32_t bit() {
    // Reading past the end yields zeros and latches ok_ to false, so a caller can read a whole run
    // of fields and check once at the end.
    if (pos_ >= d_.size() * 8) {
      ok_ = false;
      return 0;
    }
    uint32_t v = (d_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return v;
  }
  // Exp-Golomb code: n zeros, a one, then n more bits. 00101 has two zeros, so it gives 3 + 1 = 4.
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      // bit() keeps returning 0 at the end of the data, so without the ok_ test the loop would
      // spin on to the zero limit. That limit keeps the shift below within 32 bits.
      if (!ok_ || ++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    return ((1u << zeros) - 1) + u(zeros);
  }
  // Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2.
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  std::vector<uint8_t> d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Drops the 3 that an encoder inserts after two zeros so that the payload can't imitate a start
// code: 00 00 03 01 becomes 00 00 01. The zero count restarts after a dropped byte, so the next
// escape needs two fresh zeros.
std::vector<uint8_t> unescape(std::span<const uint8_t> nal) {
  std::vector<uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (uint8_t c : nal) {
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    zeros = (c == 0) ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

// The values are thrown away, but they must be decoded to know how many bits the list takes: once
// next reaches 0, no further deltas are present in the stream.
void skip_scaling_list(Bits& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) next = (last + r.se() + 256) % 256;
    last = (next == 0) ? last : next;
  }
}

// Frame rate from the SPS's VUI timing info (fields are frames*2 per second for
// progressive streams, as x264 and most encoders write them).
std::optional<double> sps_fps(std::span<const uint8_t> nal_without_header) {
  Bits r(unescape(nal_without_header));
  uint32_t profile = r.u(8);
  r.u(16);  // constraint flags, level
  r.ue();   // sps id
  // Only these profiles carry the chroma, bit depth and scaling matrix fields.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
      profile == 135) {
    uint32_t chroma = r.ue();
    if (chroma == 3) r.u(1);
    r.ue();
    r.ue();
    r.u(1);
    if (r.u(1)) {
      for (int k = 0; k < (chroma != 3 ? 8 : 12); ++k)
        if (r.u(1)) skip_scaling_list(r, k < 6 ? 16 : 64);
    }
  }
  r.ue();  // log2_max_frame_num
  uint32_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();
  } else if (poc_type == 1) {
    r.u(1);
    r.se();
    r.se();
    uint32_t cycle = r.ue();
    // Bounds the loop below when the count is nonsense.
    if (cycle > 255) return std::nullopt;
    for (uint32_t k = 0; k < cycle; ++k) r.se();
  }
  r.ue();  // max refs
  r.u(1);
  r.ue();  // width in mbs
  r.ue();  // height in map units
  if (!r.u(1)) r.u(1);  // frame_mbs_only, mb_adaptive
  r.u(1);               // direct_8x8
  if (r.u(1)) {
    r.ue(), r.ue(), r.ue(), r.ue();
  }
  if (!r.u(1)) return std::nullopt;  // no VUI
  if (r.u(1)) {
    // Aspect ratio code 255 means that an explicit width and height of 16 bits each follow.
    if (r.u(8) == 255) r.u(32);
  }
  if (r.u(1)) r.u(1);
  if (r.u(1)) {
    r.u(4);
    if (r.u(1)) r.u(24);
  }
  if (r.u(1)) {
    r.ue();
    r.ue();
  }
  if (!r.u(1)) return std::nullopt;  // no timing info
  uint32_t units = r.u(32);
  uint32_t scale = r.u(32);
  // One check covers the whole run of reads above, so a truncated SPS can't yield a rate made of
  // padding zeros.
  if (!r.ok() || units == 0 || scale == 0) return std::nullopt;
  // With units 1001 and scale 60000 this gives 60000 / 2002, about 29.97.
  return static_cast<double>(scale) / (2.0 * units);
}

bool is_vcl(uint8_t type) { return type >= 1 && type <= 5; }

// ---- Opus ----

constexpr std::array<uint32_t, 32> kOpusFrameSamples = {
    480, 960, 1920, 2880, 480, 960, 1920, 2880, 480, 960, 1920, 2880,  // SILK
    480, 960, 480, 960,                                                // hybrid
    120, 240, 480, 960, 120, 240, 480, 960, 120, 240, 480, 960, 120, 240, 480, 960};  // CELT

// The little-endian readers assemble bytes by shifting, so they work at any alignment and host
// byte order. The caller must have checked that enough bytes remain.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// Indexed by the header's four-bit field, which can hold up to 15, so the index has to be checked
// against the table size first.
constexpr std::array<uint32_t, 13> kAdtsRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000,  7350};

// Returns nullopt when the file can't be opened. An empty file gives an empty vector, which the
// parsers then reject with their own message.
std::optional<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

orbilune_base::Expected<VideoTrack, std::string> parse_h264(std::span<const uint8_t> bytes, double fallback_fps) {
  auto nals = split_nals(bytes);
  if (nals.empty()) return unexpected(std::string("no H.264 start code found"));
  VideoTrack track;
  std::optional<double> fps;
  // The access unit being gathered. Parameter sets and SEI that come before a picture wait here
  // until its slices arrive.
  struct Pending {
    size_t begin = 0;
    size_t end = 0;
    bool has_vcl = false;
    bool key = false;
    bool open = false;
  } cur;
  // Byte ranges and key flags run in parallel, one entry per picture; copying waits until the
  // frame rate is settled.
  std::vector<std::pair<size_t, size_t>> spans;
  std::vector<bool> keys;
  auto flush = [&] {
    if (cur.open && cur.has_vcl) {
      spans.emplace_back(cur.begin, cur.end);
      // Calls from inside the loop find either nothing open or a unit with a slice, so the two
      // branches below matter only for the final call after it.
      keys.push_back(cur.key);
    } else if (cur.open && !spans.empty()) {
      // Trailing non-picture units (end of stream, filler) stay with the last picture.
      spans.back().second = cur.end;
      return;
    } else if (cur.open) {
      return;  // nothing but parameter sets; dropped with the track empty below
    }
  };
  for (const Nal& nal : nals) {
    if (nal.payload >= nal.end) {
      // An empty unit: keep its bytes with whatever is open.
      if (cur.open) cur.end = nal.end;
      continue;
    }
    uint8_t type = bytes[nal.payload] & 0x1F;
    bool starts_new = false;
    // A boundary is possible only once the open unit has a slice. SPS, PPS, IDR therefore form one
    // unit, and an SPS after that IDR opens the next.
    if (cur.open && cur.has_vcl) {
      if (type == 9 || type == 7 || type == 8 || type == 6 || (type >= 14 && type <= 18)) {
        starts_new = true;
      } else if (is_vcl(type) && nal.payload + 1 < nal.end) {
        // first_mb_in_slice == 0 (its ue(v) is the single bit 1): a new picture.
        starts_new = (bytes[nal.payload + 1] & 0x80) != 0;
      }
    }
    if (!cur.open || starts_new) {
      flush();
      cur = Pending{nal.begin, nal.end, false, false, true};
    }
    cur.end = nal.end;
    if (is_vcl(type)) cur.has_vcl = true;
    if (type == 5) cur.key = true;
    // The first SPS that yields a rate wins; later ones are not consulted.
    if (type == 7 && !fps) fps = sps_fps(bytes.subspan(nal.payload + 1, nal.end - nal.payload - 1));
  }
  flush();
  if (spans.empty()) return unexpected(std::string("no H.264 picture found"));
  track.fps_from_stream = fps.has_value() && *fps > 0 && *fps < 1000;
  track.fps = track.fps_from_stream ? *fps : fallback_fps;
  track.units.reserve(spans.size());
  for (size_t k = 0; k < spans.size(); ++k) {
    MediaUnit u;
    // Computed from the index rather than by adding a rounded step, so errors don't build up: at
    // 30 fps the times are 0, 33333, 66667.
    u.pts_us = static_cast<uint64_t>(static_cast<double>(k) * 1e6 / track.fps + 0.5);
    u.key = keys[k];
    u.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(spans[k].first),
                  bytes.begin() + static_cast<std::ptrdiff_t>(spans[k].second));
    track.units.push_back(std::move(u));
  }
  return track;
}

// AUD, SPS, PPS, IDR becomes one unit with SPS and PPS and a second with AUD and IDR. Order within
// each is kept. Unit data must hold start codes, since only bytes found by split_nals are copied.
VideoTrack split_parameter_sets(VideoTrack track) {
  std::vector<MediaUnit> out;
  out.reserve(track.units.size() * 2);
  for (auto& u : track.units) {
    MediaUnit params{u.pts_us, true, {}};
    MediaUnit picture{u.pts_us, u.key, {}};
    for (const Nal& nal : split_nals(u.data)) {
      // An empty unit has no header byte to read; type 0 sends it to the picture.
      uint8_t type = nal.payload < nal.end ? u.data[nal.payload] & 0x1F : 0;
      auto& to = (type == 7 || type == 8) ? params.data : picture.data;
      to.insert(to.end(), u.data.begin() + static_cast<std::ptrdiff_t>(nal.begin),
                u.data.begin() + static_cast<std::ptrdiff_t>(nal.end));
    }
    if (!params.data.empty()) out.push_back(std::move(params));
    out.push_back(std::move(picture));
  }
  track.units = std::move(out);
  return track;
}

// Frames must follow each other without gaps: the first bad header fails the whole input instead
// of searching for the next sync word.
orbilune_base::Expected<AudioTrack, std::string> parse_adts(std::span<const uint8_t> b) {
  AudioTrack track;
  track.codec = "aac";
  size_t pos = 0;
  uint64_t samples = 0;
  while (pos < b.size()) {
    if (b.size() - pos < 7) return unexpected(fmt::format("truncated ADTS header at {}", pos));
    const uint8_t* h = b.data() + pos;
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return unexpected(fmt::format("no ADTS sync word at {}", pos));
    bool protection_absent = h[1] & 1;
    uint32_t rate_index = (h[2] >> 2) & 0x0F;
    uint32_t channels = ((h[2] & 1) << 2) | (h[3] >> 6);
    // Thirteen bits spread over three bytes, counting the header too. Low bits 0 in h[3], 0x2E in
    // h[4] and 0x7F in h[5] give 46 * 8 + 3 = 371.
    size_t frame_len = (static_cast<size_t>(h[3] & 3) << 11) | (static_cast<size_t>(h[4]) << 3) | (h[5] >> 5);
    uint32_t blocks = (h[6] & 3) + 1;
    size_t header_len = protection_absent ? 7 : 9;
    if (rate_index >= kAdtsRates.size()) return unexpected(fmt::format("bad ADTS sample rate index {}", rate_index));
    // This also covers the two extra bytes of a 9-byte header, which the 7-byte check above
    // doesn't, and it guarantees that pos moves forward.
    if (frame_len < header_len || frame_len > b.size() - pos)
      return unexpected(fmt::format("bad ADTS frame length {} at {}", frame_len, pos));
    if (track.units.empty()) {
      track.sample_rate = kAdtsRates[rate_index];
      track.channels = channels;
    }
    MediaUnit u;
    u.key = true;
    // Dividing the running total keeps truncation from adding up: at 44100 Hz the second frame
    // starts at 1024000000 / 44100 = 23219.
    u.pts_us = samples * 1000000 / track.sample_rate;
    u.data.assign(h + header_len, h + frame_len);
    track.units.push_back(std::move(u));
    samples += 1024ull * blocks;
    pos += frame_len;
  }
  if (track.units.empty()) return unexpected(std::string("no ADTS frame found"));
  if (track.channels == 0) return unexpected(std::string("ADTS channel configuration 0 is not supported"));
  return track;
}

// The top five bits of the first byte select the frame length and the low two the frame count.
// 0xFC picks entry 31 with one frame: 960 samples, or 20 ms.
uint32_t opus_packet_samples(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  uint32_t per_frame = kOpusFrameSamples[p[0] >> 3];
  uint32_t frames = 0;
  switch (p[0] & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
      if (p.size() < 2) return 0;
      // The low six bits are the count; the two above them are flags.
      frames = p[1] & 0x3F;
  }
  return per_frame * frames;
}

orbilune_base::Expected<AudioTrack, std::string> parse_ogg_opus(std::span<const uint8_t> b) {
  AudioTrack track;
  track.codec = "opus";
  std::optional<uint32_t> serial;
  // Lives outside the page loop because a packet may continue on the next page.
  std::vector<uint8_t> partial;
  int header_packets = 0;
  uint16_t pre_skip = 0;
  uint64_t samples_done = 0;  // end of the last packet, in 48 kHz samples, before the pre-skip
  size_t pos = 0;
  while (pos < b.size()) {
    // The size checks go in steps: fixed header, segment table, then body, whose size is known
    // only after summing the table.
    if (b.size() - pos < 27) return unexpected(fmt::format("truncated Ogg page at {}", pos));
    const uint8_t* pg = b.data() + pos;
    if (pg[0] != 'O' || pg[1] != 'g' || pg[2] != 'g' || pg[3] != 'S') return unexpected(fmt::format("no Ogg capture pattern at {}", pos));
    if (pg[4] != 0) return unexpected(fmt::format("Ogg version {} at {}", pg[4], pos));
    uint64_t granule = le64(pg + 6);
    uint32_t page_serial = le32(pg + 14);
    size_t nseg = pg[26];
    if (b.size() - pos < 27 + nseg) return unexpected(fmt::format("truncated Ogg segment table at {}", pos));
    size_t body = 0;
    for (size_t k = 0; k < nseg; ++k) body += pg[27 + k];
    if (b.size() - pos < 27 + nseg + body) return unexpected(fmt::format("truncated Ogg page body at {}", pos));
    if (!serial) serial = page_serial;
    if (page_serial != *serial) {  // another logical stream: not ours
      pos += 27 + nseg + body;
      continue;
    }
    const uint8_t* data = pg + 27 + nseg;
    size_t off = 0;
    std::vector<std::vector<uint8_t>> packets;  // audio packets completed on this page
    for (size_t k = 0; k < nseg; ++k) {
      uint8_t lace = pg[27 + k];
      partial.insert(partial.end(), data + off, data + off + lace);
      off += lace;
      // A lacing value of 255 means the packet goes on; a smaller one ends it. 600 bytes are laced
      // as 255, 255, 90, and exactly 255 bytes as 255, 0.
      if (lace == 255) continue;
      std::vector<uint8_t> pkt = std::move(partial);
      // A moved-from vector has no guaranteed content, so it is cleared before the next packet is
      // collected.
      partial.clear();
      if (header_packets == 0) {
        if (pkt.size() < 19 || std::string(pkt.begin(), pkt.begin() + 8) != "OpusHead")
          return unexpected(std::string("first Ogg packet is not OpusHead"));
        track.channels = pkt[9];
        pre_skip = le16(pkt.data() + 10);
        track.sample_rate = le32(pkt.data() + 12);
        if (track.sample_rate == 0) track.sample_rate = 48000;
        ++header_packets;
      } else if (header_packets == 1) {
        if (pkt.size() < 8 || std::string(pkt.begin(), pkt.begin() + 8) != "OpusTags")
          return unexpected(std::string("second Ogg packet is not OpusTags"));
        ++header_packets;
      } else {
        packets.push_back(std::move(pkt));
      }
    }
    if (!packets.empty()) {
      std::vector<uint64_t> durations;
      uint64_t total = 0;
      for (auto& p : packets) {
        durations.push_back(opus_packet_samples(p));
        total += durations.back();
      }
      // The granule position is the end of the page's last packet; an unset one
      // (all ones) or one that would start before the previous page's end
      // (trimmed start) falls back to counting on from the previous page.
      uint64_t start = samples_done;
      // If the previous page ended at 48000 and this one holds 48000 samples, granule 100800 moves
      // the start to 52800, keeping a gap of 4800. Granule 95000 would give 47000, so counting
      // goes on from 48000 and times don't run backwards.
      if (granule != ~uint64_t{0} && granule >= total && granule - total > samples_done) start = granule - total;
      for (size_t k = 0; k < packets.size(); ++k) {
        MediaUnit u;
        u.key = true;
        // Always divides by 48000, whatever input rate OpusHead states. With a pre-skip of 312, a
        // packet starting at 960 gets 648 samples, or 13500 us; packets starting within the
        // pre-skip get 0.
        u.pts_us = start > pre_skip ? (start - pre_skip) * 1000000 / 48000 : 0;
        u.data = std::move(packets[k]);
        track.units.push_back(std::move(u));
        start += durations[k];
      }
      samples_done = start;
    }
    pos += 27 + nseg + body;
  }
  if (header_packets < 2) return unexpected(std::string("no OpusHead and OpusTags found"));
  if (track.units.empty()) return unexpected(std::string("no Opus audio packet found"));
  return track;
}

// Anything that doesn't start with OggS goes to the ADTS parser, so a file of another format is
// reported as an ADTS error.
orbilune_base::Expected<AudioTrack, std::string> load_audio_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return unexpected(fmt::format("cannot read {}", path.string()));
  if (bytes->size() >= 4 && std::string(bytes->begin(), bytes->begin() + 4) == "OggS") {
    auto t = parse_ogg_opus(*bytes);
    if (!t) return unexpected(fmt::format("{}: {}", path.string(), t.error()));
    return t;
  }
  auto t = parse_adts(*bytes);
  if (!t) return unexpected(fmt::format("{}: {}", path.string(), t.error()));
  return t;
}

// The content is not sniffed here: the bytes go straight to the H.264 parser, and fallback_fps is
// used when the stream gives no usable rate.
orbilune_base::Expected<VideoTrack, std::string> load_video_file(const std::filesystem::path& path,
                                                                 double fallback_fps) {
  auto bytes = read_file(path);
  if (!bytes) return unexpected(fmt::format("cannot read {}", path.string()));
  auto t = parse_h264(*bytes, fallback_fps);
  if (!t) return unexpected(fmt::format("{}: {}", path.string(), t.error()));
  return t;
}

}  // namespace orbilune_phone
