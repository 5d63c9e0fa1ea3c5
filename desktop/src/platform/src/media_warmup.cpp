#include "core.hpp"

#include <orbilune_base/log.hpp>

#include <dlfcn.h>
#include <fmt/format.h>
#include <glib.h>
#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace orbilune::platform::detail {

namespace {
orbilune_log::Logger& mlog() { return orbilune_log::get("orbilune::platform"); }
}  // namespace

// The web view decodes video through GStreamer, which builds its plugin registry
// (seconds on a fresh cache folder) at its first use: in the mirror's web process
// that is the first frame, and the stream waits behind it. Built here at start,
// the web process only reads it. GStreamer is loaded already, with WebKit.
void warm_media_framework() {
  try {
    std::thread([] {
      pthread_setname_np(pthread_self(), "orbilune-media");
      void* lib = dlopen("libgstreamer-1.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
      if (!lib) {
        mlog().debug("media framework not loaded; its set-up is left to the web view");
        return;
      }
      using InitCheck = gboolean (*)(int*, char***, GError**);
      auto init = reinterpret_cast<InitCheck>(dlsym(lib, "gst_init_check"));
      GError* err = nullptr;
      const auto t0 = std::chrono::steady_clock::now();
      if (init && !init(nullptr, nullptr, &err))
        mlog().warn(fmt::format("media framework set-up failed: {}", err ? err->message : "?"));
      else
        mlog().debug(fmt::format("media framework ready after {} ms",
                                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
      g_clear_error(&err);
      dlclose(lib);
    }).detach();
  } catch (const std::system_error& e) {
    mlog().warn(fmt::format("media framework set-up not started: {}", e.what()));
  }
}

}  // namespace orbilune::platform::detail
