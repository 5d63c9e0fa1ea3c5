/*
 * Filters log messages by target, escapes message and fields, writes each as a line to standard
 * error through spdlog and copies the record to the live CaptureSinks. The state sits in one
 * registry: mu guards the filter, loggers, levels and output, while sinks_mu guards the list of
 * captures, each of which has its own lock. A new filter is stored into the existing level cells,
 * so references from get stay valid and follow it. Logging before init works, with the default
 * filter and automatic colour.
 */
#include "orbilune_base/log.hpp"

#include "orbilune_base/text.hpp"
#include "orbilune_base/utf8.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

namespace orbilune_log {

// Shared by a CaptureSink and the registry's list. While logging, mu is taken inside sinks_mu; the
// readers take mu alone.
struct CaptureSink::State {
  mutable std::mutex mu;
  std::vector<Record> records;
};

namespace {

using orbilune_base::trim;

// Loggers and level cells are never erased and sit behind unique_ptr, so their addresses hold
// while the maps grow. std::less<> lets get look up a string_view without building a string.
struct Registry {
  std::mutex mu;
  std::string filter{kDefaultFilter};
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::map<std::string, std::unique_ptr<std::atomic<int>>, std::less<>> levels;
  std::shared_ptr<spdlog::logger> out;
  std::mutex sinks_mu;
  std::vector<std::shared_ptr<CaptureSink::State>> captures;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: loggers outlive static destructors
  return *r;
}

std::shared_ptr<spdlog::logger> make_out(Style style) {
  auto mode = style == Style::always  ? spdlog::color_mode::always
              : style == Style::never ? spdlog::color_mode::never
                                      : spdlog::color_mode::automatic;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  auto lg = std::make_shared<spdlog::logger>("orbilune", sink);
  // UTC time with milliseconds, then the level padded to five columns and coloured between %^ and
  // %$.
  lg->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
  // Everything passes at this stage because Logger::enabled has already filtered; a stricter level
  // here would drop messages a second time.
  lg->set_level(spdlog::level::trace);
  lg->flush_on(spdlog::level::trace);
  return lg;
}

// Creates the output on first use. Callers get a shared_ptr copy, so init can swap the logger
// while another thread still writes through the old one.
std::shared_ptr<spdlog::logger> out() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  if (!r.out) r.out = make_out(Style::automatic);
  return r.out;
}

bool parse_level(std::string_view s, Level& out) {
  std::string l(s);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "trace") out = Level::trace;
  else if (l == "debug") out = Level::debug;
  else if (l == "info") out = Level::info;
  else if (l == "warn" || l == "warning") out = Level::warn;
  else if (l == "error") out = Level::error;
  else if (l == "off") out = Level::off;
  else return false;
  return true;
}

// A directive's target matches when it is the target or a "::"-prefix of it.
bool prefix_matches(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  // "orbilune" matches "orbilune::app" but not "orbilune_core", where the next two characters are
  // "_c".
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: break;
  }
  return "OFF";
}

// The longest matching target wins in whatever order the directives stand, and of two equally long
// ones the later wins through >=. A bare level counts only when no target matched:
// "orbilune=error,debug" gives error for orbilune and debug for gtk. Directives that do not parse
// are skipped, and with nothing usable the result is error.
Level level_for(std::string_view filter, std::string_view target) {
  Level bare = Level::error;
  Level best = Level::error;
  std::size_t best_len = 0;
  bool have_best = false;
  while (!filter.empty()) {
    auto comma = filter.find(',');
    auto item = trim(filter.substr(0, comma));
    // The rest is cut off before any continue below, so each round shortens the filter and the
    // loop ends.
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    Level lv;
    if (eq == std::string_view::npos) {
      // A lone word is tried as a level first, so a target named "info" can be set only with an
      // equals sign.
      if (parse_level(item, lv)) bare = lv;
      else if (prefix_matches(item, target) && (!have_best || item.size() >= best_len)) {
        // A bare target name turns everything of it on.
        best = Level::trace, best_len = item.size(), have_best = true;
      }
      continue;
    }
    auto name = trim(item.substr(0, eq));
    if (!parse_level(trim(item.substr(eq + 1)), lv)) continue;
    if (prefix_matches(name, target) && (!have_best || name.size() >= best_len)) {
      best = lv, best_len = name.size(), have_best = true;
    }
  }
  return have_best ? best : bare;
}

namespace {
// Takes the registry's mu itself. The mutex is not recursive, so init has to leave its own locked
// block before calling this.
void apply_filter_to_all() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  for (auto& [name, lv] : r.levels) lv->store(static_cast<int>(level_for(r.filter, name)));
}
}  // namespace

void init(std::string_view filter, Style style) {
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.filter = std::string(filter);
    r.out = make_out(style);
  }
  apply_filter_to_all();
}

void init_from_env() {
  const char* f = std::getenv("ORBILUNE_LOG");
  // A filter that is not UTF-8 falls back to the default filter, as if the variable were unset.
  if (f && !orbilune_base::is_utf8(std::string_view(f))) f = nullptr;
  const char* s = std::getenv("ORBILUNE_LOG_STYLE");
  Style style = Style::automatic;
  if (s && std::string_view(s) == "always") style = Style::always;
  if (s && std::string_view(s) == "never") style = Style::never;
  init(f ? std::string_view(f) : kDefaultFilter, style);
}

// The first call for a target creates its level cell and logger, later calls return the same
// object. Reading the filter and adding the cell happen under one lock, so a concurrent init
// either is seen here or updates the cell afterwards.
Logger& get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return *it->second;
  auto lv = std::make_unique<std::atomic<int>>(static_cast<int>(level_for(r.filter, target)));
  auto logger = std::make_unique<Logger>(std::string(target), lv.get());
  // Moving the unique_ptr does not move the atomic, so the pointer already given to the logger
  // stays valid.
  r.levels.emplace(std::string(target), std::move(lv));
  return *r.loggers.emplace(std::string(target), std::move(logger)).first->second;
}

Logger::Logger(std::string target, std::atomic<int>* level) : target_(std::move(target)), level_(level) {}

bool Logger::enabled(Level level) const {
  // Relies on the Level values rising with severity. The relaxed load is enough because no other
  // data hangs on it; a thread may just notice a new filter slightly late.
  return level != Level::off && level_ && static_cast<int>(level) >= level_->load(std::memory_order_relaxed);
}

void Logger::log(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  // Checked before Fields is built, so a filtered message costs no field copies.
  if (!enabled(level)) return;
  log(level, message, Fields(fields));
}

void Logger::log(Level level, std::string_view message, const Fields& fields) const {
  if (!enabled(level)) return;
  // Escaped here, once, so that no text from a phone or a page can end a line
  // or reach the terminal as a control sequence, whatever the call site did.
  Record rec{level, printable(target_), printable(message), fields};
  for (auto& f : rec.fields) {
    f.key = printable(f.key);
    f.value = printable(f.value);
  }
  out()->log(to_spd(level), "{}: {}", target_, rec.text());
  auto& r = registry();
  // out() has released mu by now, so this thread does not hold both registry locks at once. While
  // sinks_mu is held the list cannot change, and a CaptureSink being destroyed waits for the
  // delivery to finish.
  std::lock_guard lk(r.sinks_mu);
  for (auto& c : r.captures) {
    std::lock_guard ck(c->mu);
    c->records.push_back(rec);
  }
}

namespace {

bool plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7F) return false;
  return true;
}

// Skips leading zero digits but keeps the last one: 0x1b gives "1b" and 0 gives "0".
void append_hex(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  int shift = 28;
  while (shift > 0 && (v >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

// A backslash in the input is left alone, so text that was escaped earlier passes unchanged and a
// second pass over the result alters nothing.
std::string printable(std::string_view text) {
  if (plain_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x80) {  // the rest of C0, and DEL
      out += "\\u{";
      append_hex(out, c);
      out += '}';
      ++i;
      continue;
    }
    const auto d = orbilune_base::decode_utf8_at(text, i);
    if (d.len == 0) {  // not UTF-8: the byte itself, never raw
      out += "\\x";
      append_hex(out, c);
      // Advances one byte only, so a good character after a broken start is still read: C3
      // followed by a space gives \xc3 and the space.
      ++i;
    } else if (d.cp <= 0x9F || orbilune_base::is_bidi_control(d.cp)) {  // C1; or one that turns the line around
      out += "\\u{";
      append_hex(out, static_cast<unsigned>(d.cp));
      out += '}';
      i += d.len;
    } else {
      out.append(text.substr(i, d.len));
      i += d.len;
    }
  }
  return out;
}

std::string Record::text() const {
  std::string s = message;
  for (const auto& f : fields) {
    s += ' ';
    s += f.key;
    s += '=';
    s += f.value;
  }
  return s;
}

std::string Record::line() const {
  return fmt::format("{} {}: {}", level_name(level), target, text());
}

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
  auto& r = registry();
  std::lock_guard lk(r.sinks_mu);
  r.captures.push_back(state_);
}

CaptureSink::~CaptureSink() {
  auto& r = registry();
  std::lock_guard lk(r.sinks_mu);
  // Compares shared pointers, so just this sink's state leaves the list.
  std::erase(r.captures, state_);
}

// Hands out a copy made under the lock; lines, texts and contains then format it without holding
// up threads that log.
std::vector<Record> CaptureSink::records() const {
  std::lock_guard lk(state_->mu);
  return state_->records;
}

std::vector<std::string> CaptureSink::lines() const {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(r.line());
  return out;
}

std::vector<std::string> CaptureSink::texts(std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.target == target) out.push_back(r.text());
  return out;
}

bool CaptureSink::contains(std::string_view needle) const {
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lk(state_->mu);
  state_->records.clear();
}

}  // namespace orbilune_log
