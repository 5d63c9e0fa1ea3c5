/*
 * Builds and drives the tray icon, the popover and the setup, settings and mirror windows on GTK 3
 * and the platform layer. Windows are found by label, so one that is already open is brought up
 * again instead of being built twice. Some functions post their work to the app's dispatcher,
 * while others touch the windows directly in the caller's thread. The popover is built hidden,
 * then placed under the tray icon when it is shown or resized. Posted closures that need app hold
 * it by reference, so it must outlive them.
 */
#include "standins.hpp"

#include "orbilune/main/system.hpp"

#include <orbilune_base/log.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// GtkStatusIcon is the XEmbed tray icon; GTK 3 marks it deprecated.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>
#include <pthread.h>

#include <algorithm>

namespace orbilune::standin {
namespace {

const orbilune_log::Logger& log() { return orbilune_log::get("orbilune"); }

GtkStatusIcon* g_tray = nullptr;  // main thread only

// Escapes byte by byte for use in a query string: "a b" becomes a%20b. The unsigned char matters,
// since isalnum is undefined for negative values other than EOF.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A round blue badge, drawn so that no icon theme is needed.
GdkPixbuf* tray_pixbuf(bool alert) {
  const int size = 22;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_arc(cr, size / 2.0, size / 2.0, size / 2.0 - 1, 0, 2 * G_PI);
  if (alert) {
    cairo_set_source_rgb(cr, 0.85, 0.33, 0.2);
  } else {
    cairo_set_source_rgb(cr, 0.16, 0.45, 0.9);
  }
  cairo_fill(cr);
  cairo_destroy(cr);
  GdkPixbuf* pb = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pb;
}

// Centres the popover under the icon with a gap of 4; the 170 is half of the 340 width. An icon at
// x 1000, y 0, sized 22 by 22, gives position 841, 26. Without an icon or its geometry the window
// stays where it is.
void place_popover(platform::Window& w) {
  if (g_tray == nullptr) return;
  GdkRectangle area{};
  if (!gtk_status_icon_get_geometry(g_tray, nullptr, &area, nullptr)) return;
  w.set_position(platform::LogicalPosition{static_cast<double>(area.x + area.width / 2 - 170),
                                           static_cast<double>(area.y + area.height + 4)});
}

platform::WindowOptions page_window(std::string label, std::string url, std::string title, double w, double h) {
  platform::WindowOptions o;
  o.label = std::move(label);
  o.url = std::move(url);
  o.title = std::move(title);
  // Both values go through a JSON dump, so they reach the script as quoted string literals.
  o.init_script = fmt::format("window.__QB_PLATFORM = {}; window.__QB_HOST = {};",
                              nlohmann::json(ui_flavour()).dump(), nlohmann::json(std::string(kHostWord)).dump());
  o.inner_size = platform::LogicalSize{w, h};
  o.center = true;
  return o;
}

// An open window keeps its page, so the URL in o counts only for a new one. The script carries the
// wanted step or tab into the page that is already loaded.
void open_page_window(Application& app, platform::WindowOptions o, std::string script_if_open) {
  app.dispatcher().post([&app, o = std::move(o), script = std::move(script_if_open)]() mutable {
    if (auto w = app.get_window(o.label)) {
      if (!script.empty()) w->eval(script);
      w->unminimize();
      w->show();
      w->set_focus();
      return;
    }
    // Copied first, because o has been moved from by the time the warning needs the label.
    const std::string label = o.label;
    if (auto r = app.build_window(std::move(o)); !r) log().warn(fmt::format("window {}: {}", label, r.error()));
  });
}

}  // namespace

void not_built(std::string_view what) { log().debug(fmt::format("{}: not available in this build", what)); }

SetupResult<void> create_tray(Application& app, Shared& shared) {
  GdkPixbuf* pb = tray_pixbuf(false);
  g_tray = gtk_status_icon_new_from_pixbuf(pb);
  g_object_unref(pb);
  if (g_tray == nullptr) return orbilune_base::unexpected(std::string("the tray icon could not be made"));
  gtk_status_icon_set_title(g_tray, "Orbilune");
  gtk_status_icon_set_name(g_tray, "orbilune");
  gtk_status_icon_set_tooltip_text(g_tray, "Orbilune");
  struct Ctx {
    Application* app;
    Shared* shared;
  };
  // The closure owns the Ctx: GLib runs the destroy function when the handler is disconnected or
  // the icon goes away. The Ctx holds plain pointers, so app and shared must outlive the icon.
  g_signal_connect_data(g_tray, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer p) {
                          auto* c = static_cast<Ctx*>(p);
                          post_show_popover(*c->app, *c->shared);
                        }),
                        new Ctx{&app, &shared}, [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); },
                        GConnectFlags(0));
  gtk_status_icon_set_visible(g_tray, TRUE);
  return {};
}

// The menu text is copied into the closure, because the view may no longer be valid when it runs.
// Both "error" and "request" draw the alert badge; the unnamed last argument has no effect.
void update_tray(Application& app, std::string_view menu, bool) {
  app.dispatcher().post([m = std::string(menu)] {
    if (g_tray == nullptr) return;
    gtk_status_icon_set_tooltip_text(g_tray, m == "idle" ? "Orbilune" : fmt::format("Orbilune — {}", m).c_str());
    GdkPixbuf* pb = tray_pixbuf(m == "error" || m == "request");
    gtk_status_icon_set_from_pixbuf(g_tray, pb);
    g_object_unref(pb);
  });
}

SetupResult<void> build_popover_window(Application& app, Shared&) {
  auto o = page_window("popover", "popover.html", "Orbilune", ui_flavour() == "windows" ? 360 : 340, 420);
  o.center = false;
  o.resizable = false;
  o.decorations = false;
  o.always_on_top = true;
  o.visible = false;
  auto r = app.build_window(std::move(o));
  if (!r) return orbilune_base::unexpected(r.error());
  return {};
}

// Opens windows from a comma-separated list of names, each with an optional argument after a
// colon. "setup:3,mirror" opens setup at step 3 and then the mirror. Unknown and empty items are
// skipped, so an empty value opens nothing.
void show_on_start(Application& app, Shared& shared, const std::string& value) {
  size_t pos = 0;
  while (pos <= value.size()) {
    auto end = value.find(',', pos);
    if (end == std::string::npos) end = value.size();
    const std::string item = value.substr(pos, end - pos);
    // For the last item end equals the size, so this steps past it and ends the loop.
    pos = end + 1;
    const auto colon = item.find(':');
    const std::string name = item.substr(0, colon);
    const std::optional<std::string> arg =
        colon == std::string::npos ? std::nullopt : std::optional<std::string>(item.substr(colon + 1));
    if (name == "setup") {
      std::optional<uint32_t> step;
      // At most nine digits are accepted, so stoul cannot overflow and the result, up to
      // 999999999, fits 32 bits. Any other argument opens setup without a step.
      if (arg && !arg->empty() && arg->size() < 10 && std::all_of(arg->begin(), arg->end(), ::isdigit))
        step = static_cast<uint32_t>(std::stoul(*arg));
      open_setup_window(app, shared, step);
    } else if (name == "settings") {
      open_settings_window(app, shared, arg);
    } else if (name == "mirror") {
      post_open_mirror_window(app, true);
    } else if (name == "popover") {
      post_show_popover(app, shared);
    }
  }
}

// A missing window and a failed visibility query both count as not visible.
bool window_is_visible(Application& app, std::string_view label) {
  auto w = app.get_window(label);
  if (!w) return false;
  return w->is_visible().value_or(false);
}

void post_show_popover(Application& app, Shared&) {
  app.dispatcher().post([&app] {
    auto w = app.get_window("popover");
    if (!w) return;
    place_popover(*w);
    w->show();
    w->set_focus();
  });
}

void hide_popover(Application& app, Shared& shared) {
  auto w = app.get_window("popover");
  if (!w || !w->is_visible().value_or(false)) return;
  // Recorded only when a visible popover is being hidden, so a repeated call leaves the earlier
  // time in place.
  shared.popover_hidden_at.set(shared.clock->monotonic_now());
  w->hide();
}

void post_open_mirror_window(Application& app, bool focus) {
  app.dispatcher().post([&app, focus] {
    if (auto w = app.get_window("mirror")) {
      w->show();
      if (focus) w->set_focus();
      return;
    }
    auto o = page_window("mirror", "mirror.html", "Orbilune", 420, 860);
    o.focus = focus;
    if (auto r = app.build_window(std::move(o)); !r) log().warn(fmt::format("window mirror: {}", r.error()));
  });
}

void post_close_mirror_window(Application& app) {
  app.dispatcher().post([&app] {
    if (auto w = app.get_window("mirror")) w->close();
  });
}

void set_mirror_on_top(Application& app, bool on) {
  if (auto w = app.get_window("mirror")) w->set_always_on_top(on);
}

void apply_theme(Application& app, Shared& shared) {
  const std::string appearance = settings_snapshot(shared).appearance;
  // Stays empty for an appearance other than Dark or Light, and the windows are then given no
  // explicit theme.
  std::optional<platform::Theme> theme;
  if (appearance == "Dark") theme = platform::Theme::dark;
  if (appearance == "Light") theme = platform::Theme::light;
  for (auto& w : app.windows()) w.set_theme(theme);
}

void open_setup_window(Application& app, Shared& shared, std::optional<uint32_t> step) {
  hide_popover(app, shared);
  const std::string url = step ? fmt::format("setup.html?step={}", *step) : "setup.html";
  // The && guard makes the script do nothing on a page that has not defined the function.
  const std::string script = step ? fmt::format("window.qbGoStep && window.qbGoStep({})", *step) : "";
  open_page_window(app, page_window("setup", url, "Set up Orbilune", 720, 560), script);
}

void open_settings_window(Application& app, Shared& shared, std::optional<std::string> tab) {
  hide_popover(app, shared);
  const std::string url = tab ? "settings.html?tab=" + percent_encode(*tab) : "settings.html";
  // The tab comes from a page: into the script only as a JSON string literal.
  const std::string script =
      tab ? fmt::format("window.qbGoTab && window.qbGoTab({})",
                        nlohmann::json(*tab).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
          : "";
  open_page_window(app, page_window("settings", url, "Orbilune Settings", 760, 560), script);
}

void resize_popover(Application& app, double height) {
  auto w = app.get_window("popover");
  if (!w) return;
  const double width = ui_flavour() == "windows" ? 360 : 340;
  // clamp would hand NaN straight back, since its comparisons are false. Other heights, infinities
  // included, end up between 80 and 900.
  const double h = std::isnan(height) ? 80 : std::clamp(height, 80.0, 900.0);
  w->set_size(platform::LogicalSize{width, h});
  place_popover(*w);
}

}  // namespace orbilune::standin
