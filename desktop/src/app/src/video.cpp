#include "orbilune/app/video.hpp"

#include <orbilune/app/shared.hpp>
#include <orbilune_proto/control.hpp>

#include <iterator>
#include <optional>

namespace orbilune {

namespace {

void write_header(std::uint8_t* at, std::uint64_t pts_us, bool key) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(pts_us >> (56 - 8 * i));
  at[8] = key ? 1 : 0;
}

}  // namespace

std::vector<std::uint8_t> make_video_message(std::uint64_t pts_us, bool key, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> msg;
  msg.reserve(kVideoHeaderLen + data.size());
  msg.resize(kVideoHeaderLen);
  write_header(msg.data(), pts_us, key);
  msg.insert(msg.end(), data.begin(), data.end());
  return msg;
}

std::vector<std::uint8_t> frame_video_unit(std::uint64_t pts_us, bool key, orbilune_proto::MessageBytes unit) {
  std::vector<std::uint8_t> msg = std::move(unit).take(kVideoHeaderLen);
  write_header(msg.data(), pts_us, key);
  return msg;
}

namespace {

struct ParamSets {
  std::span<const std::uint8_t> sps, pps;  // the last of each in the unit, empty when absent
};

// The SPS and PPS NAL units of an Annex-B access unit (3- and 4-byte start codes).
ParamSets find_param_sets(std::span<const std::uint8_t> au) {
  ParamSets found;
  auto take = [&](std::size_t begin, std::size_t end) {
    // Zeros before a start code belong to it (a 4-byte one), not to the unit.
    while (end > begin && au[end - 1] == 0) --end;
    if (end == begin) return;
    const unsigned type = au[begin] & 0x1f;
    if (type == 7) found.sps = au.subspan(begin, end - begin);
    if (type == 8) found.pps = au.subspan(begin, end - begin);
  };
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i + 2 < au.size();) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (start) take(*start, i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start) take(*start, au.size());
  return found;
}

// A phone that sends its parameter sets as a key-flagged message of their own
// follows it with IDRs without them; a page that subscribes later could not
// decode such a frame alone, so it is kept behind the parameter sets of the
// frame it replaces. Emptying the cache forgets them.
void cache_key_frame(Shared& shared, const std::vector<std::uint8_t>& msg) {
  const std::span<const std::uint8_t> unit = std::span(msg).subspan(kVideoHeaderLen);
  const ParamSets own = find_param_sets(unit);
  shared.last_key_frame.with([&](std::optional<std::vector<std::uint8_t>>& cached) {
    if (own.sps.empty() && own.pps.empty() && cached && cached->size() > kVideoHeaderLen) {
      const ParamSets kept = find_param_sets(std::span(*cached).subspan(kVideoHeaderLen));
      if (!kept.sps.empty() && !kept.pps.empty()) {
        static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
        std::vector<std::uint8_t> whole;
        whole.reserve(msg.size() + 8 + kept.sps.size() + kept.pps.size());
        whole.insert(whole.end(), msg.begin(), msg.begin() + kVideoHeaderLen);
        whole.insert(whole.end(), std::begin(kStart), std::end(kStart));
        whole.insert(whole.end(), kept.sps.begin(), kept.sps.end());
        whole.insert(whole.end(), std::begin(kStart), std::end(kStart));
        whole.insert(whole.end(), kept.pps.begin(), kept.pps.end());
        whole.insert(whole.end(), unit.begin(), unit.end());
        cached = std::move(whole);
        return;
      }
    }
    cached = msg;
  });
}

}  // namespace

void forward_video(Shared& shared, std::uint64_t pts_us, bool key, orbilune_proto::MessageBytes data) {
  std::vector<std::uint8_t> msg = frame_video_unit(pts_us, key, std::move(data));
  if (key) cache_key_frame(shared, msg);
  std::shared_ptr<VideoChannel> channel = shared.video_channel.copy();
  if (!channel) return;
  if (channel->send(std::move(msg))) return;
  // Drop the failed channel, but not one that a new subscription put there meanwhile.
  shared.video_channel.with([&](std::shared_ptr<VideoChannel>& slot) {
    if (slot == channel) slot.reset();
  });
}

namespace {

void ask_for_key_frame(Shared& shared) {
  if (!shared.node) return;
  shared.node->send_raw(0, orbilune_proto::encode(orbilune_proto::ControlMsg{orbilune_proto::RequestIdr{}}));
}

}  // namespace

void subscribe_video(Shared& shared, std::shared_ptr<VideoChannel> channel) {
  // The only lock held across a call out: a key frame arriving meanwhile waits
  // for this hand-over and then replaces the cache.
  shared.last_key_frame.with([&](const std::optional<std::vector<std::uint8_t>>& frame) {
    if (frame && channel) (void)channel->send(*frame);
  });
  shared.video_channel.set(std::move(channel));
  ask_for_key_frame(shared);
}

void request_idr(Shared& shared) { ask_for_key_frame(shared); }

}  // namespace orbilune
