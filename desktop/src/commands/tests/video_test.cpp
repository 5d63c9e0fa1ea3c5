/*
 * Follows video from a core event to the page. A unit gets a nine-byte header, goes to the channel
 * in the shared slot, and, if it is a key frame, is also cached there as a ready message.
 * Subscribing replaces the channel, replays the cached message and asks the phone for a fresh key
 * frame. The fake channel and fake node write to one transcript, so the tests can check the order
 * across both. Later tests cover failed sends, cache resets and parameter sets that arrive apart
 * from their frame.
 */
#include <orbilune/app/events.hpp>
#include <orbilune/app/video.hpp>
#include <orbilune_proto/control.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_test_util.hpp"

namespace orbilune {
namespace {

using namespace orbilune_core::types;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::AppRig;
using test::Lines;
using Bytes = std::vector<uint8_t>;

// A four-byte start code, then an H.264 unit of type 5 (0x65 & 0x1f), an IDR slice. Six bytes, so
// its framed message has 15.
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0xaa};

// Shares the rig's transcript, so sends to the page and calls to the node appear in one sequence.
std::shared_ptr<testing::FakeVideoChannel> channel(AppRig& app) {
  return std::make_shared<testing::FakeVideoChannel>(app.rig.transcript);
}

CommandReply subscribe(AppRig& app, std::shared_ptr<VideoChannel> ch) {
  // The page names its channel by number and the callback turns it into an object. Only 7 resolves
  // here; passing a null ch stands for a number that resolves to nothing.
  CommandCall call{"subscribe_video", Payload{nlohmann::json{{"channel", 7}}},
                   [ch](const nlohmann::json& v) -> orbilune_base::Expected<std::shared_ptr<VideoChannel>, std::string> {
                     if (v != 7) return orbilune_base::unexpected(std::string("no such channel"));
                     return ch;
                   }};
  return invoke_command(app.shared(), std::move(call));
}

TEST(VideoMessage, HeaderLayout) {
  EXPECT_EQ(make_video_message(1, true, {}), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 1}));
  // The timestamp takes eight bytes, highest first, followed by the key byte and the unit.
  EXPECT_EQ(make_video_message(0x0102030405060708ULL, false, Bytes{9, 8}),
            (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0, 9, 8}));
  EXPECT_EQ(make_video_message(~0ULL, true, kIdr).size(), kIdr.size() + kVideoHeaderLen);
}

// A unit that arrives behind the phone's own header is framed where it lies:
// the page sees the same message as for a unit on its own, key byte 1.
TEST(VideoMessage, UnitBehindThePhonesHeaderIsFramedInPlace) {
  AppRig app;
  auto ch = channel(app);
  subscribe(app, ch);
  // Longer than 65535 bytes, and filled with a running pattern so that a copy shifted by the
  // header length would not compare equal.
  Bytes big(70'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 3);
  for (const Bytes& unit : {kIdr, Bytes{}, big}) {
    Bytes wire = orbilune_proto::video_message(0x0102030405060708ULL, true, unit);
    // The value 2 must not reach the page: the message is rebuilt with key byte 1, both for the
    // channel and in the cache.
    wire[8] = 2;  // any non-zero key byte is a key frame on the wire
    orbilune_proto::MessageBytes data(wire);
    // Moves the start of the data past the header without removing those nine bytes, which leaves
    // room to write the page's header in front of the unit.
    data.skip(kVideoHeaderLen);
    handle_core_event(app.shared(), Video{0x0102030405060708ULL, true, std::move(data)});
    ASSERT_FALSE(ch->messages().empty());
    EXPECT_EQ(ch->messages().back(), make_video_message(0x0102030405060708ULL, true, unit));
    EXPECT_EQ(app.shared().last_key_frame.copy(), make_video_message(0x0102030405060708ULL, true, unit));
  }
}

TEST(VideoPath, ForwardCacheAndNoSnapshot) {
  AppRig app;
  auto ch = channel(app);
  EXPECT_EQ(subscribe(app, ch).text, "null");
  EXPECT_EQ(app.take(), (Lines{"node.send_raw ch=0 len=11"})) << "nothing cached: no replay, still a key-frame request";
  handle_core_event(app.shared(), Video{33333, true, kIdr});
  handle_core_event(app.shared(), Video{66666, false, {}});
  // 9 + 6 bytes for the key frame; the empty unit is still sent, as a bare header.
  EXPECT_EQ(app.take(), (Lines{"video.send len=15", "video.send len=9"}));
  EXPECT_THAT(ch->messages(), ElementsAre(make_video_message(33333, true, kIdr), make_video_message(66666, false, {})));
  // The later delta frame does not replace the cached key frame.
  EXPECT_EQ(app.shared().last_key_frame.copy(), make_video_message(33333, true, kIdr));
}

TEST(VideoPath, NewSubscriberGetsTheKeyFrameAndReplacesTheOld) {
  AppRig app;
  auto first = channel(app);
  auto second = channel(app);
  subscribe(app, first);
  handle_core_event(app.shared(), Video{1, true, kIdr});
  app.take();
  subscribe(app, second);
  // The replay gives the new page a picture at once, while the request brings a current key frame.
  EXPECT_EQ(app.take(), (Lines{"video.send len=15", "node.send_raw ch=0 len=11"})) << "replay, then the request";
  handle_core_event(app.shared(), Video{2, false, {7}});
  EXPECT_EQ(first->messages().size(), 1u) << "the first channel receives nothing further";
  EXPECT_THAT(second->messages(), ElementsAre(make_video_message(1, true, kIdr), make_video_message(2, false, Bytes{7})));
  auto raw = app.rig.node->raws().back();
  EXPECT_EQ(raw.channel, 0);
  // Decodes the 11 bytes to confirm that they are the key-frame request and not just a message of
  // that length.
  EXPECT_EQ(*orbilune_proto::decode_control_msg(raw.bytes), (orbilune_proto::ControlMsg{orbilune_proto::RequestIdr{}}));
}

TEST(VideoPath, FailedSendEmptiesTheSlot) {
  AppRig app;
  auto ch = channel(app);
  subscribe(app, ch);
  ch->set_ok(false);
  handle_core_event(app.shared(), Video{1, false, {1}});
  // One failed send is enough to drop the channel from the slot.
  EXPECT_EQ(app.shared().video_channel.copy(), nullptr);
  // The channel would accept data again, so silence after this can only come from the empty slot.
  ch->set_ok(true);
  app.take();
  handle_core_event(app.shared(), Video{2, false, {1}});
  EXPECT_THAT(app.take(), IsEmpty()) << "dropped until the page subscribes again";
}

TEST(VideoPath, FailedSendKeepsANewerChannel) {
  AppRig app;
  auto newer = channel(app);
  // A channel that, while failing, sees a new subscription land.
  struct Racing : VideoChannel {
    Shared* shared;
    std::shared_ptr<VideoChannel> next;
    bool send(std::vector<uint8_t>) override {
      shared->video_channel.set(next);
      return false;
    }
  };
  auto racing = std::make_shared<Racing>();
  racing->shared = &app.shared();
  racing->next = newer;
  // Set directly instead of through the command, so no replay or request takes part.
  app.shared().video_channel.set(racing);
  handle_core_event(app.shared(), Video{1, false, {1}});
  EXPECT_EQ(app.shared().video_channel.copy(), newer);
}

TEST(VideoPath, EndedAndErrorsDropTheCache) {
  AppRig app;
  // No channel is subscribed yet; key frames are cached all the same.
  handle_core_event(app.shared(), Video{1, true, kIdr});
  handle_core_event(app.shared(), Ended{"user"});
  auto ch = channel(app);
  app.take();
  subscribe(app, ch);
  EXPECT_EQ(app.take(), (Lines{"node.send_raw ch=0 len=11"})) << "nothing replayed after the session ended";
  handle_core_event(app.shared(), Video{2, true, kIdr});
  // Reporting an error clears the cache just as the end of a session does.
  set_error(app.shared(), "E-NET-LOST", "");
  EXPECT_FALSE(app.shared().last_key_frame.copy());
}

// A phone that sends SPS and PPS as a key-flagged message of their own: a page
// that subscribes later gets one key frame it can decode alone.
TEST(VideoPath, KeyFrameCacheKeepsSplitParameterSets) {
  // The low five bits of the first byte give the H.264 unit type: 0x67 is 7 (SPS), 0x68 is 8
  // (PPS), 0x09 is 9 (delimiter), 0x65 is 5 (IDR slice) and 0x41 is 1 (a slice that needs earlier
  // frames).
  const Bytes sps = {0x67, 0x42, 0xc0, 0x1f, 0xd9};
  const Bytes pps = {0x68, 0xce, 0x3c, 0x80};
  const Bytes aud = {0x09, 0xf0};
  // The 03 in 00 00 03 01 keeps the data from looking like the start code 00 00 01, so a search
  // for start codes must not split the unit there.
  const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x00, 0x03, 0x01};  // holds an escaped zero run
  const Bytes p = {0x41, 0x9a};
  // Joins units into one access unit, each behind start_len - 1 zeros and a 1: 00 00 00 01 by
  // default, 00 00 01 for 3.
  auto au = [](std::initializer_list<Bytes> units, std::size_t start_len = 4) {
    Bytes out;
    for (const Bytes& u : units) {
      out.insert(out.end(), start_len - 1, 0);
      out.push_back(1);
      out.insert(out.end(), u.begin(), u.end());
    }
    return out;
  };
  // Joins access units whose start codes differ in length, which one call of au cannot express.
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<orbilune_core::types::Event> events;
    Bytes replayed;  // the access unit of the first message a new subscriber gets
  };
  // Remembered parameter sets go in front of a key frame that lacks them, ahead of its delimiter
  // and with four-byte start codes, while the frame's own bytes stay as they came. They serve
  // later key frames too. A frame with its own sets is cached untouched, an SPS alone adds
  // nothing, and the end of a session clears them.
  const std::vector<Case> cases = {
      {"split stream", {Video{1, true, au({sps, pps})}, Video{2, true, au({idr})}}, au({sps, pps, idr})},
      {"3-byte start codes, a delimiter, a delta between",
       {Video{1, true, au({sps, pps}, 3)}, Video{2, false, au({p})}, Video{3, true, au({aud, idr}, 3)}},
       cat(au({sps, pps}), au({aud, idr}, 3))},
      {"the next IDR keeps them too", {Video{1, true, au({sps, pps})}, Video{2, true, au({idr})}, Video{3, true, au({idr})}},
       au({sps, pps, idr})},
      {"own parameter sets: unchanged",
       {Video{1, true, au({sps, pps})}, Video{2, true, au({aud, Bytes{0x67, 0x64}, Bytes{0x68, 0xee}, idr}, 3)}},
       au({aud, Bytes{0x67, 0x64}, Bytes{0x68, 0xee}, idr}, 3)},
      {"an SPS without a PPS is not enough", {Video{1, true, au({sps})}, Video{2, true, au({idr})}}, au({idr})},
      {"a session end forgets them", {Video{1, true, au({sps, pps})}, Ended{"user"}, Video{2, true, au({idr})}}, au({idr})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppRig app;
    auto live = channel(app);
    subscribe(app, live);
    std::vector<Bytes> sent;
    // Each case ends with the key frame to be replayed, so the last timestamp seen is the one the
    // replay must carry.
    std::uint64_t last_pts = 0;
    for (const auto& ev : c.events) {
      // Other events, such as the end of a session, send nothing to the channel, but it stays
      // subscribed and gets the units that follow.
      if (const auto* v = std::get_if<Video>(&ev)) {
        sent.push_back(make_video_message(v->pts_us, v->key, v->data));
        last_pts = v->pts_us;
      }
      handle_core_event(app.shared(), ev);
    }
    EXPECT_EQ(live->messages(), sent) << "the live channel gets every unit unchanged";
    // Subscribes after the events have passed, so its first message can only come from the cache.
    auto late = channel(app);
    subscribe(app, late);
    ASSERT_FALSE(late->messages().empty());
    EXPECT_EQ(late->messages().front(), make_video_message(last_pts, true, c.replayed));
  }
}

TEST(VideoPath, WithoutNodeOnlyRegistersAndReplays) {
  testing::RigOptions o;
  o.with_node = false;
  AppRig app(o);
  // Fills the cache directly, so the replay is tested without any video event.
  app.shared().last_key_frame.set(make_video_message(1, true, kIdr));
  auto ch = channel(app);
  EXPECT_EQ(subscribe(app, ch).text, "null");
  EXPECT_EQ(app.take(), (Lines{"video.send len=15"}));
  // With no node to ask, the request still succeeds and does nothing.
  EXPECT_EQ(app.call("request_idr"), (CommandReply{false, "null"}));
  EXPECT_THAT(app.take(), IsEmpty());
}

TEST(VideoPath, RequestIdrAndBadChannel) {
  AppRig app;
  EXPECT_EQ(app.call("request_idr").text, "null");
  EXPECT_EQ(app.take(), (Lines{"node.send_raw ch=0 len=11"}));
  // Only 7 would resolve in the helper, so this builds its own call with 3 and no callback; the
  // reply is an argument error that names the value.
  auto r = invoke_command(app.shared(), CommandCall{"subscribe_video", Payload{nlohmann::json{{"channel", 3}}}, {}});
  EXPECT_EQ(r, (CommandReply{true, "invalid args `channel` for command `subscribe_video`: invalid type: integer `3`, "
                                   "expected a page channel"}));
  EXPECT_TRUE(subscribe(app, nullptr).error) << "a reference the page does not hold";
  // A missing key gets its own message, distinct from a value of the wrong kind.
  auto none = invoke_command(app.shared(), CommandCall{"subscribe_video", Payload{nlohmann::json::object()}, {}});
  EXPECT_EQ(none.text, "invalid args `channel` for command `subscribe_video`: command subscribe_video missing required key channel");
}

}  // namespace
}  // namespace orbilune
