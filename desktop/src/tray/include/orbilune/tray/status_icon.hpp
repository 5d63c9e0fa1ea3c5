// The tray icon itself: a GtkStatusIcon in the desktop's XEmbed tray.
#pragma once

#include <orbilune/app/shared.hpp>
#include <orbilune/platform/app.hpp>
#include <orbilune/tray/keeper.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orbilune::tray {

// Registered with the application's state once the icon exists.
struct TrayState {
  std::shared_ptr<TrayKeeper> keeper;
  void* icon = nullptr;  // the GtkStatusIcon; main thread only
};

// Main thread. Builds the icon (image "idle", tooltip "Orbilune"), the
// XEmbed one or the StatusNotifierItem as the desktop has it. The icon's
// rectangle (logical points, GDK coordinates) is stored in `tray_rect` at
// start and anew whenever the tray moves or re-sizes the icon, and the glyph
// is recoloured for the panel behind it.
orbilune_base::Expected<orbilune_base::Unit, std::string> create_tray(platform::Application& app, Shared& shared);

// A click on the icon, whichever is shown (a left or right button release on
// the XEmbed icon; the item's Activate, SecondaryActivate or ContextMenu),
// with where it was: the icon's rectangle, or a box of 2 around the point the
// panel gave, in logical points; none when neither is known.
using TrayActivated = std::function<void(std::optional<ScreenRect> at)>;
// Main thread, after create_tray: the one handler of every click; a later
// call replaces it.
void on_tray_activated(platform::Application& app, TrayActivated handler);

// Any thread; nothing before create_tray.
void update_tray(platform::Application& app, std::string_view status, bool dark);
void forget_tray_key(platform::Application& app);

// The icon's rectangle as the tray reports it, logical points; none when it is
// not embedded or has no size yet. Any thread (waits for the main thread).
std::optional<ScreenRect> query_tray_rect(platform::Application& app);

// Where the panel that shows the StatusNotifierItem keeps its tray (its end,
// logical points), for a popover that no click has placed; none while the
// item is not shown or no panel is known. Any thread (waits for the main
// thread).
std::optional<ScreenRect> query_panel_tray_end(platform::Application& app);

// Off while the popover is shown: it would cover it. Any thread.
void show_tray_tooltip(platform::Application& app, bool shown);

// "x,y wxh"
std::string rect_text(const ScreenRect& r);

}  // namespace orbilune::tray
