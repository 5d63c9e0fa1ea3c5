#include <orbilune/audio/audio.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace orbilune {
namespace {

TEST(AudioCodecs, ListFollowsTheDecoderSwitch) {
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {nullptr, {"opus", "aac"}},
      {"faad2", {"aac"}},
      {"FAAD2", {"opus", "aac"}},  // exact and case-sensitive
      {"", {"opus", "aac"}},
      {"libavcodec", {"opus", "aac"}},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("ORBILUNE_AUDIO_DECODER", c.value, 1);
    else unsetenv("ORBILUNE_AUDIO_DECODER");
    EXPECT_EQ(audio_codecs(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("ORBILUNE_AUDIO_DECODER");
}

TEST(AudioWorker, SpawnedWorkerTakesCommands) {
  auto tx = spawn_audio_worker();
  ASSERT_TRUE(tx);
  send_audio_cmd(*tx, AudioCmd::Config{"opus", 48000, 2});
  send_audio_cmd(*tx, AudioCmd::Stop{});
}

}  // namespace
}  // namespace orbilune
