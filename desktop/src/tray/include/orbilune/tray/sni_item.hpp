// The tray icon as a StatusNotifierItem on the session bus: what KDE, LXQt,
// GNOME's app-indicator extension and the Wayland panels show instead of an
// XEmbed tray. Registered with org.kde.StatusNotifierWatcher whenever one runs.
#pragma once

#include <orbilune/tray/icons.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orbilune::tray {

// A point on the screen in the host's pixels.
struct SniPoint {
  int x = 0, y = 0;
};

class SniItem {
 public:
  struct Hooks {
    // Activate, SecondaryActivate or ContextMenu; none when the host gave no
    // position (0, 0).
    std::function<void(std::optional<SniPoint>)> on_activate;
    // True once a watcher with a host shows the item, false while there is
    // none (the XEmbed icon stands in then). Called on every change and once
    // the first answer is known.
    std::function<void(bool)> on_shown;
    // Whether an XEmbed tray is on the screen: the item waits while one is.
    std::function<bool()> xembed_tray;
  };

  // Main thread. None when there is no session bus.
  static std::unique_ptr<SniItem> start(Hooks hooks, const Bitmap& image, const std::string& tooltip);
  ~SniItem();
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  // Main thread: registers with the watcher now, if it waited for an XEmbed
  // tray that has gone.
  void retry();

  // Main thread: the process of the watcher now on the bus, if the bus tells.
  std::optional<long> watcher_pid();

  // Main thread. `attention`: the badged images, shown as NeedsAttention.
  void set(const Bitmap& image, bool attention, const std::string& tooltip);

  struct Impl;

 private:
  explicit SniItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbilune::tray
