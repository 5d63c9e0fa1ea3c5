/*
 * Passes a status on to the tray backend only when its icon key differs from the last one
 * recorded; a mutex guards that key.
 */
#include <orbilune/tray/keeper.hpp>

namespace orbilune::tray {

TrayKeeper::TrayKeeper(std::shared_ptr<TrayBackend> backend, std::string initial_key)
    : backend_(std::move(backend)), last_key_(std::move(initial_key)) {}

void TrayKeeper::update(std::string_view status, bool dark) {
  TrayChoice c = tray_choice(status, dark);
  std::lock_guard<std::mutex> lock(mu_);
  if (c.key == last_key_) return;
  last_key_ = c.key;
  // Runs under the lock, so apply must not call back into this keeper.
  backend_->apply(tray_image(c, dark), c.template_image, tray_tooltip(status));
}

void TrayKeeper::forget() {
  std::lock_guard<std::mutex> lock(mu_);
  last_key_.clear();
}

std::string TrayKeeper::last_key() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_key_;
}

}  // namespace orbilune::tray
