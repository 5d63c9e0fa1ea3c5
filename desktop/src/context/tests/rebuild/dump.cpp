// Writes each record's stream to <dir>/<n>.br and prints "<n> <key>" lines,
// then "hash <source>" for each script hash.
#include <orbilune/context/assets.hpp>

#include <cstdio>
#include <string>

namespace rebuild {
const orbilune::AssetTable& pages();
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto& t = rebuild::pages();
  for (std::size_t i = 0; i < t.assets.size(); ++i) {
    auto path = std::string(argv[1]) + "/" + std::to_string(i) + ".br";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(t.assets[i].data.data(), 1, t.assets[i].data.size(), f) != t.assets[i].data.size()) return 1;
    std::fclose(f);
    std::printf("%zu %.*s\n", i, static_cast<int>(t.assets[i].key.size()), t.assets[i].key.data());
  }
  for (const auto& h : t.script_hashes)
    std::printf("hash %.*s\n", static_cast<int>(h.source.size()), h.source.data());
  return 0;
}
