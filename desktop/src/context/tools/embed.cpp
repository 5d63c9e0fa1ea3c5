// Build-time helper for the embedded page assets.
//
//   orbilune-embed compress <file> <out.br>
//     one Brotli stream (quality 11, window 22 bits)
//   orbilune-embed table <manifest> <out.cpp> <out.S> <symbol prefix> <namespace> <function>
//     the table source and the assembler file that links each stream in with
//     .incbin; manifest lines are "<key>\t<plain file>\t<stream file>".
//     Each script file (".js") gets the CSP source expression of its SHA-256.
//
// Outputs are written only when their content changes, so an unchanged table
// is not recompiled.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Ends the process with status 1, so callers need no error path after it; wrong usage returns 2
// from main instead.
[[noreturn]] void die(const std::string& what) {
  std::cerr << "orbilune-embed: " << what << "\n";
  std::exit(1);
}

// Binary mode keeps every byte as it is, which matters because the result is compressed, hashed
// and compared. An empty file gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_if_changed(const std::string& path, const std::string& content) {
  {
    // A missing file just falls through to the write. The inner block closes this stream before
    // the rename, since some platforms refuse to replace an open file.
    std::ifstream in(path, std::ios::binary);
    if (in && std::string(std::istreambuf_iterator<char>(in), {}) == content) return;
  }
  // The temporary file sits beside the target, so the rename stays on one file system and the
  // target never holds half-written content.
  auto tmp = path + ".tmp";
  std::error_code ec;
  // The error is not checked here because a missing directory shows up when the temporary file is
  // written.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // A failed open also makes write fail, so one test covers both. The flush brings out errors
    // that buffering would hide, such as a full disk, before the old file is replaced.
    if (!out.write(content.data(), static_cast<std::streamsize>(content.size())) || !out.flush())
      die("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) die("cannot replace " + path + ": " + ec.message());
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length test must come first, or the subtraction would wrap for a string shorter than the
  // suffix. Case counts: ".JS" does not match ".js".
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The input's extension picks the encoder mode, which tunes compression only; any decoder reads
// the result the same way.
int compress(const std::string& in, const std::string& out) {
  auto plain = read_file(in);
  auto mode = ends_with(in, ".woff2") ? BROTLI_MODE_FONT
              : (ends_with(in, ".html") || ends_with(in, ".js") || ends_with(in, ".css") || ends_with(in, ".txt"))
                  ? BROTLI_MODE_TEXT
                  : BROTLI_MODE_GENERIC;
  // The streaming encoder, since the one-shot call writes an empty file as a
  // bare 16-bit-window stream.
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> enc(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  // Parameters have to be set before the first compress call. The size hint is capped at 1 GiB
  // before the cast, so a huge file cannot wrap the 32-bit value.
  if (!enc || !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY) ||
      !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, 22) ||
      !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_MODE, mode) ||
      !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(
                                     std::min<std::size_t>(plain.size(), 1u << 30))))
    die("cannot set up the encoder");
  std::string stream;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(plain.data());
  std::size_t avail_in = plain.size();
  std::uint8_t buf[1 << 16];
  // Each pass offers a fresh 64 KiB buffer, while the encoder itself advances next_in and
  // avail_in. FINISH is repeated until the encoder reports the end, since output may remain after
  // all input is taken. Empty input still runs one pass and yields a valid stream.
  while (true) {
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    if (!BrotliEncoderCompressStream(enc.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, &next_out,
                                     nullptr))
      die("compression failed for " + in);
    stream.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(next_out - buf));
    if (BrotliEncoderIsFinished(enc.get())) break;
  }
  write_if_changed(out, stream);
  return 0;
}

std::string csp_sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr)) die("SHA-256 failed");
  // A SHA-256 digest is 32 bytes, which Base64 turns into 44 characters plus a closing zero, so 64
  // is enough. The returned length leaves out the zero.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  // The single quotes are part of the CSP source expression and must stay in the string.
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// A C++ string literal holding exactly `s` (hex escapes are closed off, so a
// following character cannot extend them).
std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  // Unsigned, so bytes from 0x80 up stay positive and the shift gives a valid index into hex.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      // Ends the literal and opens a new one, which the compiler joins. A newline followed by "b"
      // becomes "\x0a" "b"; without the break, the escape would read on as \x0ab.
      out += "\" \"";
    }
  }
  return out + "\"";
}

// Only quotes and backslashes are escaped, so Windows paths survive the assembler's own escape
// handling; other bytes pass through unchanged.
std::string asm_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One manifest line. The entry's position gives its symbol number in both outputs, the plain file
// is read only to hash scripts, and the stream file is named in .incbin.
struct Entry {
  std::string key, plain, stream;
};

int table(const std::string& manifest, const std::string& out_cpp, const std::string& out_s,
          const std::string& prefix, const std::string& ns, const std::string& function) {
  std::vector<Entry> entries;
  std::istringstream lines(read_file(manifest));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    auto t1 = line.find('\t');
    // With no first tab, t2 is npos as well, so the single test below catches both missing tabs.
    auto t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) die("bad manifest line: " + line);
    // For "a.js\tp\ts" the tabs are at 4 and 6, giving "a.js", "p" and "s". Any further tab stays
    // in the stream path.
    entries.push_back({line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
  }

  std::ostringstream s;
  s << "/* Generated by orbilune-embed: the Brotli stream of every page file. */\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // With prefix "page" the first entry gets page_0, page_0_end and page_0_size. The C++ source
    // below builds the same names, so both must change together or linking fails.
    auto sym = prefix + "_" + std::to_string(i);
    s << "\t.section .rodata." << sym << ",\"a\"\n"
      << "\t.balign 16\n\t.globl " << sym << "\n\t.hidden " << sym << "\n"
      << sym << ":\n\t.incbin " << asm_string(entries[i].stream) << "\n"
      << sym << "_end:\n"
      << "\t.balign 8\n\t.globl " << sym << "_size\n\t.hidden " << sym << "_size\n"
      << sym << "_size:\n\t.quad " << sym << "_end - " << sym << "\n";
  }
  // Tells the ELF linker that this object needs no executable stack.
  s << "\t.section .note.GNU-stack,\"\",@progbits\n";

  std::ostringstream c;
  c << "// Generated by orbilune-embed: the table of the embedded page files.\n"
    << "#include <orbilune/context/assets.hpp>\n\n#include <cstdint>\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto sym = prefix + "_" + std::to_string(i);
    // C linkage keeps the names unmangled, so they match the assembler labels.
    c << "extern \"C\" const std::uint8_t " << sym << "[];\n"
      << "extern \"C\" const std::uint64_t " << sym << "_size;\n";
  }
  c << "\nnamespace " << ns << " {\n\nconst ::orbilune::AssetTable& " << function << "() {\n";
  c << "  using ::orbilune::EmbeddedAsset;\n  using ::orbilune::ScriptHash;\n";
  // C++ has no zero-length arrays, so an empty manifest gets a default table; the hash array is
  // left out below for the same reason.
  if (entries.empty()) {
    c << "  static const ::orbilune::AssetTable table{};\n";
  } else {
    c << "  static const EmbeddedAsset assets[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto sym = prefix + "_" + std::to_string(i);
      c << "      {" << cpp_literal(entries[i].key) << ", {" << sym << ", static_cast<std::size_t>(" << sym
        << "_size)}},\n";
    }
    c << "  };\n";
    std::vector<std::string> hashes;
    // Hashes the plain file, not the Brotli stream, because a browser checks the script text after
    // decoding. The key's extension decides, not the file path's.
    for (const auto& e : entries)
      if (ends_with(e.key, ".js")) hashes.push_back(csp_sha256(read_file(e.plain)));
    if (hashes.empty()) {
      c << "  static const ::orbilune::AssetTable table{assets, {}, {}};\n";
    } else {
      c << "  static const ScriptHash hashes[] = {\n";
      for (const auto& h : hashes) c << "      {ScriptHash::Kind::script, " << cpp_literal(h) << "},\n";
      c << "  };\n  static const ::orbilune::AssetTable table{assets, hashes, {}};\n";
    }
  }
  c << "  return table;\n}\n\n}  // namespace " << ns << "\n";

  // Both texts are complete before either is written, so a bad manifest line or an unreadable
  // script leaves the old outputs untouched.
  write_if_changed(out_s, s.str());
  write_if_changed(out_cpp, c.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The counts include the command word: compress takes two more arguments and table six. Anything
  // else prints the usage.
  if (args.size() == 3 && args[0] == "compress") return compress(args[1], args[2]);
  if (args.size() == 7 && args[0] == "table") return table(args[1], args[2], args[3], args[4], args[5], args[6]);
  std::cerr << "usage: orbilune-embed compress <file> <out.br>\n"
               "       orbilune-embed table <manifest> <out.cpp> <out.S> <prefix> <namespace> <function>\n";
  return 2;
}
