/*
 * Converts the app's settings to and from JSON and keeps them in settings.json. The kFields table
 * ties each key to its member and its reader, and reading, writing and Settings::set all walk it,
 * so a new setting needs a row there. Reading is all or nothing: one bad value rejects the whole
 * record, and load_settings then falls back to the defaults, while absent keys keep their initial
 * value and unknown ones are ignored. Writes to the file go through one lock.
 */
#include <orbilune/app/settings.hpp>

#include <orbilune_base/file_write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <tuple>
#include <type_traits>
#include <vector>

namespace orbilune {

using nlohmann::json;
using nlohmann::ordered_json;
using orbilune_base::Expected;
using orbilune_base::unexpected;

namespace {

// ---- values ----

using Err = std::string;

template <class J>
J geom_value(const MirrorGeom& g) {
  auto num = [](const std::optional<double>& v) -> J {
    // JSON has no NaN or infinity, so these are written as null, which read_geom_number reads back
    // as no value.
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
  };
  J j = J::object();
  j["x"] = num(g.x);
  j["y"] = num(g.y);
  j["shortEdge"] = num(g.shortEdge);
  return j;
}

// The map of geometries is built by hand; the other field types convert to JSON by themselves.
template <class J, class T>
J json_value(const T& v) {
  if constexpr (std::is_same_v<T, std::map<std::string, MirrorGeom>>) {
    J j = J::object();
    for (const auto& [id, g] : v) j[id] = geom_value<J>(g);
    return j;
  } else {
    return v;
  }
}

std::string kind_of(const json& v) {
  // Binary never comes from JSON text; here it is the mark that DuplicateMarker leaves.
  if (v.is_binary()) return "a map with a duplicate key";
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_float()) return "a floating-point number";
  // is_number_integer is also true for unsigned values, hence the second test.
  if (v.is_number_integer() && !v.is_number_unsigned()) return "an integer";
  if (v.is_number()) return "an unsigned integer";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "a sequence";
  return "a map";
}

Err type_error(const json& v, std::string_view expected) {
  return "invalid type: " + kind_of(v) + ", expected " + std::string(expected);
}

Expected<std::string, Err> read_text(const json& v) {
  if (!v.is_string()) return unexpected(type_error(v, "a string"));
  return v.get<std::string>();
}

Expected<bool, Err> read_bool(const json& v) {
  if (!v.is_boolean()) return unexpected(type_error(v, "a boolean"));
  return v.get<bool>();
}

// Takes whole numbers up to 4294967295; 4294967296 and -1 are refused by value, 60.0 by type
// because it is a float.
Expected<uint32_t, Err> read_u32(const json& v) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n <= kMax) return static_cast<uint32_t>(n);
    return unexpected("invalid value: integer `" + std::to_string(n) + "`, expected u32");
  }
  if (v.is_number_integer()) {  // a signed value built in code, or "-0"
    int64_t n = v.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= kMax) return static_cast<uint32_t>(n);
    return unexpected("invalid value: integer `" + std::to_string(n) + "`, expected u32");
  }
  return unexpected(type_error(v, "u32"));
}

Expected<std::optional<double>, Err> read_geom_number(const json& v) {
  if (v.is_null()) return std::optional<double>{};
  if (v.is_number()) return std::optional<double>{v.get<double>()};
  return unexpected(type_error(v, "f64"));
}

// Accepts an object or a list: {"x": 10} and [10] both set x and leave the rest empty.
Expected<MirrorGeom, Err> read_geom(const json& v) {
  MirrorGeom g;
  // The order is that of the names below and also of the list form, so the two arrays have to
  // change together.
  std::optional<double>* fields[] = {&g.x, &g.y, &g.shortEdge};
  if (v.is_object()) {
    const char* names[] = {"x", "y", "shortEdge"};
    for (size_t i = 0; i < 3; ++i) {
      auto it = v.find(names[i]);
      if (it == v.end()) continue;
      auto r = read_geom_number(*it);
      if (!r) return unexpected(std::move(r.error()));
      *fields[i] = *r;
    }
    return g;
  }
  if (v.is_array()) {
    if (v.size() > 3) return unexpected(std::string("invalid length ") + std::to_string(v.size()) +
                                        ", expected struct MirrorGeom with 3 elements");
    for (size_t i = 0; i < v.size(); ++i) {
      auto r = read_geom_number(v[i]);
      if (!r) return unexpected(std::move(r.error()));
      *fields[i] = *r;
    }
    return g;
  }
  return unexpected(type_error(v, "struct MirrorGeom"));
}

Expected<std::map<std::string, MirrorGeom>, Err> read_mirror(const json& v) {
  if (!v.is_object()) return unexpected(type_error(v, "a map"));
  std::map<std::string, MirrorGeom> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto g = read_geom(it.value());
    // One bad entry fails the whole map.
    if (!g) return unexpected(std::move(g.error()));
    m.emplace(it.key(), *g);
  }
  return m;
}

// ---- the table: one row per key, in settings.json's key order ----

template <class T>
struct Field {
  std::string_view key;
  T Settings::*member;
  Expected<T, Err> (*read)(const json&);

  // Assigns only after a successful read, so a failure leaves the member as it was.
  Expected<orbilune_base::Unit, Err> read_into(Settings& s, const json& v) const {
    auto r = read(v);
    if (!r) return unexpected(std::move(r.error()));
    s.*member = std::move(*r);
    return orbilune_base::Unit{};
  }
};

// T is deduced from the member and the reader together, so a row whose reader gives another type
// does not compile.
template <class T>
constexpr Field<T> field(std::string_view key, T Settings::*member, Expected<T, Err> (*read)(const json&)) {
  return {key, member, read};
}

// The order also gives list positions their meaning in settings_from_value, so moving a row
// changes how a list is read.
constexpr auto kFields = std::tuple{
    field("appearance", &Settings::appearance, read_text),
    field("style", &Settings::style, read_text),
    field("launchAtLogin", &Settings::launchAtLogin, read_bool),
    field("discoverable", &Settings::discoverable, read_bool),
    field("showStats", &Settings::showStats, read_bool),
    field("quality", &Settings::quality, read_text),
    field("fps", &Settings::fps, read_u32),
    field("frame", &Settings::frame, read_text),
    field("keepOnTop", &Settings::keepOnTop, read_bool),
    field("audio", &Settings::audio, read_bool),
    field("dim", &Settings::dim, read_bool),
    field("remoteControl", &Settings::remoteControl, read_bool),
    field("keysAsText", &Settings::keysAsText, read_bool),
    field("showTouches", &Settings::showTouches, read_bool),
    field("trustDefault", &Settings::trustDefault, read_bool),
    field("setupStep", &Settings::setupStep, read_u32),
    field("setupDone", &Settings::setupDone, read_bool),
    field("mirror", &Settings::mirror, read_mirror),
};

constexpr size_t kFieldCount = std::tuple_size_v<decltype(kFields)>;

// Calls f(row) for each row in order until f returns an error.
template <class F>
Expected<orbilune_base::Unit, Err> each_field(F&& f) {
  Expected<orbilune_base::Unit, Err> res = orbilune_base::Unit{};
  // The && fold stops at the first row whose result is an error, and res then holds that error.
  std::apply([&](const auto&... row) { (void)((res = f(row)) && ...); }, kFields);
  return res;
}

// J decides the order of keys: ordered_json keeps the table's order, plain json sorts by name.
template <class J>
J to_value(const Settings& s) {
  J j = J::object();
  std::apply([&](const auto&... row) { ((j[std::string(row.key)] = json_value<J>(s.*row.member)), ...); }, kFields);
  return j;
}

// Marks every object that repeats a key: such an object is replaced by a
// binary value, which no reader accepts but a skipped value may hold.
struct DuplicateMarker {
  // Both stacks have one entry per object still open, so a key is compared only with keys of its
  // own object.
  std::vector<std::set<std::string>> seen;
  std::vector<bool> dup;

  bool operator()(int /*depth*/, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
        seen.emplace_back();
        dup.push_back(false);
        break;
      case json::parse_event_t::key:
        // In {"fps": 30, "fps": 60} the second insert fails and marks the object; at its end the
        // whole object becomes binary and is refused as a map with a duplicate key.
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) dup.back() = true;
        break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) {
          if (dup.back()) parsed = json::binary({});
          seen.pop_back();
          dup.pop_back();
        }
        break;
      default:
        break;
    }
    // True keeps the parsed value; false would discard it.
    return true;
  }
};

std::mutex& settings_file_lock() {
  static std::mutex mu;
  return mu;
}

// Caller holds settings_file_lock().
void write_settings_file(const Settings& s, const std::filesystem::path& data_dir) {
  std::error_code ec;
  // A failure here is not checked, as the write below then fails as well.
  std::filesystem::create_directories(data_dir, ec);
  const std::string bytes = settings_to_json(s, true);
  // Failures are silent: the record in memory stays as it was.
  (void)orbilune_base::write_file(data_dir / "settings.json", bytes, {.mode = 0666});
}

// Nothing means the file could not be opened or read. An empty file gives an empty string, which
// later fails as JSON.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read; this is no end of file, so try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

ordered_json settings_to_value(const Settings& s) { return to_value<ordered_json>(s); }

std::string settings_to_json(const Settings& s, bool pretty) {
  // Indent 2 gives readable lines, -1 a single line. With `replace`, invalid UTF-8 in a string
  // becomes U+FFFD instead of throwing.
  return settings_to_value(s).dump(pretty ? 2 : -1, ' ', false, ordered_json::error_handler_t::replace);
}

// Takes an object by key or a list by table position. Values fill a fresh Settings, which is
// returned only if no reader fails.
Expected<Settings, std::string> settings_from_value(const json& v) {
  Settings s;
  if (v.is_object()) {
    auto r = each_field([&](const auto& row) -> Expected<orbilune_base::Unit, Err> {
      auto it = v.find(std::string(row.key));
      if (it == v.end()) return orbilune_base::Unit{};
      return row.read_into(s, *it);
    });
    if (!r) return unexpected(std::move(r.error()));
    return s;
  }
  if (v.is_array()) {
    if (v.size() > kFieldCount)
      return unexpected("invalid length " + std::to_string(v.size()) + ", expected struct Settings with " +
                        std::to_string(kFieldCount) + " elements");
    size_t i = 0;
    auto r = each_field([&](const auto& row) -> Expected<orbilune_base::Unit, Err> {
      // A shorter list leaves the remaining fields at their initial values.
      if (i >= v.size()) return orbilune_base::Unit{};
      return row.read_into(s, v[i++]);
    });
    if (!r) return unexpected(std::move(r.error()));
    return s;
  }
  return unexpected(type_error(v, "struct Settings"));
}

Expected<Settings, std::string> settings_from_json(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value, tested next.
  json v = json::parse(text.begin(), text.end(), DuplicateMarker{}, /*allow_exceptions=*/false);
  if (v.is_discarded()) return unexpected(std::string("not valid JSON, expected struct Settings"));
  return settings_from_value(v);
}

// Changes one key by way of JSON, so the value passes the same reader as one from the file. For an
// unknown key or a wrong type, such as the string "60" for fps, it returns false and changes
// nothing.
bool Settings::set(std::string_view key, nlohmann::json value) {
  json obj = to_value<json>(*this);
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return false;
  *it = std::move(value);
  auto r = settings_from_value(obj);
  if (!r) return false;
  *this = std::move(*r);
  return true;
}

Settings load_settings(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / "settings.json");
  if (!text) return Settings::defaults();
  auto r = settings_from_json(*text);
  if (!r) return Settings::defaults();
  return std::move(*r);
}

void save_settings_file(const Settings& s, const std::filesystem::path& data_dir) {
  std::lock_guard lk(settings_file_lock());
  write_settings_file(s, data_dir);
}

// Taking the lock waits for a write in progress; a save that starts later is not waited for.
void wait_for_settings_save() { std::lock_guard lk(settings_file_lock()); }

// take_copy runs under the file lock, so copies are made in the order they are written and an
// older one cannot overwrite a newer. It must not save settings itself: the mutex is not
// recursive.
void save_settings_file_from(const std::function<Settings()>& take_copy, const std::filesystem::path& data_dir) {
  std::lock_guard lk(settings_file_lock());
  write_settings_file(take_copy(), data_dir);
}

}  // namespace orbilune
