#include <orbilune/audio/audio.hpp>

#include <orbilune/audio/worker.hpp>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orbilune {

namespace {

struct ThreadStart {
  orbilune_core::Receiver<AudioCmd> rx;
};

void* audio_thread_entry(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  pthread_setname_np(pthread_self(), "orbilune-audio");
  audio::audio_thread_main(std::move(start->rx));
  return nullptr;
}

}  // namespace

std::shared_ptr<AudioTx> spawn_audio_worker() {
  auto [tx, rx] = orbilune_core::unbounded_channel<AudioCmd>();
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(rx)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  const int err = pthread_create(&th, &attr, audio_thread_entry, start.get());
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "spawn audio thread: %s\n", std::strerror(err));
    std::exit(1);
  }
  (void)start.release();  // the thread owns it now
  return std::make_shared<AudioTx>(std::move(tx));
}

std::vector<std::string> audio_codecs() {
  const char* v = std::getenv("ORBILUNE_AUDIO_DECODER");
  if (v && std::string_view(v) == kPortableDecoder) return {"aac"};
  return {"opus", "aac"};
}

}  // namespace orbilune
