// The audio worker: one thread, "orbilune-audio", that decodes the phone's
// AAC or Opus packets and plays them on the default output device. The rest
// of the application only sends it `AudioCmd`s; nothing comes back.
#pragma once

#include <orbilune/app/workers.hpp>
#include <orbilune/audio/decoder.hpp>
#include <orbilune_base/thread.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune {

using audio::kPortableDecoder;
using audio::kSystemDecoder;

struct SpawnedAudioWorker {
  // Goes into `SharedInit::audio_tx`.
  std::shared_ptr<AudioTx> tx;
  orbilune_base::Thread thread;
  // Closes the channel, so the worker ends its playback and returns, and
  // waits for it.
  void shut_down();
};

// Starts the worker thread; throws orbilune_base::ThreadStartFailed when it
// cannot.
SpawnedAudioWorker spawn_audio_worker();

// The codecs the computer can play, for Node::set_caps: ["opus", "aac"], or
// ["aac"] when ORBILUNE_AUDIO_DECODER selects the portable decoder.
std::vector<std::string> audio_codecs();

}  // namespace orbilune
