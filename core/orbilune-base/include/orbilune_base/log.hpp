// One logging facade for every library and program of Orbilune.
//
//   auto& log = orbilune_log::get("orbilune_core::session");
//   log.info("listening", {{"port", port}});
//   log.warn(fmt::format("bad control message: {}", err));
//
// A line carries its target and typed fields rendered as key=value after the
// message. Every line is one line of printable text: control characters and
// bytes that are not UTF-8 in the target, message or fields are escaped (see
// printable), so call sites may log a peer's text as it came. The filter
// comes from ORBILUNE_LOG (directives "level" or "target=level",
// comma-separated; the longest matching "::" prefix wins), colour from
// ORBILUNE_LOG_STYLE ("always", "never", otherwise automatic).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune_log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// A typed field, rendered with fmt as key=value.
struct Field {
  std::string key;
  std::string value;

  template <typename T>
  Field(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
};

using Fields = std::vector<Field>;

// `text` with C0 controls, DEL, C1 controls, the bidirectional controls
// (orbilune_base::is_bidi_control) and bytes that are not UTF-8 escaped: "\n",
// "\r", "\t", "\0", "\u{1b}", "\u{7f}", "\u{85}", "\u{202e}" (the form quoted
// log texts already use) and "\xff" for a stray byte. Backslashes are
// left alone, so a text that was quoted before it was logged stays as it was.
std::string printable(std::string_view text);

// What a sink receives, already printable.
struct Record {
  Level level;
  std::string target;
  std::string message;
  Fields fields;

  // "message k=v k2=v2"
  std::string text() const;
  // "INFO target: message k=v"
  std::string line() const;
};

class Logger {
 public:
  Logger(std::string target, std::atomic<int>* level);

  const std::string& target() const { return target_; }
  bool enabled(Level level) const;

  void log(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;
  void log(Level level, std::string_view message, const Fields& fields) const;

  void trace(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::trace, m, f); }
  void debug(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::debug, m, f); }
  void info(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::info, m, f); }
  void warn(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::warn, m, f); }
  void error(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::error, m, f); }

 private:
  std::string target_;
  std::atomic<int>* level_;  // owned by the registry; updated when the filter changes
};

// The logger of a target; created on first use and kept for the program's life.
// Loggers made before or after init() obey the current filter.
Logger& get(std::string_view target);

inline constexpr std::string_view kDefaultFilter = "info,orbilune_core=info,gtk=warn,webkit=warn";

enum class Style { automatic, always, never };

// Reads ORBILUNE_LOG and ORBILUNE_LOG_STYLE. An unset filter uses kDefaultFilter;
// a set one (even empty) is used unchanged.
void init_from_env();
void init(std::string_view filter, Style style = Style::automatic);

// The level a target gets under a filter: longest matching prefix (whole "::"
// segments) wins; targets no directive names get the bare level, else error.
Level level_for(std::string_view filter, std::string_view target);

// Test support: collects every record that passes the filter while alive.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  std::vector<std::string> lines() const;  // Record::line() of each
  // Messages (with fields) of one target only.
  std::vector<std::string> texts(std::string_view target) const;
  bool contains(std::string_view needle) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orbilune_log
