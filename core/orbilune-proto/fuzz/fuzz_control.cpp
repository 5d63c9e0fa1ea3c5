// decode_control_msg on arbitrary bytes: never crashes, and whatever decodes
// encodes to bytes that decode to the same encoding again.
#include <cstdlib>

#include "orbilune_proto/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = orbilune_proto::decode_control_msg({data, size});
  if (!msg) {
    (void)msg.error().to_string();
    return 0;
  }
  (void)orbilune_proto::to_log_string(*msg);
  const auto once = orbilune_proto::encode(*msg);
  auto again = orbilune_proto::decode_control_msg(once);
  if (!again || orbilune_proto::encode(*again) != once) std::abort();
  return 0;
}
