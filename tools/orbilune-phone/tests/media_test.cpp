// The media parsers against what ffprobe reads from files that ffmpeg makes.
#include "media.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using orbilune_phone::AudioTrack;
using orbilune_phone::VideoTrack;

namespace {

// The shell's "command -v" exits with 0 when it can resolve the name, so the tool itself is not
// started.
bool have_tool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Collects the standard output of a shell command. The exit status is dropped and a failed popen
// gives an empty string, so callers notice a failure by the missing output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct ProbePacket {
  size_t size;
  bool key;
};

// ffprobe prints one line per packet, such as "1234,K__": the size stands before the comma, and a
// K among the flags marks a key frame. Lines without a comma are passed over.
std::vector<ProbePacket> probe_packets(const fs::path& file) {
  std::vector<ProbePacket> v;
  std::istringstream in(run("ffprobe -v error -show_entries packet=size,flags -of csv=p=0 '" + file.string() + "'"));
  std::string line;
  while (std::getline(in, line)) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    v.push_back({std::stoul(line.substr(0, comma)), line.substr(comma + 1).find('K') != std::string::npos});
  }
  return v;
}

// Gives each test its own temporary directory and removes it afterwards. The skip for missing
// tools covers the whole fixture, so the tests on hand-made bytes are skipped as well.
class PhoneMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orbilune-media-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when no directory has been made and dir_ is still
    // empty.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // ffmpeg picks the container from the extension in name. EXPECT is used because the ASSERT
  // macros return without a value and do not compile in a function that returns a path.
  fs::path make(const std::string& name, const std::string& args) {
    fs::path out = dir_ / name;
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + args + " '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
  fs::path dir_;
};

TEST_F(PhoneMediaTest, H264AccessUnitsMatchFfprobe) {
  // The cases differ in how pictures are laid out: with B-frames, without them, and with four
  // slices per picture. In the last one the parser has to gather several slices into one unit to
  // match ffprobe's packet count.
  struct Case {
    const char* name;
    const char* args;
    double fps;
  } cases[] = {
      {"b25.h264", "-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -g 10 -bf 2 -pix_fmt yuv420p", 25},
      {"p30.h264", "-f lavfi -i testsrc=size=176x144:rate=30 -t 1 -c:v libx264 -g 12 -bf 0 -profile:v baseline -pix_fmt yuv420p", 30},
      {"slices.h264", "-f lavfi -i testsrc=size=320x240:rate=24 -t 1 -c:v libx264 -g 8 -x264-params slices=4 -pix_fmt yuv420p", 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = make(c.name, c.args);
    auto probe = probe_packets(f);
    ASSERT_FALSE(probe.empty());
    auto track = orbilune_phone::load_video_file(f);
    ASSERT_TRUE(track) << track.error();
    EXPECT_TRUE(track->fps_from_stream);
    EXPECT_DOUBLE_EQ(track->fps, c.fps);
    // This must stop the test on a mismatch, because the loop below indexes both lists with the
    // same i.
    ASSERT_EQ(track->units.size(), probe.size());
    size_t total = 0;
    for (size_t i = 0; i < probe.size(); ++i) {
      EXPECT_EQ(track->units[i].data.size(), probe[i].size) << "unit " << i;
      EXPECT_EQ(track->units[i].key, probe[i].key) << "unit " << i;
      // Times follow the unit's position in the file, not the display order of B-frames, and are
      // rounded to the nearest microsecond. At 30 fps unit 1 is due at 33333 and unit 2, at
      // 66666.67, becomes 66667.
      EXPECT_EQ(track->units[i].pts_us, static_cast<uint64_t>(i * 1e6 / c.fps + 0.5));
      total += track->units[i].data.size();
    }
    EXPECT_EQ(total, fs::file_size(f));  // every byte is sent, start codes included
    EXPECT_TRUE(track->units.front().key);
  }
}

TEST_F(PhoneMediaTest, H264WithoutTimingInfoUsesFallbackRate) {
  // A hand-made stream: SPS without VUI, PPS, one IDR slice, one P slice.
  std::vector<uint8_t> b = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x0a, 0xf8, 0x41, 0xa2,  // SPS, baseline, no VUI
                            0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80,                    // PPS
                            0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21,                    // IDR, first_mb 0
                            0, 0, 1, 0x41, 0x9a, 0x02};                            // P, first_mb 0
  auto track = orbilune_phone::parse_h264(b, 20.0);
  ASSERT_TRUE(track) << track.error();
  EXPECT_FALSE(track->fps_from_stream);
  EXPECT_EQ(track->fps, 20.0);
  ASSERT_EQ(track->units.size(), 2u);
  EXPECT_TRUE(track->units[0].key);
  EXPECT_FALSE(track->units[1].key);
  // The first unit takes in the parameter sets ahead of its slice: 11 bytes of SPS, 8 of PPS and 8
  // of IDR, start codes included.
  EXPECT_EQ(track->units[0].data.size(), 27u);
  // One frame at the fallback rate of 20 fps lasts 1/20 s, which is 50000 microseconds.
  EXPECT_EQ(track->units[1].pts_us, 50000u);
  // Four bytes without a start code hold no unit, which is an error and not an empty track.
  EXPECT_FALSE(orbilune_phone::parse_h264(std::vector<uint8_t>{1, 2, 3, 4}));
}

// As a phone encoder sends them: each SPS and PPS in a key-flagged unit of its own
// just before its picture; every byte goes out once, in the file's order.
TEST_F(PhoneMediaTest, H264ParameterSetsSplitOff) {
  const std::vector<uint8_t> params = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x0a, 0xf8, 0x41, 0xa2,  // SPS
                                       0, 0, 1, 0x68, 0xce, 0x38, 0x80};                     // PPS, 3-byte code
  const std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, 0xf0};
  const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  const std::vector<uint8_t> p = {0, 0, 1, 0x41, 0x9a, 0x02};
  std::vector<uint8_t> b;
  // Three pictures: IDR, P and IDR. The last has no access unit delimiter in front, so its SPS has
  // to open the new unit.
  for (const auto* part : {&aud, &params, &idr, &aud, &p, &params, &idr})
    b.insert(b.end(), part->begin(), part->end());
  auto track = orbilune_phone::parse_h264(b, 20.0);
  ASSERT_TRUE(track) << track.error();
  ASSERT_EQ(track->units.size(), 3u);
  auto split = orbilune_phone::split_parameter_sets(*track);
  auto cat = [](std::initializer_list<const std::vector<uint8_t>*> parts) {
    std::vector<uint8_t> v;
    for (const auto* part : parts) v.insert(v.end(), part->begin(), part->end());
    return v;
  };
  // Three units become five. A split-off parameter unit shares the time of its picture, and the P
  // unit has nothing to split and stays as it was. In the first picture the delimiter stays with
  // the slice, so the parameter unit comes out ahead of it.
  struct Want {
    uint64_t pts;
    bool key;
    std::vector<uint8_t> data;
  } want[] = {
      {0, true, params}, {0, true, cat({&aud, &idr})}, {50000, false, cat({&aud, &p})},
      {100000, true, params}, {100000, true, idr},
  };
  ASSERT_EQ(split.units.size(), std::size(want));
  for (size_t i = 0; i < split.units.size(); ++i) {
    EXPECT_EQ(split.units[i].pts_us, want[i].pts) << "unit " << i;
    EXPECT_EQ(split.units[i].key, want[i].key) << "unit " << i;
    EXPECT_EQ(split.units[i].data, want[i].data) << "unit " << i;
  }
}

// ADTS frames lose their 7-byte header (the receiver gets the AudioSpecificConfig
// from AudioConfig instead); Ogg Opus packets go out whole.
TEST_F(PhoneMediaTest, AudioPacketsMatchFfprobe) {
  // The header field is the number of bytes per packet that ffprobe counts but the parsed unit no
  // longer has.
  struct Case {
    const char* name;
    const char* args;
    const char* codec;
    uint32_t rate, channels;
    size_t header;
  } cases[] = {
      {"s44.aac", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 -ac 2 -c:a aac", "aac", 44100, 2, 7},
      {"m48.aac", "-f lavfi -i sine=frequency=300:sample_rate=48000 -t 0.5 -ac 1 -c:a aac", "aac", 48000, 1, 7},
      {"s48.ogg", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -ac 2 -c:a libopus", "opus", 48000, 2, 0},
      {"m24.ogg", "-f lavfi -i sine=frequency=440:sample_rate=24000 -t 2 -ac 1 -c:a libopus -frame_duration 40",
       "opus", 24000, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = make(c.name, c.args);
    auto probe = probe_packets(f);
    ASSERT_FALSE(probe.empty());
    auto track = orbilune_phone::load_audio_file(f);
    ASSERT_TRUE(track) << track.error();
    EXPECT_EQ(track->codec, c.codec);
    EXPECT_EQ(track->sample_rate, c.rate);
    EXPECT_EQ(track->channels, c.channels);
    ASSERT_EQ(track->units.size(), probe.size());
    for (size_t i = 0; i < probe.size(); ++i)
      EXPECT_EQ(track->units[i].data.size() + c.header, probe[i].size) << "packet " << i;
    if (std::string(c.codec) == "aac") {
      // An AAC frame here covers 1024 samples, and the division truncates: at 44100 Hz packet 1 is
      // due at 23219 microseconds (23219.95 before truncation).
      for (size_t i = 0; i < probe.size(); ++i) EXPECT_EQ(track->units[i].pts_us, i * 1024 * 1000000ull / c.rate);
    }
    // Checked for both codecs; equal neighbouring times are accepted, going backwards is not.
    for (size_t i = 1; i < track->units.size(); ++i)
      EXPECT_GE(track->units[i].pts_us, track->units[i - 1].pts_us) << "packet " << i;
    // Paced at the file's own speed: the last packet starts within a frame or two of the end.
    double seconds = std::stod(run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + f.string() + "'"));
    EXPECT_NEAR(track->units.back().pts_us / 1e6, seconds, 0.1);
  }
}

// Covers input that ends inside the header, input without the 0xFFF sync word, and a header that
// declares more than is there: its length bits give 0x10 << 3 = 128 bytes, but just seven follow
// from the start of the frame.
TEST_F(PhoneMediaTest, AdtsErrors) {
  EXPECT_FALSE(orbilune_phone::parse_adts(std::vector<uint8_t>{0xFF, 0xF1, 0x50}));  // truncated
  EXPECT_FALSE(orbilune_phone::parse_adts(std::vector<uint8_t>{0x00, 0x01, 2, 3, 4, 5, 6, 7}));
  // A frame length running past the end of the file.
  EXPECT_FALSE(orbilune_phone::parse_adts(std::vector<uint8_t>{0xFF, 0xF1, 0x50, 0x80, 0x10, 0x1F, 0xFC}));
}

// Sample counts are at 48 kHz, so a 20 ms frame is 960 samples. The low two bits of the first byte
// are the code that tells how many frames the packet holds.
TEST_F(PhoneMediaTest, OpusTocDurations) {
  // config 1 (SILK 20 ms) code 0: one frame of 960; config 31 (CELT 20 ms) code 3 with 3 frames.
  EXPECT_EQ(orbilune_phone::opus_packet_samples(std::vector<uint8_t>{0x08}), 960u);
  // 0xF9 is config 31 with code 1, which means two frames of equal size: 2 * 960 = 1920.
  EXPECT_EQ(orbilune_phone::opus_packet_samples(std::vector<uint8_t>{0xF9}), 1920u);
  EXPECT_EQ(orbilune_phone::opus_packet_samples(std::vector<uint8_t>{0xFB, 0x03}), 2880u);
  // Code 3 needs a second byte with the frame count. Without it the duration is unknown and
  // reported as 0, as for an empty packet.
  EXPECT_EQ(orbilune_phone::opus_packet_samples(std::vector<uint8_t>{0xFB}), 0u);
  EXPECT_EQ(orbilune_phone::opus_packet_samples(std::vector<uint8_t>{}), 0u);
  // The capture pattern alone is not enough; the page header is cut off after one more byte.
  EXPECT_FALSE(orbilune_phone::parse_ogg_opus(std::vector<uint8_t>{'O', 'g', 'g', 'S', 0}));
}

}  // namespace
