// The mirror page's video path: each access unit goes to the one page channel
// that the mirror page registered, framed as a VideoMessage; the last key frame
// is kept for the next page that subscribes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orbilune {

class App;
struct Shared;

// The native side's binary channel to one page; the shell implements it.
class VideoChannel {
 public:
  virtual ~VideoChannel() = default;
  // Hands one whole binary message to the page. Never blocks; false when the
  // page end is gone (the message is lost).
  virtual bool send(std::vector<std::uint8_t> message) = 0;
};
using VideoChannelPtr = std::shared_ptr<VideoChannel>;

inline constexpr std::size_t kVideoHeaderLen = 9;

// u64 big-endian pts_us, one key-frame byte (1 or 0), the access unit unchanged.
std::vector<std::uint8_t> make_video_message(std::uint64_t pts_us, bool key, std::span<const std::uint8_t> data);

// A Video event: cache it when it is a key frame, send it on the registered
// channel, and drop the channel when that send fails.
void forward_video(Shared& shared, std::uint64_t pts_us, bool key, std::span<const std::uint8_t> data);

// The command bodies: replay the kept key frame to the new channel, register
// it, and ask the phone for a key frame.
void subscribe_video(App& app, VideoChannelPtr channel);
void request_idr(App& app);

}  // namespace orbilune
