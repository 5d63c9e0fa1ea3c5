// The node tool's JSON lines: one per event, with the events' own field names.
#include "event_json.hpp"

#include <gtest/gtest.h>

namespace types = orbilune_core::types;
using orbilune_node_tool::event_json;
using orbilune_tools::Json;

// Each row compares the whole dumped line, so key order, spacing and absent keys are pinned along
// with the values. The PairRequest row shows this: its event is built from seven fields, but the
// wanted line holds only six beside the event name. Media rows never show the payload itself: the
// three bytes a, b, c come out as len 3 and their SHA-256, and an empty audio payload still gets a
// length and a hash.
TEST(NodeEventJson, EachVariantWithItsFields) {
  struct Case {
    types::Event ev;
    const char* want;
  } cases[] = {
      {types::Listening{4242}, R"({"event":"Listening","port":4242})"},
      {types::PairRequest{"Pixel", "P8", "android", "007 042", 99, true, ""},
       R"({"event":"PairRequest","peer_name":"Pixel","peer_model":"P8","peer_os":"android","sas":"007 042","expires_at_ms":99,"incoming":true})"},
      {types::Connecting{"10.0.0.2:5000"}, R"({"event":"Connecting","peer_name":"10.0.0.2:5000"})"},
      {types::Live{{"abcdefghijkl", "Pixel", "P8", "android"}, true},
       R"({"event":"Live","peer":{"id":"abcdefghijkl","name":"Pixel","model":"P8","os":"android"},"trusted":true})"},
      {types::Reconnecting{}, R"({"event":"Reconnecting"})"},
      {types::Ended{"user"}, R"({"event":"Ended","reason":"user"})"},
      {types::Error{"E-BUSY", "a session is already active"},
       R"({"event":"Error","code":"E-BUSY","detail":"a session is already active"})"},
      {types::Control{orbilune_proto::ControlMsg{orbilune_proto::RequestIdr{}}},
       R"({"event":"Control","msg":"RequestIdr","cbor":"6a52657175657374496472"})"},
      {types::Input{orbilune_proto::InputBatch{}},
       R"({"event":"Input","batch":"InputBatch { events: [] }","cbor":"a1666576656e747380"})"},
      {types::Video{33333, true, {'a', 'b', 'c'}},
       R"({"event":"Video","pts_us":33333,"key":true,"len":3,"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})"},
      {types::Audio{0, {}},
       R"({"event":"Audio","pts_us":0,"len":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})"},
      {types::Rtt{12}, R"({"event":"Rtt","ms":12})"},
      {types::Congestion{}, R"({"event":"Congestion"})"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each row that differs.
  for (const auto& c : cases) EXPECT_EQ(orbilune_tools::dump_line(event_json(c.ev)), c.want);
}

// The peers keep the order of the vector. A missing address must still be written, as null, so
// both entries carry the same keys.
TEST(NodeEventJson, TrustedPeersWithAndWithoutAddress) {
  std::vector<types::TrustedPeer> peers = {{"a", "A", "m", "android", 9, "127.0.0.1:5"},
                                           {"b", "B", "m", "android", 5, std::nullopt}};
  EXPECT_EQ(orbilune_tools::dump_line(orbilune_node_tool::trusted_peers_json(peers)),
            R"([{"id":"a","name":"A","model":"m","os":"android","last_used":9,"last_addr":"127.0.0.1:5"},)"
            R"({"id":"b","name":"B","model":"m","os":"android","last_used":5,"last_addr":null}])");
}

// The byte 0xff occurs in no valid UTF-8 text. Only the absence of an exception is checked here,
// not what stands in the byte's place.
TEST(NodeEventJson, PeerTextThatIsNotUtf8IsReplaced) {
  auto j = event_json(types::Ended{std::string("bad\xff")});
  EXPECT_NO_THROW(orbilune_tools::dump_line(j));
}
