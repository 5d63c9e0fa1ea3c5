/*
 * Pins the text forms of events, the order of the alternatives in the event and session-command
 * variants, and the conversion of clock time to milliseconds. Tables pair each event with its
 * expected text in two forms: a short summary, which gives sizes in place of media bytes, and a
 * full log form that prints every field. Control events read the same in both.
 */
#include "orbilune_core/types.hpp"

#include <gtest/gtest.h>

using namespace orbilune_core;
using namespace orbilune_core::types;

namespace {

TEST(EventSummaryTest, ShortForms) {
  struct Case {
    Event ev;
    std::string text;
  };
  // The pairing summary leaves out the code, model and expiry. Its name is printed without quotes,
  // so quote marks stay as they are, but a newline is still escaped to keep the summary on one
  // line. The largest 64-bit pts must print unsigned.
  const std::vector<Case> cases = {
      {PairRequest{"Pixel", "Pixel 8", "android", "123456", 99, true, ""}, "PairRequest(Pixel, incoming=true)"},
      {PairRequest{"My \"Phone\"", "", "", "", 0, false, ""}, "PairRequest(My \"Phone\", incoming=false)"},
      {PairRequest{"two\nlines", "", "", "", 0, false, ""}, "PairRequest(two\\nlines, incoming=false)"},
      {Video{33333, true, std::vector<uint8_t>(4096, 0)}, "Video(pts=33333, key=true, 4096B)"},
      {Video{0, false, {}}, "Video(pts=0, key=false, 0B)"},
      {Audio{0, {}}, "Audio(pts=0, 0B)"},
      {Audio{18446744073709551615u, {1, 2, 3}}, "Audio(pts=18446744073709551615, 3B)"},
      {Input{orbilune_proto::InputBatch{}}, "Input(0 events)"},
      {Ended{"user"}, "Ended { reason: \"user\" }"},
      {Listening{5000}, "Listening { port: 5000 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(EventSummary(c.ev).text(), c.text);
  // Formatting through fmt must agree with text().
  EXPECT_EQ(fmt::format("{}", EventSummary(cases[0].ev)), cases[0].text);
}

TEST(EventLogFormTest, FullForms) {
  struct Case {
    Event ev;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Listening{0}, "Listening { port: 0 }"},
      {PairRequest{"Pixel", "Pixel 8", "android", "012345", 1700000060000, true, ""},
       "PairRequest { peer_name: \"Pixel\", peer_model: \"Pixel 8\", peer_os: \"android\", sas: \"012345\", "
       "expires_at_ms: 1700000060000, incoming: true }"},
      {Connecting{"192.168.1.7:5000"}, "Connecting { peer_name: \"192.168.1.7:5000\" }"},
      {Live{PeerInfo{"abcdefghijkl", "Pixel", "Pixel 8", "android"}, false},
       "Live { peer: PeerInfo { id: \"abcdefghijkl\", name: \"Pixel\", model: \"Pixel 8\", os: \"android\" }, "
       "trusted: false }"},
      {Reconnecting{}, "Reconnecting"},
      {Ended{"a \"quoted\"\\ reason\n\t\x01"}, "Ended { reason: \"a \\\"quoted\\\"\\\\ reason\\n\\t\\u{1}\" }"},
      {Error{"E-BUSY", "a session is already active"},
       "Error { code: \"E-BUSY\", detail: \"a session is already active\" }"},
      {Video{7, false, {1, 2}}, "Video { pts_us: 7, key: false, data: [1, 2] }"},
      {Audio{8, {}}, "Audio { pts_us: 8, data: [] }"},
      {Rtt{12}, "Rtt { ms: 12 }"},
      {Congestion{}, "Congestion"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_log_form(c.ev), c.text);

  // Control and Input wrap the protocol library's own log text, so the expectation is built from
  // to_log_string instead of being spelled out.
  Event ctl = Control{orbilune_proto::ControlMsg(orbilune_proto::Stop{"user"})};
  EXPECT_EQ(event_log_form(ctl), "Control(" + orbilune_proto::to_log_string(std::get<Control>(ctl).msg) + ")");
  EXPECT_EQ(EventSummary(ctl).text(), event_log_form(ctl));
  Event in = Input{orbilune_proto::InputBatch{{orbilune_proto::InputEvent(orbilune_proto::Global{"back"})}}};
  EXPECT_EQ(event_log_form(in), "Input(" + orbilune_proto::to_log_string(std::get<Input>(in).batch) + ")");
  // The summary counts the events in the batch and keeps the plural even for one.
  EXPECT_EQ(EventSummary(in).text(), "Input(1 events)");
}

TEST(EventTest, ThirteenVariantsInOrder) {
  // Adding or removing a variant stops the build here; the checks below pin the first and last
  // positions.
  static_assert(std::variant_size_v<Event> == 13);
  EXPECT_EQ(Event(Listening{}).index(), 0u);
  EXPECT_EQ(Event(Congestion{}).index(), 12u);
  EXPECT_EQ(event_name(Event(Rtt{})), "Rtt");
  EXPECT_EQ(event_name(Event(PairRequest{})), "PairRequest");
}

TEST(SessCmdTest, FormsInOrder) {
  session::SessCmd c = session::SessCmd::Confirm{true, false};
  EXPECT_EQ(c.index(), 0u);
  ASSERT_NE(std::get_if<session::SessCmd::Confirm>(&c), nullptr);
  EXPECT_TRUE(std::get<session::SessCmd::Confirm>(c).accept);
  c = session::SessCmd::Stop{"user"};
  EXPECT_EQ(c.index(), 1u);
  c = session::SessCmd::Forget{};
  EXPECT_EQ(c.index(), 2u);
  // Shows that std::visit accepts a SessCmd; the size is at least 1 even for a command without
  // fields.
  EXPECT_EQ(std::visit([](const auto& v) { return sizeof(v) > 0; }, c), true);
}

TEST(NowMsTest, MillisecondsSinceTheEpochRoundedDown) {
  using namespace std::chrono;
  using TP = system_clock::time_point;
  EXPECT_EQ(unix_ms(TP{}), 0u);
  // Times before the epoch give 0 and do not wrap round to a huge unsigned value.
  EXPECT_EQ(unix_ms(TP{} - seconds(5)), 0u);  // before 1970
  EXPECT_EQ(unix_ms(TP{} - duration_cast<system_clock::duration>(nanoseconds(1))), 0u);
  // 1999999 ns is 1.999999 ms, which rounds down to 1.
  EXPECT_EQ(unix_ms(TP{} + duration_cast<system_clock::duration>(nanoseconds(1999999))), 1u);
  EXPECT_EQ(unix_ms(TP{} + seconds(1700000000) + milliseconds(123)), 1700000000123u);
  const uint64_t before = unix_ms(system_clock::now());
  const uint64_t now = now_ms();
  EXPECT_GE(now, before);
  // The two bounds catch a wrong unit: seconds would fall below `before`, and microseconds would
  // exceed it by far more than a minute.
  EXPECT_LT(now - before, 60000u);
}

}  // namespace
