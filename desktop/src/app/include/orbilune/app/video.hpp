// The mirror page's video path: each access unit goes to the one page channel
// that the mirror page registered, framed as a VideoMessage; the last key frame
// is kept for the next page that subscribes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <orbilune/app/ports.hpp>
#include <orbilune_proto/framing.hpp>

namespace orbilune {

struct Shared;

// The page channel itself is `VideoChannel` (platform/video_channel.hpp): the shell implements
// it, and its `send` never blocks.

// The phone's video message has the same header, so a unit that arrived
// behind it is framed where it lies.
using orbilune_proto::kVideoHeaderLen;

// u64 big-endian pts_us, one key-frame byte (1 or 0), the access unit unchanged.
std::vector<std::uint8_t> make_video_message(std::uint64_t pts_us, bool key, std::span<const std::uint8_t> data);
// The same message around an access unit taken over whole: its header is
// written into the bytes in front of the unit when they are there.
std::vector<std::uint8_t> frame_video_unit(std::uint64_t pts_us, bool key, orbilune_proto::MessageBytes unit);

// A Video event: cache it when it is a key frame (behind the parameter sets
// of the frame it replaces when it has none of its own), send it unchanged on
// the registered channel, and drop the channel when that send fails.
void forward_video(Shared& shared, std::uint64_t pts_us, bool key, orbilune_proto::MessageBytes data);

// The command bodies: replay the kept key frame to the new channel, register
// it, and ask the phone for a key frame.
void subscribe_video(Shared& shared, std::shared_ptr<VideoChannel> channel);
void request_idr(Shared& shared);

}  // namespace orbilune
