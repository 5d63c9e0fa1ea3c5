#include <orbilune/tray/host_choice.hpp>

namespace orbilune::tray {

namespace {

HostStep asking(bool register_item, bool ask_host) {
  HostStep step;
  step.register_item = register_item;
  step.ask_host = ask_host;
  return step;
}

}  // namespace

HostStep HostChoice::report(ShownIcon icon, HostStep step) {
  if (shown_ != icon) {
    shown_ = icon;
    step.show = icon;
  }
  return step;
}

HostStep HostChoice::try_register() {
  if (!have_name_ || !watcher_ || registered_) return {};
  // An XEmbed tray tells the icon's place and colours, which the popover and
  // the glyph need, where a watcher tells neither: where the panel has both
  // (Xfce's status tray), the XEmbed icon is shown.
  if (xembed_usable()) {
    HostStep step;
    if (!deferred_) step.note = HostNote::xembed_tray;
    deferred_ = true;
    return report(ShownIcon::xembed, step);
  }
  deferred_ = false;
  registered_ = true;
  return asking(true, false);
}

HostStep HostChoice::name(bool owned) {
  have_name_ = owned;
  if (owned) return try_register();
  // No watcher can show the item without it.
  registered_ = false;
  return report(ShownIcon::xembed);
}

HostStep HostChoice::watcher(bool present) {
  registered_ = false;
  watcher_ = present;
  if (present) return try_register();
  HostStep step;
  if (shown_ != ShownIcon::xembed) step.note = HostNote::no_watcher;
  return report(ShownIcon::xembed, step);
}

HostStep HostChoice::xembed_tray(XembedTray tray) {
  tray_ = tray;
  // The XEmbed tray the item waited for may be gone. One that comes later
  // does not take the place of an item already shown.
  if (xembed_usable()) return {};
  return try_register();
}

HostStep HostChoice::registered(bool ok) {
  if (!ok) {
    registered_ = false;
    return report(ShownIcon::xembed);
  }
  // A watcher with no host registered shows nothing: the XEmbed icon stays.
  return asking(false, true);
}

HostStep HostChoice::host(bool shown) { return report(shown ? ShownIcon::item : ShownIcon::xembed); }

HostStep HostChoice::host_registered() {
  if (registered_ && shown_ != ShownIcon::item) return asking(false, true);
  return {};
}

}  // namespace orbilune::tray
