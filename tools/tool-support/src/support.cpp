/*
 * Turns the values the test tools exchange into text and back: hex, digests, JSON event lines,
 * pairing links, host and port pairs, and typed commands. The parsers report bad input with an
 * empty optional, and both the link and the address parser read the port with parse_u64 and then
 * apply their own range check. Output lines share one mutex so that threads cannot mix their text.
 * Input is read on a separate thread, which also runs the callbacks.
 */
#include "orbilune_tools/support.hpp"

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace orbilune_tools {

namespace {
// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
std::mutex& out_mutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

// An indent of -1 puts the whole object on one line, and line breaks inside strings are escaped,
// so one object stays one line.
std::string dump_line(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

void print_line(const Json& j) {
  std::string line = dump_line(j);
  line.push_back('\n');
  // The line is complete, newline included, before the lock is taken, so just the write and the
  // flush are serialised. The flush matters when stdout is a pipe, which is buffered in blocks.
  std::lock_guard lock(out_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// Empty text gives an empty vector, not a failure, so a caller that needs a certain length must
// check it.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "7f" gives 7 << 4 | 15 = 127.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Sets len to 32 for SHA-256, so the result has 64 hex digits.
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return to_hex(std::span<const uint8_t>(md, len));
}

Json control_json(const orbilune_proto::ControlMsg& msg) {
  Json j;
  j["event"] = "Control";
  j["msg"] = orbilune_proto::to_log_string(msg);
  j["cbor"] = to_hex(orbilune_proto::encode(msg));
  return j;
}

Json input_json(const orbilune_proto::InputBatch& batch) {
  Json j;
  j["event"] = "Input";
  j["batch"] = orbilune_proto::fmt_input_batch(batch);
  j["cbor"] = to_hex(orbilune_proto::encode(batch));
  return j;
}

// Values go in without escaping and parse_pair_link does not unescape, so they must not contain
// '&'.
std::string pair_link(std::string_view host, uint16_t port, std::string_view peer_id) {
  return fmt::format("orbilune://pair?h={}&p={}&k={}", host, port, peer_id);
}

std::optional<PairLink> parse_pair_link(std::string_view link) {
  constexpr std::string_view prefix = "orbilune://pair?";
  if (link.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view query = link.substr(prefix.size());
  PairLink out;
  bool have_h = false, have_p = false, have_k = false;
  // Takes one part off the front per round. Parts without '=' and unknown keys are ignored, and a
  // repeated key overrides the earlier one.
  while (!query.empty()) {
    size_t amp = query.find('&');
    // Without a further '&', amp is npos and substr takes all that is left.
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
    if (key == "h") {
      out.host = std::string(value);
      have_h = !value.empty();
    } else if (key == "p") {
      auto p = parse_u64(value);
      // Port 0 is refused in a link, while split_host_port accepts it. The upper bound keeps the
      // cast below from cutting off bits.
      if (!p || *p == 0 || *p > 65535) return std::nullopt;
      out.port = static_cast<uint16_t>(*p);
      have_p = true;
    } else if (key == "k") {
      out.peer_id = std::string(value);
      have_k = !value.empty();
    }
  }
  if (!have_h || !have_p || !have_k) return std::nullopt;
  return out;
}

std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view text) {
  // The last colon separates the port, so "[fe80::1]:5000" splits behind the bracket and not
  // inside the address.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = parse_u64(text.substr(colon + 1));
  if (!port || *port > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(std::string(host), static_cast<uint16_t>(*port));
}

std::string join_host_port(std::string_view host, uint16_t port) {
  // A host that already starts with a bracket is not wrapped a second time.
  if (host.find(':') != std::string_view::npos && host.substr(0, 1) != "[")
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  // from_chars skips no blanks and takes no sign here, and it reports overflow through ec.
  // Comparing p with the end rejects trailing characters, as in "12x".
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Blanks inside the rest are kept; those around it and a trailing '\r' are dropped. "  dial a 5 "
// gives "dial" and "a 5".
std::pair<std::string, std::string> split_command(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  size_t j = i;
  while (j < line.size() && !blank(line[j])) ++j;
  std::string word(line.substr(i, j - i));
  while (j < line.size() && blank(line[j])) ++j;
  std::string rest(line.substr(j));
  while (!rest.empty() && blank(rest.back())) rest.pop_back();
  return {word, rest};
}

void name_thread(std::string_view name) {
  // Linux allows 16 bytes with the terminating zero; a longer name makes the call fail and leaves
  // the thread's name unchanged.
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

// Both callbacks run on the new thread, so whatever they refer to must outlive it. The caller must
// join or detach the returned thread, as destroying a joinable one ends the program.
std::thread start_stdin_reader(std::string name, std::function<void(std::string)> on_line,
                               std::function<void()> on_eof) {
  return std::thread([name = std::move(name), on_line = std::move(on_line), on_eof = std::move(on_eof)] {
    name_thread(name);
    std::string line;
    // A last line without a line end is still delivered before on_eof runs.
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      on_line(line);
    }
    on_eof();
  });
}

}  // namespace orbilune_tools
