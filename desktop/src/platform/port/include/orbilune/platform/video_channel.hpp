// The binary channel from the native side to one page, as the application
// sees it. It sits below both: the web-view layer implements it and the
// application sends on it, so neither includes the other for it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace orbilune {

// `send` may be called from any thread and never blocks.
class VideoChannel {
 public:
  virtual ~VideoChannel() = default;
  // False when the page end is gone (the message is lost).
  virtual bool send(std::vector<uint8_t> message) = 0;
};
using VideoChannelPtr = std::shared_ptr<VideoChannel>;

}  // namespace orbilune
