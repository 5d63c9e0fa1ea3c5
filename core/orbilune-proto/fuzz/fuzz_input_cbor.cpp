// visit_input_batch on arbitrary bytes, with the same round-trip property.
#include <cstdlib>

#include "orbilune_proto/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto batch = orbilune_proto::visit_input_batch({data, size});
  if (!batch) {
    (void)batch.error().to_string();
    return 0;
  }
  (void)orbilune_proto::fmt_input_batch(*batch);
  // Arbitrary input may use longer CBOR forms than the writer emits, so this first encoding, not
  // the input, is what the second round must reproduce.
  const auto once = orbilune_proto::encode(*batch);
  auto again = orbilune_proto::visit_input_batch(once);
  if (!again || orbilune_proto::encode(*again) != once) std::abort();
  return 0;
}
