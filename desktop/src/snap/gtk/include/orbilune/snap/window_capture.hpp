// The window pictures on the platform layer: each visible window's web view,
// its visible region, as a PNG.
#pragma once

#include <orbilune/platform/app.hpp>
#include <orbilune/snap/snap.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace orbilune {

// Main thread. Writes "{name}-{label}.png" for every visible window, each
// through a temporary file renamed into place; `done` runs (on the main
// thread) once the last one is written or has failed.
void capture_windows_png(platform::Application& app, const std::filesystem::path& dir, const std::string& name,
                         std::function<void()> done);

class PlatformCapturer final : public WindowCapturer {
 public:
  explicit PlatformCapturer(platform::Application& app) : app_(app) {}
  bool post_capture(std::filesystem::path dir, std::string name, std::function<void()> done) override;

 private:
  platform::Application& app_;
};

}  // namespace orbilune
