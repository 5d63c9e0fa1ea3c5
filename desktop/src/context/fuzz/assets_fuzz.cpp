// Request paths from pages and arbitrary bytes as Brotli streams.
#include <orbilune/context/assets.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orbilune_test {
const orbilune::AssetTable& fixture_pages();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte, and size - 1 below would wrap around.
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  // The low bit of the first byte picks the target: 0x01 decodes the remaining bytes as a record's
  // stream, 0x02 sends them as a request.
  if (data[0] & 1) {
    const orbilune::EmbeddedAsset record{"/x", rest};
    const orbilune::AssetTable table{{&record, 1}, {}, {}};
    (void)orbilune::lookup_asset(table, "/x");
  } else {
    std::string_view request(reinterpret_cast<const char*>(rest.data()), rest.size());
    (void)orbilune::serve_asset(orbilune_test::fixture_pages(), request);
  }
  return 0;
}
