// What decides the XEmbed icon's colour and place: the tray manager's
// published colours and the panel's pixels behind the icon, and the X events
// that say either may have changed.
#pragma once

#include <orbilune/tray/panel_colours.hpp>

#include <functional>
#include <optional>

typedef struct _GtkStatusIcon GtkStatusIcon;

namespace orbilune::tray {

// Main thread only; lives as long as the icon.
class PanelWatch {
 public:
  // `changed` runs on the main thread, once per burst of events, after the
  // icon was embedded, moved, re-sized or uncovered, or the tray's colours
  // changed.
  PanelWatch(GtkStatusIcon* icon, std::function<void()> changed);
  ~PanelWatch();
  PanelWatch(const PanelWatch&) = delete;
  PanelWatch& operator=(const PanelWatch&) = delete;

  // Read now: the tray's foreground colour and the pixels behind the icon.
  PanelLook look();
  // Whether a tray manager owns the screen's tray selection now.
  bool tray_present();
  // The colour of the panel that process `pid` shows (its dock window), or of
  // the first dock window when it shows none (a panel may run its tray in a
  // helper process). None where there is no X display or no dock window.
  std::optional<Rgb> dock_colour(std::optional<long> pid);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace orbilune::tray
