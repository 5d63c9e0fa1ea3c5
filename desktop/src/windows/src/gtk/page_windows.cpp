// The setup and settings windows, the start-up window list and the Dock policy.
#include <orbilune/windows/pages.hpp>
#include <orbilune/windows/placement.hpp>
#include <orbilune/windows/shell.hpp>

#include "state.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cmath>

namespace orbilune::windows {

namespace {

// The window buttons of the Mac look, drawn over the page's title strip: close,
// minimise and a disabled zoom, 14 points from the left, in a strip as tall as
// one button plus 19 points.
constexpr double kButton = 12, kGap = 8, kLeft = 14, kStrip = kButton + 19;

// One Lights belongs to each button area and is freed with it. The window is held as a handle
// copy, so the handlers can act on it without a lookup. In use hover is a flag: -1 draws plain
// discs, 0 or more draws the symbols on close and minimise together.
struct Lights {
  platform::Window window;
  int hover = -1;  // 0 close, 1 minimise
};

// Hit test in the area's own coordinates, with the same centres as draw_lights: x = 20, 40 and 60,
// y = 15.5. The radius is 7, one point more than the drawn disc, and since the centres are 20
// apart no point can match two buttons. At y 15.5, x = 26.5 is 6.5 from the first centre and gives
// 0, while x = 30 is 10 from both neighbours and gives -1.
int button_at(double x, double y) {
  for (int i = 0; i < 3; ++i) {
    double cx = kLeft + kButton / 2 + i * (kButton + kGap), cy = kStrip / 2;
    if (std::hypot(x - cx, y - cy) <= kButton / 2 + 1) return i;
  }
  return -1;
}

gboolean draw_lights(GtkWidget*, cairo_t* cr, gpointer p) {
  auto* l = static_cast<Lights*>(p);
  const double colours[3][3] = {{1.0, 0.373, 0.341}, {0.996, 0.737, 0.180}, {0.82, 0.82, 0.82}};
  for (int i = 0; i < 3; ++i) {
    double cx = kLeft + kButton / 2 + i * (kButton + kGap), cy = kStrip / 2;
    cairo_set_source_rgb(cr, colours[i][0], colours[i][1], colours[i][2]);
    cairo_arc(cr, cx, cy, kButton / 2, 0, 2 * M_PI);
    // The path is kept so that the stroke below outlines the same circle.
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.12);
    cairo_set_line_width(cr, 0.5);
    cairo_stroke(cr);
    // The third button is disabled and never gets a symbol.
    if (l->hover >= 0 && i < 2) {
      cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
      cairo_set_line_width(cr, 1.2);
      if (i == 0) {
        cairo_move_to(cr, cx - 2.5, cy - 2.5);
        cairo_line_to(cr, cx + 2.5, cy + 2.5);
        cairo_move_to(cr, cx + 2.5, cy - 2.5);
        cairo_line_to(cr, cx - 2.5, cy + 2.5);
      } else {
        cairo_move_to(cr, cx - 3, cy);
        cairo_line_to(cr, cx + 3, cy);
      }
      cairo_stroke(cr);
    }
  }
  return TRUE;
}

// Puts the web view under an overlay so the buttons can lie on top of it. This works only while
// the view is the window's direct child; in any other arrangement the window is left as it was,
// without buttons. It has to run before the window is shown.
void add_window_buttons(const platform::Window& w) {
  GtkWindow* win = w.gtk_window();
  GtkWidget* view = w.web_view() ? GTK_WIDGET(w.web_view()) : nullptr;
  if (!win || !view || gtk_widget_get_parent(view) != GTK_WIDGET(win)) return;
  // Removing the view drops the container's reference, which could be the last one; this one keeps
  // the view alive until the overlay holds it.
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(win), view);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  g_object_unref(view);

  GtkWidget* area = gtk_drawing_area_new();
  // 14 + 36 + 16 + 6 = 72 points wide and 31 high: only this corner takes the pointer, and the
  // rest of the title strip stays with the page.
  gtk_widget_set_size_request(area, int(kLeft + 3 * kButton + 2 * kGap + 6), int(kStrip));
  gtk_widget_set_halign(area, GTK_ALIGN_START);
  gtk_widget_set_valign(area, GTK_ALIGN_START);
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                  GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  auto* lights = new Lights{w};
  // The area owns the Lights, and the handlers below borrow the same pointer, so it must not be
  // freed anywhere else.
  g_object_set_data_full(G_OBJECT(area), "orbilune-lights", lights, [](gpointer p) { delete static_cast<Lights*>(p); });
  g_signal_connect(area, "draw", G_CALLBACK(draw_lights), lights);
  g_signal_connect(area, "motion-notify-event", G_CALLBACK(+[](GtkWidget* a, GdkEventMotion* e, gpointer p) -> gboolean {
                     auto* l = static_cast<Lights*>(p);
                     // Any hit counts as 0, the disabled button included, so moving from one
                     // button to the next changes nothing and needs no redraw.
                     int h = button_at(e->x, e->y) >= 0 ? 0 : -1;
                     if (h != l->hover) {
                       l->hover = h;
                       gtk_widget_queue_draw(a);
                     }
                     return FALSE;
                   }),
                   lights);
  // The pointer can leave without a last motion event off the buttons, which would leave the
  // symbols drawn.
  g_signal_connect(area, "leave-notify-event", G_CALLBACK(+[](GtkWidget* a, GdkEventCrossing*, gpointer p) -> gboolean {
                     static_cast<Lights*>(p)->hover = -1;
                     gtk_widget_queue_draw(a);
                     return FALSE;
                   }),
                   lights);
  // The press is swallowed so it does not travel up to the parent widgets; the action waits for
  // the release.
  g_signal_connect(area, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer) -> gboolean { return TRUE; }), nullptr);
  g_signal_connect(area, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer p) -> gboolean {
                     auto* l = static_cast<Lights*>(p);
                     if (e->button != 1) return TRUE;
                     // The place of the release decides, so letting go off the buttons does
                     // nothing, and neither does the disabled one (2).
                     int b = button_at(e->x, e->y);
                     // Posted: closing destroys this widget.
                     platform::Window w = l->window;
                     if (b == 0) g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer q) -> gboolean {
                         // The idle source has its own heap copy of the handle, because the Lights
                         // may be gone by the time the close has run; the destroy notify frees
                         // that copy.
                         auto* pw = static_cast<platform::Window*>(q);
                         (void)pw->close();
                         return G_SOURCE_REMOVE;
                       }, new platform::Window(w), [](gpointer q) { delete static_cast<platform::Window*>(q); });
                     if (b == 1) (void)w.minimize();
                     return TRUE;
                   }),
                   lights);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), area);
  gtk_container_add(GTK_CONTAINER(win), overlay);
  // Only the overlay and its children are shown; the window itself stays hidden until
  // build_page_window shows it.
  gtk_widget_show_all(overlay);
}

std::optional<LogicalMonitor> primary_workarea() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // A display may name no primary monitor; the first one stands in.
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_workarea(m, &r);
  return LogicalMonitor{double(r.x), double(r.y), double(r.width), double(r.height)};
}

void apply_dock_policy(Application& app, bool page_window_exists) {
  // No Dock here: the policy is kept and logged.
  auto& st = detail::state(app);
  st.dock_regular = page_window_exists;
  detail::log().debug(fmt::format("activation policy: {}", page_window_exists ? "regular" : "accessory"));
}

// Whether a page window exists is looked up now and only the result is posted, so call this once
// the registry is up to date.
void update_dock_policy(Application& app) {
  bool exists = app.get_window("setup").has_value() || app.get_window("settings").has_value();
  (void)app.dispatcher().post([&app, exists] { apply_dock_policy(app, exists); });
}

// The order matters: built hidden, placed, given its buttons, then shown, focused and presented. A
// failed build is returned to the caller before any of that.
Outcome<platform::Window> build_page_window(Application& app, const PageRequest& r) {
  const std::string look = flavour(app);
  platform::WindowOptions o;
  o.label = r.label;
  o.url = r.url;
  o.title = page_title(r.label);
  o.init_script = init_script(look);
  o.inner_size = platform::LogicalSize{r.width, r.height};
  // Placed once its size is known: the page's zoom and the work area decide it.
  const auto work = primary_workarea();
  // Without a known work area the centring is left to the window options, and the placing below is
  // skipped.
  o.center = !work;
  o.bound_size = detail::bound_to_work_area_of;
  o.resizable = false;
  o.maximizable = false;
  o.minimizable = true;
  o.closable = true;
  o.always_on_top = false;
  // Undecorated in both looks: the Mac look gets our window buttons, the
  // Windows look its caption bar from the page.
  o.decorations = false;
  o.shadow = true;
  if (look == "windows") o.transparent = gdk_screen_is_composited(gdk_screen_get_default());
  // Shown once the window buttons are in place.
  o.visible = false;
  o.focus = true;
  // Kept as a raw pointer by the event handler and its 50 ms timer, so the application must
  // outlive both.
  Application* a = &app;
  o.on_event = [a](const platform::Window&, platform::WindowEvent& ev) {
    if (ev.kind != platform::WindowEventKind::destroyed) return;
    // The destroyed window leaves the registry after its handlers.
    g_timeout_add(50, +[](gpointer p) -> gboolean {
      update_dock_policy(*static_cast<Application*>(p));
      return G_SOURCE_REMOVE;
    }, a);
  };
  auto w = app.build_window(std::move(o));
  if (!w) return w;
  if (GtkWindow* g = w.value().gtk_window(); g && work) {
    int width = 0, height = 0;
    // The window is still hidden, so its default size is read rather than an allocated one.
    gtk_window_get_default_size(g, &width, &height);
    Point p = centre_on(*work, width, height);
    (void)w.value().set_position(platform::LogicalPosition{p.x, p.y});
  }
  if (look != "windows") add_window_buttons(w.value());
  (void)w.value().show();
  (void)w.value().set_focus();
  if (GtkWindow* g = w.value().gtk_window()) detail::present(g);
  return w;
}

// A window already open under this label is reused and r.script runs in it; a newly built one
// starts from r.url and the script is not run. Theme and policy are updated on both paths, even
// after a failed build.
void open_page_window(Application& app, Shared& shared, const PageRequest& r) {
  if (auto w = app.get_window(r.label)) {
    if (r.script) (void)w->eval(*r.script);
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
    if (GtkWindow* g = w->gtk_window()) detail::present(g);
  } else if (auto built = build_page_window(app, r); !built) {
    detail::log().error(fmt::format("{} window: {}", r.label, built.error()));
  }
  apply_theme(app, shared);
  update_dock_policy(app);
}

// The popover is hidden at once, while the window is opened from the dispatcher. The request moves
// into the closure, but app and shared are references and must still exist when it runs.
void post_page_window(Application& app, Shared& shared, PageRequest r) {
  hide_popover(app, shared);
  (void)app.dispatcher().post([&app, &shared, r = std::move(r)] { open_page_window(app, shared, r); });
}

}  // namespace

void open_setup_window(Application& app, Shared& shared, std::optional<uint32_t> step) {
  post_page_window(app, shared, setup_request(step));
}

void open_settings_window(Application& app, Shared& shared, std::optional<std::string> tab) {
  post_page_window(app, shared, settings_request(tab));
}

// A missing window and a failed visibility query both count as not visible.
bool window_is_visible(Application& app, std::string_view label) {
  auto w = app.get_window(label);
  if (!w) return false;
  auto v = w->is_visible();
  return v && v.value();
}

// One value can name several windows, handled in list order. Each case leaves the opening to the
// dispatcher, and a mirror opened this way takes the focus.
void show_on_start(Application& app, Shared& shared, const std::string& value) {
  for (const auto& e : parse_show_list(value)) {
    switch (e.kind) {
      case ShowEntry::Kind::setup:
        open_setup_window(app, shared, e.step);
        break;
      case ShowEntry::Kind::settings:
        open_settings_window(app, shared, e.tab);
        break;
      case ShowEntry::Kind::mirror:
        post_open_mirror_window(app, shared, true);
        break;
      case ShowEntry::Kind::popover:
        post_show_popover(app, shared);
        break;
    }
  }
}

}  // namespace orbilune::windows
