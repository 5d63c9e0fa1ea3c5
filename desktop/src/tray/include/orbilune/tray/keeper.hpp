// Keeps the tray icon in step with the status word, touching the platform only
// when the key of image and tooltip changes.
#pragma once

#include <orbilune/tray/icons.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orbilune::tray {

// The platform's tray icon. `apply` must not wait for the main thread: it is
// called with the keeper's mutex held, so that applies reach the main thread
// in the order of the key changes.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual void apply(const TrayImage& image, bool template_image, const std::string& tooltip) = 0;
};

class TrayKeeper {
 public:
  explicit TrayKeeper(std::shared_ptr<TrayBackend> backend, std::string initial_key = "idle");

  void update(std::string_view status, bool dark);
  // Empties the key, so that the next update applies everything again.
  void forget();
  std::string last_key() const;

 private:
  std::shared_ptr<TrayBackend> backend_;
  mutable std::mutex mu_;
  std::string last_key_;
};

}  // namespace orbilune::tray
