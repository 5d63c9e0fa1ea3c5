/*
 * Starts the audio worker thread on the receiving end of a command channel, stops it, and lists
 * the codecs on offer.
 */
#include <orbilune/audio/audio.hpp>

#include <orbilune/audio/worker.hpp>

#include <cstdlib>
#include <string>

namespace orbilune {

SpawnedAudioWorker spawn_audio_worker() {
  auto [tx, rx] = orbilune_core::unbounded_channel<AudioCmd>();
  SpawnedAudioWorker w;
  w.thread = orbilune_base::Thread("orbilune-audio", [rx = std::move(rx)]() mutable { audio::audio_thread_main(std::move(rx)); });
  w.tx = std::make_shared<AudioTx>(std::move(tx));
  return w;
}

void SpawnedAudioWorker::shut_down() {
  // The channel is closed before the join, so the wait never starts with it still open.
  if (tx) tx->close();
  thread.join();
}

std::vector<std::string> audio_codecs() {
  const char* v = std::getenv("ORBILUNE_AUDIO_DECODER");
  if (v && std::string_view(v) == kPortableDecoder) return {"aac"};
  return {"opus", "aac"};
}

}  // namespace orbilune
