// What decides the XEmbed icon's colour and place: the tray manager's
// published colours and the panel's pixels behind the icon, and the X events
// that say either may have changed.
#pragma once

#include <orbilune/tray/host_choice.hpp>
#include <orbilune/tray/panel_colours.hpp>

#include <orbilune/app/shared.hpp>

#include <functional>
#include <optional>
#include <string>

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
  // Whether a tray manager owns the screen's tray selection now, and whether
  // it is a proxy that hands XEmbed icons on as StatusNotifierItems.
  XembedTray tray();
  // The panel that process `pid` shows (its dock window), or the first dock
  // window when it shows none (a panel may run its tray in a helper
  // process): its place in GDK's points and its colour. None where there is
  // no X display or no dock window.
  struct Dock {
    ScreenRect area;
    std::optional<Rgb> colour;
    std::string process;  // the name of the process that draws it, where known
  };
  std::optional<Dock> dock(std::optional<long> pid);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace orbilune::tray
