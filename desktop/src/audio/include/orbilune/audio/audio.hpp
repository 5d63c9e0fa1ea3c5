// The audio worker: one thread, "orbilune-audio", that decodes the phone's
// AAC or Opus packets and plays them on the default output device. The rest
// of the application only sends it `AudioCmd`s; nothing comes back.
#pragma once

#include <orbilune/app/workers.hpp>
#include <orbilune/audio/decoder.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune {

using audio::kPortableDecoder;
using audio::kSystemDecoder;

// Starts the detached worker thread and returns the sending end of its
// channel. The worker ends when the last sender is gone. A thread that cannot
// be started ends the program with "spawn audio thread: <error>".
std::shared_ptr<AudioTx> spawn_audio_worker();

// The codecs the computer can play, for Node::set_caps: ["opus", "aac"], or
// ["aac"] when ORBILUNE_AUDIO_DECODER selects the portable decoder.
std::vector<std::string> audio_codecs();

}  // namespace orbilune
