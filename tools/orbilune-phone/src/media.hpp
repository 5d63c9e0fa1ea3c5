// Media sources of the phone simulator: real encoded files cut into the units
// that the phone sends, each with its presentation time at the file's own pace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "orbilune_base/expected.hpp"

namespace orbilune_phone {

// One unit to send: an H.264 access unit (Annex-B, start codes kept) or one
// raw audio packet (AAC without its ADTS header, or one Opus packet).
struct MediaUnit {
  uint64_t pts_us = 0;
  bool key = false;
  std::vector<uint8_t> data;
};

struct VideoTrack {
  double fps = 0;  // from the SPS timing info, else the caller's fallback
  bool fps_from_stream = false;
  std::vector<MediaUnit> units;
};

struct AudioTrack {
  std::string codec;  // "aac" or "opus"
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  std::vector<MediaUnit> units;
};

// Annex-B H.264: access units split at access-unit delimiters, parameter sets
// or SEI after a picture, and slices that start a new picture. key = the unit
// holds an IDR slice. pts = unit index / fps.
orbilune_base::Expected<VideoTrack, std::string> parse_h264(std::span<const uint8_t> bytes, double fallback_fps = 30.0);

// Each unit's SPS and PPS moved into a unit of their own just before it, with the
// same time and flagged key, as phone encoders hand out their codec-config buffer;
// the picture's unit keeps its other NAL units and its own flag.
VideoTrack split_parameter_sets(VideoTrack track);

// ADTS AAC: one packet per ADTS frame with the header (7 or 9 bytes) removed.
// Sample rate and channel count from the first header; 1024 samples a frame.
orbilune_base::Expected<AudioTrack, std::string> parse_adts(std::span<const uint8_t> bytes);

// Ogg Opus: the audio packets after OpusHead and OpusTags. Channels and input
// rate from OpusHead; times from the page granule positions (48 kHz) with the
// pre-skip removed, spread over a page's packets by their TOC durations.
orbilune_base::Expected<AudioTrack, std::string> parse_ogg_opus(std::span<const uint8_t> bytes);

// By content: "OggS" is Opus, a 0xFFF sync word is ADTS.
orbilune_base::Expected<AudioTrack, std::string> load_audio_file(const std::filesystem::path& path);
orbilune_base::Expected<VideoTrack, std::string> load_video_file(const std::filesystem::path& path,
                                                                 double fallback_fps = 30.0);

// Samples (at 48 kHz) of one Opus packet from its TOC byte; 0 when malformed.
uint32_t opus_packet_samples(std::span<const uint8_t> packet);

}  // namespace orbilune_phone
