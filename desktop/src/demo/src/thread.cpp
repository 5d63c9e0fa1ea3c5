#include <orbilune/demo/thread.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

namespace orbilune {

SleepFn real_sleep() {
  // In pieces: a time of up to 2^63 ms would overflow sleep_for's nanoseconds.
  return [](std::chrono::milliseconds d) {
    while (d.count() > 0) {
      const auto piece = std::min<std::chrono::milliseconds>(d, std::chrono::hours(24));
      std::this_thread::sleep_for(piece);
      d -= piece;
    }
  };
}

void spawn_named(const char* name, std::function<void()> body) {
  try {
    std::thread([n = std::string(name), body = std::move(body)] {
      pthread_setname_np(pthread_self(), n.c_str());
      body();
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace orbilune
