// input_batch_from_json on whatever JSON the bytes parse to; a batch it
// accepts survives the CBOR form unchanged.
#include <cstdlib>

#include "orbilune_proto/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = nlohmann::json::parse(data, data + size, nullptr, false);
  if (v.is_discarded()) return 0;
  auto batch = orbilune_proto::input_batch_from_json(v);
  if (!batch) return 0;
  const auto once = orbilune_proto::encode(*batch);
  auto again = orbilune_proto::visit_input_batch(once);
  if (!again || orbilune_proto::encode(*again) != once) std::abort();
  (void)orbilune_proto::fmt_input_batch(*again);
  return 0;
}
