#include "orbilune/app/video.hpp"

#include <orbilune/app/shared.hpp>
#include <orbilune_proto/control.hpp>

namespace orbilune {

std::vector<std::uint8_t> make_video_message(std::uint64_t pts_us, bool key, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> msg;
  msg.reserve(kVideoHeaderLen + data.size());
  for (int shift = 56; shift >= 0; shift -= 8) msg.push_back(static_cast<std::uint8_t>(pts_us >> shift));
  msg.push_back(key ? 1 : 0);
  msg.insert(msg.end(), data.begin(), data.end());
  return msg;
}

void forward_video(Shared& shared, std::uint64_t pts_us, bool key, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> msg = make_video_message(pts_us, key, data);
  if (key) shared.last_key_frame.set(msg);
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
