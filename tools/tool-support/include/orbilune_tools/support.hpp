// Small helpers of the test tools (headless node, phone simulator).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orbilune_proto/control.hpp"
#include "orbilune_proto/input.hpp"

namespace orbilune_tools {

using Json = nlohmann::ordered_json;

// Writes one JSON object per line on stdout and flushes it; safe from any
// thread. Peer texts may be invalid UTF-8, so they are replaced, never thrown on.
void print_line(const Json& j);
std::string dump_line(const Json& j);

std::string to_hex(std::span<const uint8_t> bytes);
// Lower or upper case, even length; nothing on any other character.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);
std::string sha256_hex(std::span<const uint8_t> bytes);

// {"event":"Control","msg":"<log form>","cbor":"<hex of encode>"}
Json control_json(const orbilune_proto::ControlMsg& msg);
// {"event":"Input","batch":"<log form>","cbor":"<hex>"}
Json input_json(const orbilune_proto::InputBatch& batch);

// "orbilune://pair?h=HOST&p=PORT&k=ID"
std::string pair_link(std::string_view host, uint16_t port, std::string_view peer_id);
struct PairLink {
  std::string host;
  uint16_t port = 0;
  std::string peer_id;
};
// Reads the link back; the order of the parameters does not matter.
std::optional<PairLink> parse_pair_link(std::string_view link);

// "HOST:PORT" or "[V6]:PORT" into host (brackets removed) and port.
std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view text);
// The inverse: brackets around a host that contains ':'.
std::string join_host_port(std::string_view host, uint16_t port);

// Decimal milliseconds option value; nothing when not a plain number.
std::optional<uint64_t> parse_u64(std::string_view text);

// Splits a command line into its first word and the rest (leading blanks dropped).
std::pair<std::string, std::string> split_command(std::string_view line);

// Reads stdin line by line on a thread named `name` and hands each line (without
// its line end) to `on_line`; `on_eof` runs once at the end of input.
std::thread start_stdin_reader(std::string name, std::function<void(std::string)> on_line,
                               std::function<void()> on_eof);

// Names the calling thread (at most 15 characters are kept).
void name_thread(std::string_view name);

}  // namespace orbilune_tools
