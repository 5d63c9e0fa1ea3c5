/*
 * Renders events as text and converts wall-clock time to Unix milliseconds. event_log_form visits
 * the event variant and writes a struct-like form, with its own strings quoted and control and
 * input payloads formatted by orbilune_proto. EventSummary::text shortens four kinds of event and
 * hands the rest to event_log_form. The strings that either formats here pass through
 * append_escaped, which decides what may appear raw. The functions share no mutable state.
 */
#include "orbilune_core/types.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace orbilune_core {

namespace {

// Control characters (and the quote and backslash, inside quotes) are escaped
// so that a peer's text can never break a log line.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
  // Taking each byte as unsigned matters: as a negative char, a UTF-8 byte of 0x80 or more would
  // pass the `< 0x20` test below and be escaped, whereas now it is copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += quoted ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoted ? "\\\\" : "\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  append_escaped(out, s, true);
  out += '"';
  return out;
}

std::string plain_text(std::string_view s) {
  std::string out;
  append_escaped(out, s, false);
  return out;
}

const char* flag(bool b) { return b ? "true" : "false"; }

// Writes each byte in decimal, so the bytes 1, 2 and 255 give "[1, 2, 255]" and empty data gives
// "[]". The text grows to several times the size of the data.
std::string bytes_form(std::span<const uint8_t> data) {
  std::string out = "[";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}", data[i]);
  }
  out += ']';
  return out;
}

std::string peer_form(const types::PeerInfo& p) {
  return fmt::format("PeerInfo {{ id: {}, name: {}, model: {}, os: {} }}", quote_text(p.id), quote_text(p.name),
                     quote_text(p.model), quote_text(p.os));
}

}  // namespace

namespace types {

std::string_view event_name(const Event& ev) {
  // Indexed by the variant's index, so the names must stand in the order of Event's alternatives.
  // The assertion below compares only the counts: swapping two alternatives would still compile
  // and return wrong names.
  static constexpr std::string_view kNames[] = {"Listening", "PairRequest", "Connecting", "Live",
                                                "Reconnecting", "Ended", "Error", "Control",
                                                "Input", "Video", "Audio", "Rtt", "Congestion"};
  static_assert(std::size(kNames) == std::variant_size_v<Event>);
  return kNames[ev.index()];
}

}  // namespace types

std::string event_log_form(const types::Event& ev) {
  using namespace types;
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Listening>) {
          return fmt::format("Listening {{ port: {} }}", e.port);
        } else if constexpr (std::is_same_v<E, PairRequest>) {
          return fmt::format(
              "PairRequest {{ peer_name: {}, peer_model: {}, peer_os: {}, sas: {}, expires_at_ms: {}, "
              "incoming: {} }}",
              quote_text(e.peer_name), quote_text(e.peer_model), quote_text(e.peer_os), quote_text(e.sas), e.expires_at_ms,
              flag(e.incoming));
        } else if constexpr (std::is_same_v<E, Connecting>) {
          return fmt::format("Connecting {{ peer_name: {} }}", quote_text(e.peer_name));
        } else if constexpr (std::is_same_v<E, Live>) {
          return fmt::format("Live {{ peer: {}, trusted: {} }}", peer_form(e.peer), flag(e.trusted));
        } else if constexpr (std::is_same_v<E, Reconnecting>) {
          return "Reconnecting";
        } else if constexpr (std::is_same_v<E, Ended>) {
          return fmt::format("Ended {{ reason: {} }}", quote_text(e.reason));
        } else if constexpr (std::is_same_v<E, Error>) {
          return fmt::format("Error {{ code: {}, detail: {} }}", quote_text(e.code), quote_text(e.detail));
        } else if constexpr (std::is_same_v<E, Control>) {
          return fmt::format("Control({})", orbilune_proto::to_log_string(e.msg));
        } else if constexpr (std::is_same_v<E, Input>) {
          return fmt::format("Input({})", orbilune_proto::to_log_string(e.batch));
        } else if constexpr (std::is_same_v<E, Video>) {
          return fmt::format("Video {{ pts_us: {}, key: {}, data: {} }}", e.pts_us, flag(e.key),
                             bytes_form(e.data));
        } else if constexpr (std::is_same_v<E, Audio>) {
          return fmt::format("Audio {{ pts_us: {}, data: {} }}", e.pts_us, bytes_form(e.data));
        } else if constexpr (std::is_same_v<E, Rtt>) {
          return fmt::format("Rtt {{ ms: {} }}", e.ms);
        } else {
          // A new alternative of Event without its own branch fails to compile here instead of
          // being logged as "Congestion".
          static_assert(std::is_same_v<E, Congestion>);
          return "Congestion";
        }
      },
      ev);
}

std::string EventSummary::text() const {
  using namespace types;
  // get_if gives null when the event holds another kind, so control falls through to the next
  // test. The sas is left out here, though event_log_form writes it.
  if (const auto* p = std::get_if<PairRequest>(ev_)) {
    return fmt::format("PairRequest({}, incoming={})", plain_text(p->peer_name), flag(p->incoming));
  }
  if (const auto* i = std::get_if<Input>(ev_)) {
    return fmt::format("Input({} events)", i->batch.events.size());
  }
  // Gives the payload's size instead of its bytes, which spares a large frame the expansion done
  // by bytes_form.
  if (const auto* v = std::get_if<Video>(ev_)) {
    return fmt::format("Video(pts={}, key={}, {}B)", v->pts_us, flag(v->key), v->data.size());
  }
  if (const auto* a = std::get_if<Audio>(ev_)) {
    return fmt::format("Audio(pts={}, {}B)", a->pts_us, a->data.size());
  }
  // ev_ is dereferenced here, so it must point to an event that is still alive.
  return event_log_form(*ev_);
}

uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  // A time before the epoch gives 0, since a negative count cast to unsigned would wrap to a huge
  // value.
  if (since < system_clock::duration::zero()) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  // Fractions of a millisecond are dropped: 1.2345678 s splits into 1 s and 234567800 ns, giving
  // 1000 + 234 = 1234.
  return static_cast<uint64_t>(secs.count()) * 1000u + static_cast<uint64_t>(nanos.count()) / 1000000u;
}

uint64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

}  // namespace orbilune_core
