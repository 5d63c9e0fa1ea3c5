/*
 * Checks the asset tables against the folders they were built from, and then the answers given to
 * requests. The helpers list the files on disk as expected keys and compare keys, plain bytes and
 * script hashes, with Python's brotli module and openssl as independent references run through the
 * shell. Damaged streams are tested with a small table made by hand. The Serving tests switch on
 * debug logging and read the captured lines, so they check the order of the fallbacks as well as
 * the result.
 */
#include <orbilune/context/assets.hpp>
#include <orbilune_base/log.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace orbilune_test {
const orbilune::AssetTable& fixture_pages();
const orbilune::AssetTable& fixture_index();
}  // namespace orbilune_test

namespace orbilune {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The environment variable lets the tests run against a source tree elsewhere; without it the path
// compiled in as a macro is used.
fs::path source_dir() {
  const char* dir = std::getenv("ORBILUNE_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(ORBILUNE_SOURCE_DIR_FALLBACK);
}
fs::path fixture_dir(const char* name) { return source_dir() / "desktop/src/context/tests" / name; }

// A file that cannot be opened reads as empty rather than failing, so a wrong path shows up later
// as a difference in content.
Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Returns standard output only and drops the exit status. A command that cannot start gives an
// empty string, so callers have to check the text they get.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  return out;
}

// Inside single quotes the shell treats everything literally except the quote itself, which has to
// close the string, add an escaped quote and open it again: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// key -> file, for every file under `dir`, as the table must hold them.
std::map<std::string, fs::path> files_under(const fs::path& dir) {
  // The map sorts by key in byte order, which is the order the table must have, since the keys are
  // later compared as whole sequences.
  std::map<std::string, fs::path> files;
  // A folder that does not exist gives no files, and so matches only a table without records.
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files["/" + fs::relative(e.path(), dir).generic_string()] = e.path();
  return files;
}

// The window size a Brotli stream declares in its first bits.
int window_bits(std::span<const std::uint8_t> s) {
  if (s.empty()) return -1;
  // The size is a variable-length code read from the lowest bit up. A clear first bit means 16;
  // otherwise the next three bits, when not zero, are added to 17. A first byte ending in hex b
  // has 5 in those bits, giving the expected 22.
  if ((s[0] & 1) == 0) return 16;
  int n = (s[0] >> 1) & 7;
  if (n) return 17 + n;
  // Small windows use three more bits: 0x21 has zero in bits 1 to 3 and 2 in bits 4 to 6, giving
  // 10.
  int m = (s[0] >> 4) & 7;
  return m ? 8 + m : 17;
}

// Owns a fresh directory for one scope. The destructor removes it with its contents, also when a
// fatal assertion returns early from the helper.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "orbilune-assets-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Every file of the folder is one record, its stream a 22-bit-window Brotli
// stream that gives the file back byte for byte, through our decoder and
// through Python's.
void expect_table_matches_folder(const AssetTable& table, const fs::path& dir) {
  auto files = files_under(dir);
  std::vector<std::string> keys;
  for (const auto& a : table.assets) keys.emplace_back(a.key);
  std::vector<std::string> expected_keys;
  for (const auto& [k, _] : files) expected_keys.push_back(k);
  // Checks order as well as membership. It has to be fatal, because the files.at calls below throw
  // for a key that has no file; a fatal failure leaves this helper but not the test that called
  // it.
  ASSERT_EQ(keys, expected_keys);

  TempDir tmp;
  // Writes the plain form of each argument p to p.out. The paths are collected in the loop below
  // so that one Python process handles all records.
  std::string script = "import brotli, sys\nfor p in sys.argv[1:]:\n"
                       "    open(p + '.out', 'wb').write(brotli.decompress(open(p, 'rb').read()))\n";
  std::string cmd = "/usr/bin/python3 -c " + shell_quote(script);
  for (std::size_t i = 0; i < table.assets.size(); ++i) {
    const auto& a = table.assets[i];
    auto plain = read_bytes(files.at(std::string(a.key)));
    EXPECT_EQ(window_bits(a.data), 22) << a.key;
    auto got = lookup_asset(table, a.key);
    ASSERT_TRUE(got) << a.key;
    EXPECT_TRUE(*got == plain) << a.key;
    // The files are named by index because keys contain slashes and non-ASCII characters; record 0
    // becomes "0" and its decoded form "0.out".
    auto br = tmp.path() / std::to_string(i);
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before Python opens it.
    std::ofstream(br, std::ios::binary).write(reinterpret_cast<const char*>(a.data.data()),
                                              static_cast<std::streamsize>(a.data.size()));
    cmd += " " + shell_quote(br.string());
  }
  if (table.assets.empty()) return;
  // Fails when Python or its brotli module is absent, and also when that decoder rejects any one
  // of the streams.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (std::size_t i = 0; i < table.assets.size(); ++i)
    EXPECT_TRUE(read_bytes(tmp.path() / (std::to_string(i) + ".out")) ==
                read_bytes(files.at(std::string(table.assets[i].key))))
        << "python's decoder on " << table.assets[i].key;
}

// One hash per script file, as openssl computes it.
void expect_script_hashes(const AssetTable& table, const fs::path& dir) {
  // Filled in key order, so the table's hashes must follow the order of the script files' keys.
  std::vector<std::string> expected;
  for (const auto& [key, path] : files_under(dir)) {
    if (!key.ends_with(".js")) continue;
    auto b64 = run("openssl dgst -sha256 -binary " + shell_quote(path.string()) + " | base64");
    while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
    // A SHA-256 digest is 32 bytes, which Base64 writes as 44 characters. An openssl failure gives
    // no output and stops here. With the 8 characters of 'sha256- in front and the closing quote,
    // the source is 53 long.
    ASSERT_EQ(b64.size(), 44u);
    expected.push_back("'sha256-" + b64 + "'");
  }
  std::vector<std::string> got;
  for (const auto& h : table.script_hashes) {
    EXPECT_EQ(h.kind, ScriptHash::Kind::script);
    EXPECT_EQ(h.source.size(), 53u);
    got.emplace_back(h.source);
  }
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(table.inline_hashes.empty());
}

TEST(EmbeddedAssets, FixtureTableHoldsEveryFileOfItsFolder) {
  expect_table_matches_folder(orbilune_test::fixture_pages(), fixture_dir("fixture_pages"));
  expect_table_matches_folder(orbilune_test::fixture_index(), fixture_dir("fixture_index"));
  // The records cover an empty file, a non-ASCII key and more than one
  // 4,096-byte piece of both stream and output.
  auto& t = orbilune_test::fixture_pages();
  // An empty file is a record whose stream decodes to no bytes. That differs from a missing
  // record, for which value() would throw.
  EXPECT_TRUE(lookup_asset(t, "/notes/empty.txt").value().empty());
  EXPECT_TRUE(lookup_asset(t, "/notes/na\xc3\xafve note.txt"));
  auto font = std::find_if(t.assets.begin(), t.assets.end(), [](auto& a) { return a.key == "/fonts/Test.woff2"; });
  ASSERT_NE(font, t.assets.end());
  // More than 8,192 compressed bytes make decompress go round its outer loop at least three times.
  EXPECT_GT(font->data.size(), 2 * 4096u);
}

TEST(EmbeddedAssets, PagesTableHoldsEveryFileOfTheUiFolder) {
  expect_table_matches_folder(ui_assets(), source_dir() / "desktop/ui");
}

TEST(EmbeddedAssets, ScriptHashesOnePerScriptFile) {
  auto& t = orbilune_test::fixture_pages();
  expect_script_hashes(t, fixture_dir("fixture_pages"));
  // The helper would also pass on a folder and a table without scripts; the fixed count makes sure
  // that the fixture has some to compare.
  EXPECT_EQ(t.script_hashes.size(), 2u);
  expect_script_hashes(ui_assets(), source_dir() / "desktop/ui");
  EXPECT_TRUE(orbilune_test::fixture_index().script_hashes.empty());
}

TEST(EmbeddedAssets, FontsStateTheirOwnLength) {
  for (const auto* table : {&ui_assets(), &orbilune_test::fixture_pages()}) {
    for (const auto& a : table->assets) {
      if (!a.key.ends_with(".woff2")) continue;
      auto bytes = lookup_asset(*table, a.key).value();
      // A WOFF2 header holds its signature in bytes 0 to 3 and the total file length, big-endian,
      // in bytes 8 to 11, so twelve bytes are needed before reading. Bytes 00 00 30 39 would state
      // a length of 12,345.
      ASSERT_GE(bytes.size(), 12u) << a.key;
      EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "wOF2") << a.key;
      std::uint32_t length = (bytes[8] << 24) | (bytes[9] << 16) | (bytes[10] << 8) | bytes[11];
      EXPECT_EQ(length, bytes.size()) << a.key;
    }
  }
}

TEST(EmbeddedAssets, LookupIsExactAndFresh) {
  auto& t = orbilune_test::fixture_pages();
  // Near misses of "/setup.html": no slash or two, other case, a trailing space, no extension.
  // Folder names and the empty key miss too, because the fallbacks belong to serve_asset and not
  // to lookup_asset.
  for (auto key : {"setup.html", "/Setup.html", "/setup.HTML", "/setup.html ", "//setup.html", "/setup",
                   "/fonts", "/fonts/", "", "/"})
    EXPECT_FALSE(lookup_asset(t, key)) << key;
  auto a = lookup_asset(t, "/setup.html");
  auto b = lookup_asset(t, "/setup.html");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Both results are alive here, so different addresses prove separate buffers: a caller may
  // change or move one without touching the other.
  EXPECT_NE(a->data(), b->data());
}

TEST(EmbeddedAssets, DamagedStreamsGiveNothing) {
  auto& t = orbilune_test::fixture_pages();
  auto font = std::find_if(t.assets.begin(), t.assets.end(), [](auto& a) { return a.key == "/fonts/Test.woff2"; });
  ASSERT_NE(font, t.assets.end());
  // The records below hold spans into these vectors, which therefore have to live as long as the
  // table.
  Bytes whole(font->data.begin(), font->data.end());
  Bytes truncated(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
  // The stream itself is complete here, so the decoder reports success; the extra byte is caught
  // by comparing the consumed length with the record's size.
  Bytes trailing = whole;
  trailing.push_back(0);
  Bytes garbage(64, 0xff);
  Bytes empty;
  const EmbeddedAsset records[] = {
      {"/whole", whole}, {"/truncated", truncated}, {"/trailing", trailing}, {"/garbage", garbage}, {"/empty", empty}};
  AssetTable damaged{records, {}, {}};
  EXPECT_TRUE(lookup_asset(damaged, "/whole"));
  for (auto key : {"/truncated", "/trailing", "/garbage", "/empty"}) EXPECT_FALSE(lookup_asset(damaged, key)) << key;
  // The damaged record is passed over like a missing one, and this table has none of the fallback
  // keys either, so the error names the path without its slash.
  EXPECT_EQ(serve_asset(damaged, "/truncated").error(), "asset not found: truncated");
}

TEST(EmbeddedAssets, ContentTypeFromContentThenExtension) {
  const Bytes woff2 = {'w', 'O', 'F', '2', 0, 1, 0, 0};
  const Bytes text = {'<', 'p', '>'};
  const Bytes short_magic = {'w', 'O', 'F'};
  struct Case {
    const char* key;
    const Bytes& bytes;
    const char* type;
  };
  // The signature beats the extension, as "/odd.html" shows, but needs all four bytes: "wOF" falls
  // back to ".css". Extensions are case-sensitive and include the dot, so "/a.HTML" and "/html"
  // get the default type.
  const Case cases[] = {
      {"/a.html", text, "text/html"},        {"/a.js", text, "text/javascript"},
      {"/a.css", text, "text/css"},          {"/a.txt", text, "text/plain"},
      {"/f.woff2", woff2, "application/font-woff"}, {"/odd.html", woff2, "application/font-woff"},
      {"/f.woff2", text, "application/octet-stream"}, {"/a.css", short_magic, "text/css"},
      {"/a", text, "application/octet-stream"},       {"/a.HTML", text, "application/octet-stream"},
      {"/html", text, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_content_type(c.key, c.bytes), c.type) << c.key;
}

class Serving : public ::testing::Test {
 protected:
  // serve_asset announces fallbacks at debug level, so its target is raised to debug while the
  // others stay at info.
  void SetUp() override { orbilune_log::init("info,orbilune::assets=debug", orbilune_log::Style::never); }
  orbilune_log::CaptureSink sink_;
};

TEST_F(Serving, RequestsAnsweredByKeyWithFallbacks) {
  struct Case {
    const char* request;
    const char* key;  // nullptr: fails
    std::string result;  // content type, or the error
    // For a request that succeeds these are the exact lines expected. For one that fails, an empty
    // list means that only the number of lines and the last one are checked.
    std::vector<std::string> debug;
  };
  using namespace std::string_literals;
  // The s suffix on some results keeps the NUL inside the string; a plain literal converted to
  // std::string would end there. In the case with a line break the error holds the raw characters,
  // while the captured log text shows them escaped.
  const Case cases[] = {
      {"/setup.html", "/setup.html", "text/html", {}},
      {"setup.html", "/setup.html", "text/html", {}},
      {"setup.html?step=3", "/setup.html", "text/html", {}},
      {"/setup.html?step=3#top", "/setup.html", "text/html", {}},
      {"/setup.html#x?y", "/setup.html", "text/html", {}},
      {"mirror", "/mirror.html", "text/html", {"Asset `mirror` not found; fallback to mirror.html"}},
      {"/mirror?x=1", "/mirror.html", "text/html", {"Asset `mirror` not found; fallback to mirror.html"}},
      {"/common.js", "/common.js", "text/javascript", {}},
      {"/tokens.css", "/tokens.css", "text/css", {}},
      {"/fonts/OFL.txt", "/fonts/OFL.txt", "text/plain", {}},
      {"/fonts/Test.woff2", "/fonts/Test.woff2", "application/font-woff", {}},
      {"/data/bytes", "/data/bytes", "application/octet-stream", {}},
      {"/notes/na%C3%AFve%20note.txt", "/notes/na\xc3\xafve note.txt", "text/plain", {}},
      {"/%73etup.html", "/setup.html", "text/html", {}},
      {"Setup.html", nullptr, "asset not found: Setup.html",
       {"Asset `Setup.html` not found; fallback to Setup.html.html",
        "Asset `Setup.html` not found; fallback to Setup.html/index.html",
        "Asset `Setup.html` not found; fallback to index.html"}},
      {"", nullptr, "asset not found: index.html",
       {"Asset `index.html` not found; fallback to index.html.html",
        "Asset `index.html` not found; fallback to index.html/index.html",
        "Asset `index.html` not found; fallback to index.html"}},
      {"/?step=3", nullptr, "asset not found: index.html", {}},
      // A requested path cannot forge log lines.
      {"x%0AINFO orbilune: forged%1B[2J", nullptr, "asset not found: x\nINFO orbilune: forged\x1b[2J",
       {"Asset `x\\nINFO orbilune: forged\\u{1b}[2J` not found; fallback to x\\nINFO orbilune: forged\\u{1b}[2J.html",
        "Asset `x\\nINFO orbilune: forged\\u{1b}[2J` not found; fallback to x\\nINFO orbilune: forged\\u{1b}[2J/index.html",
        "Asset `x\\nINFO orbilune: forged\\u{1b}[2J` not found; fallback to index.html"}},
      {"/missing.css", nullptr, "asset not found: missing.css", {}},
      {"/fonts", nullptr, "asset not found: fonts", {}},
      // A query written into the path is part of the path.
      {"setup.html%3Fstep=3", nullptr, "asset not found: setup.html?step=3", {}},
      // Keys are looked up, never resolved as paths.
      {"../setup.html", nullptr, "asset not found: ../setup.html", {}},
      {"/fonts/../setup.html", nullptr, "asset not found: fonts/../setup.html", {}},
      {"%2e%2e/setup.html", nullptr, "asset not found: ../setup.html", {}},
      {"%2E%2E%2Fsetup.html", nullptr, "asset not found: ../setup.html", {}},
      {"./setup.html", nullptr, "asset not found: ./setup.html", {}},
      {"//setup.html", nullptr, "asset not found: /setup.html", {}},
      {"setup.html%00", nullptr, "asset not found: setup.html\0"s, {}},
      {"setup.html%00.png", nullptr, "asset not found: setup.html\0.png"s, {}},
      // A '%' without two hex digits is kept; decoding happens once.
      {"%zz", nullptr, "asset not found: %zz", {}},
      {"setup.html%", nullptr, "asset not found: setup.html%", {}},
      {"setup.html%2", nullptr, "asset not found: setup.html%2", {}},
      {"%252e%252e", nullptr, "asset not found: %2e%2e", {}},
  };
  auto& t = orbilune_test::fixture_pages();
  for (const auto& c : cases) {
    // Lines from the previous case must go first. The lookup_asset call further down logs nothing,
    // so what is read afterwards comes from this one request.
    sink_.clear();
    auto r = serve_asset(t, c.request);
    if (c.key) {
      ASSERT_TRUE(r.has_value()) << c.request << ": " << r.error();
      EXPECT_EQ(r->key, c.key) << c.request;
      EXPECT_EQ(r->content_type, c.result) << c.request;
      EXPECT_TRUE(r->bytes == lookup_asset(t, c.key).value()) << c.request;
    } else {
      ASSERT_FALSE(r.has_value()) << c.request;
      EXPECT_EQ(r.error(), c.result) << c.request;
    }
    auto lines = sink_.texts("orbilune::assets");
    if (c.key || !c.debug.empty()) {
      EXPECT_EQ(lines, c.debug) << c.request;
    } else {
      // A failed request has tried all four candidates and announced each one after the first,
      // which makes three lines.
      ASSERT_EQ(lines.size(), 3u) << c.request;
      EXPECT_TRUE(lines.back().ends_with("` not found; fallback to index.html")) << c.request;
    }
    for (const auto& rec : sink_.records()) {
      if (rec.target == "orbilune::assets") {
        EXPECT_EQ(rec.level, orbilune_log::Level::debug);
      }
    }
  }
}

TEST_F(Serving, IndexFallbacksInOrder) {
  struct Case {
    const char* request;
    const char* key;
    std::size_t lines;
  };
  // The line count equals the position of the candidate that was found: "index" hits at
  // index.html, position 1, and "guide" at guide/index.html, position 2. "guide/" tries
  // "guide/.html" and "guide//index.html" in vain and ends at the root page, position 3.
  const Case cases[] = {
      {"", "/index.html", 0},          {"/", "/index.html", 0},           {"index", "/index.html", 1},
      {"guide", "/guide/index.html", 2}, {"guide/", "/index.html", 3},    {"/guide/index.html", "/guide/index.html", 0},
      {"nothing", "/index.html", 3},   {"../index.html", "/index.html", 3},
  };
  for (const auto& c : cases) {
    sink_.clear();
    auto r = serve_asset(orbilune_test::fixture_index(), c.request);
    ASSERT_TRUE(r.has_value()) << c.request;
    EXPECT_EQ(r->key, c.key) << c.request;
    EXPECT_EQ(sink_.texts("orbilune::assets").size(), c.lines) << c.request;
  }
  sink_.clear();
  (void)serve_asset(orbilune_test::fixture_index(), "guide");
  EXPECT_EQ(sink_.texts("orbilune::assets"),
            (std::vector<std::string>{"Asset `guide` not found; fallback to guide.html",
                                      "Asset `guide` not found; fallback to guide/index.html"}));
}

TEST_F(Serving, ThePagesAsTheWindowsOpenThem) {
  EXPECT_EQ(serve_asset("Setup.html").error(), "asset not found: Setup.html");
  EXPECT_EQ(serve_asset("").error(), "asset not found: index.html");
  EXPECT_EQ(serve_asset("/missing.css").error(), "asset not found: missing.css");
  // The real pages have no root index, so the last fallback finds nothing and the unknown requests
  // above fail instead of showing a start page.
  EXPECT_FALSE(lookup_asset("/index.html"));
  auto files = files_under(source_dir() / "desktop/ui");
  // The first element fixes the pair type, which the bare braces after it rely on.
  for (auto [request, key] : {std::pair{"setup.html?step=3", "/setup.html"}, {"settings.html?tab=phones", "/settings.html"},
                              {"popover.html", "/popover.html"}, {"mirror", "/mirror.html"},
                              {"tokens.css", "/tokens.css"}, {"common.js", "/common.js"}}) {
    if (!files.count(key)) continue;  // that page is not in desktop/ui yet
    auto r = serve_asset(request);
    ASSERT_TRUE(r.has_value()) << request;
    EXPECT_EQ(r->key, key);
    // The table was filled when the program was built and the file is read now, so a page edited
    // since then fails here until the next build.
    EXPECT_TRUE(r->bytes == read_bytes(files.at(key))) << request;
  }
}

}  // namespace
}  // namespace orbilune
