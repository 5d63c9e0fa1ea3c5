#include <orbilune/tray/status_icon.hpp>

#include <orbilune/tray/rect.hpp>

#include <orbilune_base/log.hpp>

#include <fmt/format.h>
#include <gtk/gtk.h>

namespace orbilune::tray {

namespace {

orbilune_log::Logger& log() { return orbilune_log::get("orbilune::tray"); }

// GtkStatusIcon is the XEmbed tray's interface; GTK 3 marks it deprecated.
#define TRAY_CALL(...)                  \
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS      \
  __VA_ARGS__;                          \
  G_GNUC_END_IGNORE_DEPRECATIONS

GdkPixbuf* to_pixbuf(const Bitmap& b) {
  GBytes* bytes = g_bytes_new(b.rgba.data(), b.rgba.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, b.width, b.height, b.width * 4);
  g_bytes_unref(bytes);
  return p;
}

std::optional<ScreenRect> icon_rect(GtkStatusIcon* icon) {
  GdkRectangle area{};
  gboolean ok = FALSE;
  // Before the tray embeds it the icon reports a 1 x 1 box at the origin.
  TRAY_CALL(ok = gtk_status_icon_is_embedded(icon) && gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr));
  if (!ok) return std::nullopt;
  return ScreenRect{double(area.x), double(area.y), double(area.width), double(area.height)};
}

// Applies on the main thread, in the order the keeper hands them over.
class StatusIconBackend final : public TrayBackend {
 public:
  StatusIconBackend(platform::Application& app, GtkStatusIcon* icon) : app_(app), icon_(icon) {}
  void apply(const TrayImage& image, bool /*template_image*/, const std::string& tooltip) override {
    // Template images have no platform meaning here: they are drawn for the
    // panel's appearance already.
    GtkStatusIcon* icon = icon_;
    app_.dispatcher().post([icon, image, tooltip] {
      if (auto b = draw_tray_image(image)) {
        if (GdkPixbuf* p = to_pixbuf(b.value())) {
          TRAY_CALL(gtk_status_icon_set_from_pixbuf(icon, p));
          g_object_unref(p);
        }
      }
      TRAY_CALL(gtk_status_icon_set_tooltip_text(icon, tooltip.c_str()));
    });
  }

 private:
  platform::Application& app_;
  GtkStatusIcon* icon_;
};

struct ClickContext {
  Shared* shared;
  std::function<void()> on_click;
  bool start_logged = false;
  // The last size the tray gave the icon: while it re-sizes the icon, GTK
  // briefly reports a 1 x 1 box, which is no place to drop the popover from.
  std::optional<ScreenRect> last_good;
};

}  // namespace

std::string rect_text(const ScreenRect& r) { return fmt::format("{},{} {}x{}", r.x, r.y, r.w, r.h); }

orbilune_base::Expected<orbilune_base::Unit, std::string> create_tray(platform::Application& app, Shared& shared,
                                                                     std::function<void()> on_click) {
  auto idle = draw_tray_image(tray_image(tray_choice("idle", shared.dark()), shared.dark()));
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
  TRAY_CALL(gtk_status_icon_set_visible(icon, TRUE));

  auto* ctx = new ClickContext{&shared, std::move(on_click), false, std::nullopt};
  g_object_set_data_full(G_OBJECT(icon), "orbilune-click", ctx, [](gpointer p) { delete static_cast<ClickContext*>(p); });
  g_signal_connect(icon, "button-release-event",
                   G_CALLBACK(+[](GtkStatusIcon* icon, GdkEventButton* ev, gpointer p) -> gboolean {
                     if (ev->type != GDK_BUTTON_RELEASE || (ev->button != 1 && ev->button != 3)) return FALSE;
                     auto* c = static_cast<ClickContext*>(p);
                     // A click can come before GTK has taken in the size the
                     // tray gave the icon; a stale box is not kept, so the
                     // first real size still reaches tray_rect.
                     if (auto r = usable_rect(icon_rect(icon), c->last_good)) {
                       log().debug(fmt::format("tray click rect {}", rect_text(*r)));
                       c->shared->tray_rect.set(*r);
                     } else {
                       log().debug("tray click rect not known yet");
                     }
                     if (c->on_click) c->on_click();
                     return TRUE;
                   }),
                   ctx);
  // A press alone does nothing, and the icon has no menu of its own.
  g_signal_connect(icon, "button-press-event",
                   G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton*, gpointer) -> gboolean { return TRUE; }), nullptr);

  // The tray embeds the icon, and gives it its size, only once the loop runs:
  // the start-up rectangle is the first real one it reports.
  g_signal_connect(icon, "size-changed", G_CALLBACK(+[](GtkStatusIcon* icon, gint, gpointer p) -> gboolean {
                     auto* c = static_cast<ClickContext*>(p);
                     auto r = icon_rect(icon);
                     if (!r || degenerate(*r)) return FALSE;
                     c->last_good = r;
                     if (c->start_logged) return FALSE;
                     c->start_logged = true;
                     log().info(fmt::format("tray rect at start: {}", rect_text(*r)));
                     if (!c->shared->tray_rect.copy()) c->shared->tray_rect.set(*r);
                     return FALSE;
                   }),
                   ctx);

  auto state = std::make_shared<TrayState>();
  state->keeper = std::make_shared<TrayKeeper>(std::make_shared<StatusIconBackend>(app, icon), "idle");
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

std::optional<ScreenRect> query_tray_rect(platform::Application& app) {
  auto s = app.state().try_get<TrayState>();
  if (!s) return std::nullopt;
  auto* icon = static_cast<GtkStatusIcon*>(s->icon);
  auto r = app.dispatcher().query([icon] { return icon_rect(icon); });
  if (!r) return std::nullopt;
  return usable_rect(r.value(), std::nullopt);
}

}  // namespace orbilune::tray
