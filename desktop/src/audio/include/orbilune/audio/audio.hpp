// The audio worker: one thread, "orbilune-audio", that decodes the phone's
// AAC or Opus packets and plays them on the default output device. The rest
// of the application only sends it `AudioCmd`s; nothing comes back.
#pragma once

#include <orbilune/app/workers.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune {

// The value of ORBILUNE_AUDIO_DECODER that selects the portable AAC-LC
// decoder (FAAD2), and its name in log lines.
inline constexpr std::string_view kPortableDecoder = "faad2";
// The normal decoder's name in log lines.
inline constexpr std::string_view kSystemDecoder = "libavcodec";

// Starts the detached worker thread and returns the sending end of its
// channel. The worker ends when the last sender is gone. A thread that cannot
// be started ends the program with "spawn audio thread: <error>".
std::shared_ptr<AudioTx> spawn_audio_worker();

// The codecs the computer can play, for Node::set_caps: ["opus", "aac"], or
// ["aac"] when ORBILUNE_AUDIO_DECODER selects the portable decoder.
std::vector<std::string> audio_codecs();

}  // namespace orbilune
