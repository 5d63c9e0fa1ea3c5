#include <orbilune/tray/status_icon.hpp>

#include <orbilune/tray/host_choice.hpp>
#include <orbilune/tray/panel_colours.hpp>
#include <orbilune/tray/rect.hpp>
#include <orbilune/tray/sni_item.hpp>

#include <orbilune_base/log.hpp>

#include "panel_watch.hpp"
#include "pixbuf.hpp"
#include "status_icon_call.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <algorithm>

namespace orbilune::tray {

namespace {

orbilune_log::Logger& log() { return orbilune_log::get("orbilune::tray"); }

constexpr const char* kViewKey = "orbilune-view";

using detail::to_pixbuf;

std::optional<ScreenRect> icon_rect(GtkStatusIcon* icon) {
  GdkRectangle area{};
  gboolean ok = FALSE;
  // Before the tray embeds it the icon reports a 1 x 1 box at the origin.
  TRAY_CALL(ok = detail::icon_visible(icon) && gtk_status_icon_is_embedded(icon) &&
                 gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr));
  if (!ok) return std::nullopt;
  return ScreenRect{double(area.x), double(area.y), double(area.width), double(area.height)};
}

// What the icon shows and where it is; main thread only. The keeper picks
// the image; its colour follows the panel the icon sits on, which may change
// (or first become known) long after the keeper's last word.
struct IconView {
  GtkStatusIcon* icon = nullptr;
  Shared* shared = nullptr;
  TrayActivated activated;
  TrayImage image;  // as the keeper chose it
  bool template_image = true;
  std::string tooltip = "Orbilune";
  bool tooltip_shown = true;
  std::optional<GlyphColours> colours;  // the panel's, as last drawn
  bool start_logged = false;
  // The last size the tray gave the icon: while it re-sizes the icon, GTK
  // briefly reports a 1 x 1 box, which is no place to drop the popover from.
  std::optional<ScreenRect> last_good;
  std::unique_ptr<PanelWatch> watch;
  // Where a StatusNotifierWatcher runs its host shows this item instead; both
  // are kept drawn, so either is ready should the tray change.
  std::shared_ptr<SniItem> sni;
  HostChoice choice;

  void draw() {
    const TrayImage shown = colours ? for_panel(image, template_image, *colours) : image;
    if (auto b = draw_tray_image(shown)) {
      if (GdkPixbuf* p = to_pixbuf(b.value())) {
        TRAY_CALL(gtk_status_icon_set_from_pixbuf(icon, p));
        g_object_unref(p);
        log().debug(fmt::format("tray image set, glyph {}", colour_text(shown.colour)));
      }
    }
    draw_item();
  }

  bool item_shown = false;
  std::optional<GlyphColours> item_colours;  // of the panel that shows the item

  // The host draws the item's pixmaps as they are, so they take the colours
  // of its panel (by the program's appearance where the panel is not known).
  void draw_item() {
    if (!sni) return;
    const TrayImage shown = item_colours ? for_panel(image, template_image, *item_colours) : image;
    if (auto b = draw_tray_image(shown)) sni->set(b.value(), !template_image, tooltip);
  }

  // Reads the item's panel again; true when the glyph's colours changed.
  bool read_item_panel() {
    if (!sni || !item_shown || !watch) return false;
    const auto dock = watch->dock(sni->watcher_pid());
    const auto behind = dock ? dock->colour : std::nullopt;
    auto now = glyph_colours(PanelLook{std::nullopt, behind});
    if (!now || now == item_colours) return false;
    item_colours = now;
    log().info(fmt::format("tray item glyph {}, badges on {} (panel {})", colour_text(now->glyph),
                           now->light ? "white" : "black", colour_text(*behind)));
    return true;
  }

  // Reads the panel again; true when the glyph's colours changed.
  bool read_panel() {
    if (!watch) return false;
    const PanelLook look = watch->look();
    auto now = glyph_colours(look);
    // Nothing known (not embedded yet): keep what is drawn.
    if (!now || now == colours) return false;
    colours = now;
    log().info(fmt::format("tray glyph {}, badges on {} (tray colour {}, panel {})", colour_text(now->glyph),
                           now->light ? "white" : "black",
                           look.foreground ? colour_text(*look.foreground) : std::string("none"),
                           look.background ? colour_text(*look.background) : std::string("unknown")));
    return true;
  }

  void apply(const TrayImage& img, bool is_template, const std::string& text) {
    image = img;
    template_image = is_template;
    tooltip = text;
    // A change of theme comes this way too: look at the panel afresh.
    read_panel();
    read_item_panel();
    draw();
    set_icon_tooltip();
  }

  // The XEmbed icon's rectangle where it tells where the icon is shown (a
  // proxy keeps it hidden at 0,0).
  std::optional<ScreenRect> xembed_rect() {
    if (!choice.xembed_usable()) return std::nullopt;
    return icon_rect(icon);
  }

  // The panel that shows the item, while it is shown.
  std::optional<PanelWatch::Dock> item_dock() {
    if (!sni || !item_shown || !watch) return std::nullopt;
    return watch->dock(sni->watcher_pid());
  }

  // Where the popover drops from for an item at `at`: on KDE Plasma clear of
  // the tooltip it lays against its panel.
  static ScreenRect for_item(const ScreenRect& at, const std::optional<PanelWatch::Dock>& dock) {
    if (!dock || dock->process != "plasmashell") return at;
    return clear_of_panel_tooltips(at, dock->area, kPlasmaTooltipRoom);
  }

  // Where the item's panel keeps its tray, while the item is shown there.
  std::optional<ScreenRect> panel_tray_end() {
    auto dock = item_dock();
    if (!dock) return std::nullopt;
    return for_item(tray_end(dock->area), dock);
  }

  // The icon was embedded, moved, re-sized or uncovered, or the tray's
  // colours changed.
  void panel_changed() {
    // Who owns the tray now comes first: a proxy's icon tells no place.
    const HostStep step = choice.xembed_tray(xembed_tray());
    if (auto r = xembed_rect(); r && !degenerate(*r)) {
      last_good = r;
      if (!start_logged) {
        start_logged = true;
        log().info(fmt::format("tray rect at start: {}", rect_text(*r)));
        if (!shared->tray_rect.copy()) shared->tray_rect.set(*r);
      } else if (shared->tray_rect.copy() != r) {
        log().debug(fmt::format("tray rect now {}", rect_text(*r)));
        shared->tray_rect.set(*r);
      }
    }
    if (read_panel()) draw();
    if (read_item_panel()) draw_item();
    if (sni) carry_out(step);
  }

  XembedTray xembed_tray() const { return watch ? watch->tray() : XembedTray{}; }

  void on_bus(SniEvent e, bool value) {
    switch (e) {
      case SniEvent::name:
        return carry_out(choice.name(value));
      case SniEvent::watcher:
        return carry_out(choice.watcher(value));
      case SniEvent::registered:
        return carry_out(choice.registered(value));
      case SniEvent::host:
        return carry_out(choice.host(value));
      case SniEvent::host_registered:
        return carry_out(choice.host_registered());
    }
  }

  void carry_out(const HostStep& step) {
    if (step.note == HostNote::xembed_tray) log().info("tray: an XEmbed tray is on the screen: XEmbed status icon");
    if (step.note == HostNote::no_watcher) {
      log().info("tray: no org.kde.StatusNotifierWatcher on the session bus: XEmbed status icon");
    }
    if (step.register_item) sni->register_item();
    if (step.ask_host) sni->ask_host();
    if (step.show) show_icon(*step.show);
  }

  void show_icon(ShownIcon shown) {
    const bool item = shown == ShownIcon::item;
    // The other icon's place no longer tells where this one is.
    shared->tray_rect.set(std::nullopt);
    last_good.reset();
    start_logged = false;
    if (detail::icon_visible(icon) == item) {
      TRAY_CALL(gtk_status_icon_set_visible(icon, item ? FALSE : TRUE));
      // Shown again: its tooltip as it now stands.
      if (!item) set_icon_tooltip();
    }
    item_shown = item;
    item_colours.reset();
    if (read_item_panel()) draw_item();
  }

  void activate(std::optional<ScreenRect> at) {
    if (activated) activated(at);
  }

  void show_tooltip(bool shown) {
    if (shown == tooltip_shown) return;
    tooltip_shown = shown;
    if (sni) sni->show_tooltip(shown);
    set_icon_tooltip();
    // Takes down a tooltip already on the screen.
    if (!shown) gtk_tooltip_trigger_tooltip_query(gdk_display_get_default());
  }

  void set_icon_tooltip() {
    if (!detail::icon_visible(icon)) return;
    if (tooltip_shown) {
      TRAY_CALL(gtk_status_icon_set_tooltip_text(icon, tooltip.c_str()));
    } else {
      TRAY_CALL(gtk_status_icon_set_has_tooltip(icon, FALSE));
    }
  }
};

IconView* view_of(platform::Application& app) {
  auto s = app.state().try_get<TrayState>();
  if (!s || !s->icon) return nullptr;
  return static_cast<IconView*>(g_object_get_data(G_OBJECT(s->icon), kViewKey));
}

// Applies on the main thread, in the order the keeper hands them over.
class StatusIconBackend final : public TrayBackend {
 public:
  StatusIconBackend(platform::Application& app, IconView* view) : app_(app), view_(view) {}
  void apply(const TrayImage& image, bool template_image, const std::string& tooltip) override {
    IconView* view = view_;
    app_.dispatcher().post([view, image, template_image, tooltip] { view->apply(image, template_image, tooltip); });
  }

 private:
  platform::Application& app_;
  IconView* view_;
};

}  // namespace

std::string rect_text(const ScreenRect& r) { return fmt::format("{},{} {}x{}", r.x, r.y, r.w, r.h); }

orbilune_base::Expected<orbilune_base::Unit, std::string> create_tray(platform::Application& app, Shared& shared) {
  const TrayImage first = tray_image(tray_choice("idle", shared.dark()), shared.dark());
  auto idle = draw_tray_image(first);
  if (!idle) return orbilune_base::unexpected(idle.error());
  GdkPixbuf* pixbuf = to_pixbuf(idle.value());
  if (!pixbuf) return orbilune_base::unexpected(std::string("cannot make the tray image"));
  // The icon's window class "orbilune", told apart from the windows'
  // "Orbilune". Not by gtk_status_icon_set_name: that unrealizes and maps again
  // the icon GTK realizes as it makes it, and the tray's answer then thaws
  // updates never frozen (a Gdk critical at every start).
  const char* program_class = gdk_get_program_class();
  const std::string window_class = program_class != nullptr ? program_class : "Orbilune";
  gdk_set_program_class("orbilune");
  GtkStatusIcon* icon = nullptr;
  TRAY_CALL(icon = gtk_status_icon_new_from_pixbuf(pixbuf));
  gdk_set_program_class(window_class.c_str());
  g_object_unref(pixbuf);
  if (!icon) return orbilune_base::unexpected(std::string("cannot make the tray icon"));
  TRAY_CALL(gtk_status_icon_set_title(icon, "Orbilune"));
  TRAY_CALL(gtk_status_icon_set_tooltip_text(icon, "Orbilune"));
  // Left shown until a StatusNotifierWatcher's host takes its place: hiding
  // and showing it again re-maps it, and the tray's answer to that is the
  // same Gdk critical.

  auto* view = new IconView;
  view->icon = icon;
  view->shared = &shared;
  view->image = first;
  g_object_set_data_full(G_OBJECT(icon), kViewKey, view, [](gpointer p) { delete static_cast<IconView*>(p); });
  g_signal_connect(icon, "button-release-event",
                   G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* ev, gpointer p) -> gboolean {
                     if (ev->type != GDK_BUTTON_RELEASE || (ev->button != 1 && ev->button != 3)) return FALSE;
                     auto* v = static_cast<IconView*>(p);
                     // A click can come before GTK has taken in the size the
                     // tray gave the icon; a stale box is not kept, so the
                     // first real size still reaches tray_rect.
                     auto r = usable_rect(v->xembed_rect(), v->last_good);
                     if (r) {
                       log().debug(fmt::format("tray click rect {}", rect_text(*r)));
                     } else {
                       log().debug("tray click rect not known yet");
                     }
                     v->activate(r);
                     return TRUE;
                   }),
                   view);
  // A press alone does nothing, and the icon has no menu of its own.
  g_signal_connect(icon, "button-press-event",
                   G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton*, gpointer) -> gboolean { return TRUE; }), nullptr);

  // The tray embeds the icon, and gives it its size, only once the loop runs;
  // it may move it, or a new tray take it over, at any time later.
  view->watch = std::make_unique<PanelWatch>(icon, [view] { view->panel_changed(); });

  // Where a StatusNotifierWatcher runs, the panel shows the item instead
  // (HostChoice decides); the XEmbed icon stands in until the bus has said
  // whether one does.
  SniItem::Hooks hooks;
  hooks.on_event = [view](SniEvent e, bool value) { view->on_bus(e, value); };
  hooks.on_activate = [view](std::optional<SniPoint> at) {
    // No position: the popover goes by what else is known, not to an older place.
    std::optional<ScreenRect> r;
    if (at) {
      // The host's screen pixels; tray_rect holds GDK's points. A box of 2 around
      // the point: the placement finds the monitor one pixel into the box.
      GdkWindow* root = gdk_get_default_root_window();
      const double s = root ? std::max(1, gdk_window_get_scale_factor(root)) : 1;
      r = IconView::for_item(ScreenRect{at->x / s - 1, at->y / s - 1, 2, 2}, view->item_dock());
      log().debug(fmt::format("tray activate rect {}", rect_text(*r)));
    }
    view->activate(r);
  };
  // The item waits for the bus to name a watcher: what the screen shows first.
  view->choice.xembed_tray(view->xembed_tray());
  view->sni = SniItem::start(std::move(hooks), idle.value(), "Orbilune");

  auto state = std::make_shared<TrayState>();
  state->keeper = std::make_shared<TrayKeeper>(std::make_shared<StatusIconBackend>(app, view), "idle");
  state->icon = icon;
  app.state().manage(state);
  return orbilune_base::Unit{};
}

void update_tray(platform::Application& app, std::string_view status, bool dark) {
  if (auto s = app.state().try_get<TrayState>()) s->keeper->update(status, dark);
}

void forget_tray_key(platform::Application& app) {
  if (auto s = app.state().try_get<TrayState>()) s->keeper->forget();
}

void on_tray_activated(platform::Application& app, TrayActivated handler) {
  if (IconView* v = view_of(app)) v->activated = std::move(handler);
}

std::optional<ScreenRect> query_tray_rect(platform::Application& app) {
  auto s = app.state().try_get<TrayState>();
  if (!s) return std::nullopt;
  auto r = app.dispatcher().query([&app]() -> std::optional<ScreenRect> {
    IconView* v = view_of(app);
    return v ? v->xembed_rect() : std::nullopt;
  });
  if (!r) return std::nullopt;
  return usable_rect(r.value(), std::nullopt);
}

std::optional<ScreenRect> query_panel_tray_end(platform::Application& app) {
  if (!app.state().try_get<TrayState>()) return std::nullopt;
  auto r = app.dispatcher().query([&app]() -> std::optional<ScreenRect> {
    IconView* v = view_of(app);
    return v ? v->panel_tray_end() : std::nullopt;
  });
  if (!r || !r.value()) return std::nullopt;
  log().debug(fmt::format("tray: the item's panel keeps its tray at {}", rect_text(*r.value())));
  return r.value();
}

void show_tray_tooltip(platform::Application& app, bool shown) {
  auto run = [&app, shown] {
    if (IconView* v = view_of(app)) v->show_tooltip(shown);
  };
  if (app.dispatcher().on_main_thread()) {
    run();
  } else {
    (void)app.dispatcher().post(run);
  }
}

}  // namespace orbilune::tray
