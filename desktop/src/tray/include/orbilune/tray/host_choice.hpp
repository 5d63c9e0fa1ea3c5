// Which of the two tray icons the panel gets: the XEmbed icon, or the
// StatusNotifierItem that a watcher's host shows. Pure: the X and D-Bus sides
// tell it what they see and carry out its answer.
#pragma once

#include <optional>

namespace orbilune::tray {

enum class ShownIcon { xembed, item };

// The owner of the screen's XEmbed tray selection. A proxy (one that turns
// XEmbed icons into StatusNotifierItems of its own) counts as no tray: the
// item is shown through the watcher instead.
struct XembedTray {
  bool present = false;
  bool proxy = false;
  bool operator==(const XembedTray&) const = default;
};

// Said once, as it starts, for the log.
enum class HostNote {
  none,
  xembed_tray,  // the item waits: an XEmbed tray is on the screen
  no_watcher,   // the watcher went, or never came
};

// What to do after one input.
struct HostStep {
  bool register_item = false;     // RegisterStatusNotifierItem with the watcher
  bool ask_host = false;          // IsStatusNotifierHostRegistered
  std::optional<ShownIcon> show;  // the icon to show now, when it changed
  HostNote note = HostNote::none;
  bool operator==(const HostStep&) const = default;
};

class HostChoice {
 public:
  // The item's bus name owned (true), or lost or never had (false).
  HostStep name(bool owned);
  // A watcher came on the bus (true; a new one replaces an earlier one), or
  // none is there (false).
  HostStep watcher(bool present);
  // The tray selection's owner, as read now.
  HostStep xembed_tray(XembedTray tray);
  // The watcher's answer to the registration.
  HostStep registered(bool ok);
  // The watcher's answer to whether a host shows items.
  HostStep host(bool shown);
  // The watcher says a host has come.
  HostStep host_registered();

  // None until the first answer is known; the XEmbed icon stands in then.
  std::optional<ShownIcon> shown() const { return shown_; }
  // Where the XEmbed icon's place tells nothing: none, or a proxy's.
  bool xembed_usable() const { return tray_.present && !tray_.proxy; }

 private:
  HostStep try_register();
  HostStep report(ShownIcon icon, HostStep step = {});

  bool have_name_ = false;
  bool watcher_ = false;
  bool registered_ = false;  // asked for, or done, with this watcher
  bool deferred_ = false;    // a watcher is there, but so is an XEmbed tray
  XembedTray tray_;
  std::optional<ShownIcon> shown_;
};

}  // namespace orbilune::tray
