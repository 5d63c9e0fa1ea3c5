// settings.json as the reader meets it: any bytes. A record that reads must
// write back to text that reads to the same record.
#include <orbilune/app/settings.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = orbilune::settings_from_json(text);
  if (!s) return 0;
  for (bool pretty : {false, true}) {
    auto again = orbilune::settings_from_json(orbilune::settings_to_json(*s, pretty));
    if (!again) std::abort();
    // NaN never reads back (written as null); everything else must match.
    auto a = *s, b = *again;
    for (auto* m : {&a.mirror, &b.mirror})
      for (auto& [id, g] : *m)
        for (auto* f : {&g.x, &g.y, &g.shortEdge})
          if (*f && !(**f == **f)) f->reset();
    if (!(a == b)) std::abort();
  }
  return 0;
}
