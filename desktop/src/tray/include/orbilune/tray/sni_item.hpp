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

// What the bus tells of the item's watcher, for HostChoice (host_choice.hpp).
enum class SniEvent {
  name,             // the item's bus name: owned (true), lost or never had (false)
  watcher,          // a watcher came (true; a new one replaces an earlier one) or none is there
  registered,       // the watcher's answer to the registration: taken (true) or refused
  host,             // whether a host shows items, as the watcher answers
  host_registered,  // the watcher says a host has come
};

class SniItem {
 public:
  struct Hooks {
    // Activate, SecondaryActivate or ContextMenu; none when the host gave no
    // position (0, 0).
    std::function<void(std::optional<SniPoint>)> on_activate;
    std::function<void(SniEvent, bool)> on_event;
  };

  // Main thread. None when there is no session bus.
  static std::unique_ptr<SniItem> start(Hooks hooks, const Bitmap& image, const std::string& tooltip);
  ~SniItem();
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  // Main thread: asks the watcher now on the bus to register the item, and
  // whether a host shows items; each answer comes as an SniEvent.
  void register_item();
  void ask_host();

  // Main thread: the process of the watcher now on the bus, if the bus tells.
  std::optional<long> watcher_pid();

  // Main thread. `attention`: the badged images, shown as NeedsAttention.
  void set(const Bitmap& image, bool attention, const std::string& tooltip);
  // Main thread: an empty ToolTip while off (a host draws it over the popover).
  void show_tooltip(bool shown);

  struct Impl;

 private:
  explicit SniItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbilune::tray
