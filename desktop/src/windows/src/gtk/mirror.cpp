// The mirror window: borderless, drawn whole by its page, placed per phone.
#include <orbilune/windows/pages.hpp>
#include <orbilune/windows/placement.hpp>
#include <orbilune/windows/shell.hpp>

#include "state.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

namespace orbilune::windows {

namespace {

constexpr const char* kLabel = "mirror";

std::vector<LogicalMonitor> monitors() {
  std::vector<LogicalMonitor> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &r);
    out.push_back({double(r.x), double(r.y), double(r.width), double(r.height)});
  }
  return out;
}

// The pointer's place in the web view's own coordinates (CSS pixels at zoom 1);
// false when the event came from a window outside the view.
bool view_point(GtkWidget* view, const GdkEventTouchpadPinch& e, double& x, double& y) {
  GdkWindow* own = gtk_widget_get_window(view);
  GdkWindow* w = e.window;
  x = e.x;
  y = e.y;
  while (w && w != own) {
    gdk_window_coords_to_parent(w, x, y, &x, &y);
    w = gdk_window_get_parent(w);
  }
  if (!w) return false;
  if (!gtk_widget_get_has_window(view)) {
    GtkAllocation a{};
    gtk_widget_get_allocation(view, &a);
    x -= a.x;
    y -= a.y;
  }
  return std::isfinite(x) && std::isfinite(y);
}

// The page knows trackpad pinches only as gesture events, which this web view
// never raises: each touchpad pinch becomes one, carrying its scale (relative
// to the start) and the pointer's position. The start goes to the element under
// the pointer and the rest of the gesture to the same element, as a real one
// would. Only numbers checked finite here reach the script.
std::string gesture_script(const char* type, std::optional<double> scale, std::optional<double> x,
                           std::optional<double> y) {
  std::string props;
  auto prop = [&](const char* name, std::optional<double> v) {
    if (!v || !std::isfinite(*v)) return;
    props += fmt::format("{}:{{value:{}}},", name, *v);
  };
  prop("scale", scale);
  const bool at = x && y && std::isfinite(*x) && std::isfinite(*y);
  if (at) {
    prop("clientX", x);
    prop("clientY", y);
  }
  return fmt::format(
      "(()=>{{const k=Symbol.for('orbilune.gesture'),d=document,type='{0}';let t=window[k];"
      "if(type==='gesturestart'){{t={1};window[k]=t;}}else if(!t||!t.isConnected)t=d;"
      "if(type==='gestureend')window[k]=null;"
      "const e=new Event(type,{{bubbles:true,cancelable:true}});Object.defineProperties(e,{{{2}}});"
      "t.dispatchEvent(e);}})();",
      type, at ? fmt::format("d.elementFromPoint({},{})||d", *x, *y) : std::string("d"), props);
}

gboolean on_view_event(GtkWidget* view, GdkEvent* ev, gpointer) {
  if (ev->type != GDK_TOUCHPAD_PINCH) return GDK_EVENT_PROPAGATE;
  const GdkEventTouchpadPinch& p = ev->touchpad_pinch;
  const char* type = nullptr;
  switch (p.phase) {
    case GDK_TOUCHPAD_GESTURE_PHASE_BEGIN: type = "gesturestart"; break;
    case GDK_TOUCHPAD_GESTURE_PHASE_UPDATE: type = "gesturechange"; break;
    // A cancelled pinch still has to end on the phone.
    case GDK_TOUCHPAD_GESTURE_PHASE_END:
    case GDK_TOUCHPAD_GESTURE_PHASE_CANCEL: type = "gestureend"; break;
    default: break;
  }
  // A change without a usable scale would read as a jump back to 1.
  if (type && !(p.phase == GDK_TOUCHPAD_GESTURE_PHASE_UPDATE && !std::isfinite(p.scale))) {
    std::optional<double> x, y;
    if (double vx = 0, vy = 0; view_point(view, p, vx, vy)) {
      x = vx;
      y = vy;
    }
    std::string s = gesture_script(type, p.scale, x, y);
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), s.data(), static_cast<gssize>(s.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  // Never WebKit's: it would zoom the page itself.
  return GDK_EVENT_STOP;
}

void catch_touchpad_pinch(WebKitWebView* view) {
  if (!view) return;
  gtk_widget_add_events(GTK_WIDGET(view), GDK_TOUCHPAD_GESTURE_MASK);
  g_signal_connect(view, "event", G_CALLBACK(on_view_event), nullptr);
}

// Without a compositor the page's clear parts would be painted opaque over
// whatever lies below: the window takes the shape of what the page draws, as
// a picture of the page on a clear background tells it, taken again while
// the window is shown since the page's layout changes as it likes.
struct Shaper {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool pending = false;
  bool gone = false;
  guint timer = 0;
  cairo_region_t* shape = nullptr;  // the one last set
  int steady = 0;                   // pictures in a row that changed nothing
  guint tick = 0;
  Shaper() = default;
  Shaper(const Shaper&) = delete;
  Shaper& operator=(const Shaper&) = delete;
  ~Shaper() {
    if (shape) cairo_region_destroy(shape);
  }
};

// A picture of the page costs the main thread: taken every 250 ms while the
// shape changes, and more seldom (up to every 2 s) while it stays the same.
constexpr guint kReshapeMs = 250;
constexpr int kSteadySkips = 7;

void on_page_picture(GObject* source, GAsyncResult* res, gpointer p) {
  std::unique_ptr<std::shared_ptr<Shaper>> hold(static_cast<std::shared_ptr<Shaper>*>(p));
  Shaper& s = **hold;
  s.pending = false;
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (err) g_error_free(err);
  if (!surface) return;
  if (!s.gone) {
    // WebKit's picture is in device pixels with no device scale set, while
    // the shape is in the window's points.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(s.window));
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(surface, &sx, &sy);
    if (scale > 1 && sx == 1 && sy == 1) cairo_surface_set_device_scale(surface, scale, scale);
    // Where the page is more than half opaque.
    cairo_region_t* region = gdk_cairo_region_create_from_surface(surface);
    if (s.shape && cairo_region_equal(s.shape, region)) {
      cairo_region_destroy(region);
      ++s.steady;
    } else {
      gtk_widget_shape_combine_region(GTK_WIDGET(s.window), region);
      if (s.shape) cairo_region_destroy(s.shape);
      s.shape = region;
      s.steady = 0;
    }
  }
  cairo_surface_destroy(surface);
}

void reshape(const std::shared_ptr<Shaper>& s) {
  if (s->gone || s->pending || !gtk_widget_get_mapped(GTK_WIDGET(s->window))) return;
  // Steady: one picture in eight ticks.
  if (s->steady >= 3 && ++s->tick % (kSteadySkips + 1) != 0) return;
  s->pending = true;
  webkit_web_view_get_snapshot(s->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                               nullptr, on_page_picture, new std::shared_ptr<Shaper>(s));
}

void shape_to_page(GtkWindow* win, WebKitWebView* view) {
  if (!win || !view) return;
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  // Nothing shown until the page has drawn.
  cairo_region_t* none = cairo_region_create();
  gtk_widget_shape_combine_region(GTK_WIDGET(win), none);
  cairo_region_destroy(none);
  auto* held = new std::shared_ptr<Shaper>(std::make_shared<Shaper>());
  (*held)->window = win;
  (*held)->view = view;
  (*held)->timer = g_timeout_add(kReshapeMs, +[](gpointer p) -> gboolean {
    reshape(*static_cast<std::shared_ptr<Shaper>*>(p));
    return G_SOURCE_CONTINUE;
  }, held);
  // A new size changes what the page draws: pictures come quickly again.
  g_signal_connect(win, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer p) {
                     (*static_cast<std::shared_ptr<Shaper>*>(p))->steady = 0;
                   }),
                   held);
  g_object_set_data_full(G_OBJECT(win), "orbilune-shaper", held, [](gpointer p) {
    auto* h = static_cast<std::shared_ptr<Shaper>*>(p);
    (*h)->gone = true;
    g_source_remove((*h)->timer);
    delete h;
  });
}

void on_mirror_event(Application& app, Shared& shared, const std::string& phone, const platform::Window& w,
                     platform::WindowEvent& ev) {
  if (ev.kind == platform::WindowEventKind::moved) {
    if (!app.get_window(kLabel)) return;
    auto sf = w.scale_factor();
    double s = sf && sf.value() > 0 ? sf.value() : kDefaultScale;
    double x = ev.position.x / s, y = ev.position.y / s;
    detail::state(app).mirror_last = platform::LogicalPosition{x, y};
    shared.settings.with([&](Settings& st) {
      auto& g = st.mirror[phone];
      g.x = x;
      g.y = y;
    });
  } else if (ev.kind == platform::WindowEventKind::destroyed) {
    detail::state(app).mirror_last.reset();
    shared.video_channel.set(nullptr);
    save_settings(shared);
  }
}

void open_mirror_window(Application& app, Shared& shared, bool focus) {
  if (auto w = app.get_window(kLabel)) {
    auto visible = w->is_visible();
    // Shown again where it was: the window manager would place it afresh.
    if (visible && !visible.value()) {
      if (auto last = detail::state(app).mirror_last) (void)w->set_position(*last);
    }
    (void)w->show();
    if (focus) {
      (void)w->set_focus();
      if (GtkWindow* g = w->gtk_window()) detail::present(g);
    }
    return;
  }
  Settings snap = settings_snapshot(shared);
  std::string phone = shared.status.with([](const AppStatus& s) { return s.peer ? s.peer->id : std::string(); });
  std::optional<MirrorGeom> saved;
  if (auto it = snap.mirror.find(phone); it != snap.mirror.end()) saved = it->second;
  MirrorPlan plan = plan_mirror_position(saved, monitors());

  platform::WindowOptions o;
  o.label = kLabel;
  o.url = "mirror.html";
  o.title = "Orbilune";
  o.init_script = mirror_init_script(
      flavour(app), dev_hook_wanted(shared.env->get("ORBILUNE_DEV_CTL"), shared.env->get("ORBILUNE_DEV_INPUT")));
  o.inner_size = platform::LogicalSize{460, 780};
  if (plan.place == MirrorPlace::saved) o.position = platform::LogicalPosition{plan.at.x, plan.at.y};
  o.resizable = false;
  o.maximizable = false;
  o.decorations = false;
  const bool composited = gdk_screen_is_composited(gdk_screen_get_default());
  o.transparent = composited;
  o.shadow = false;
  o.always_on_top = snap.keepOnTop;
  o.visible_on_all_workspaces = snap.keepOnTop;
  o.focus = focus;
  o.accept_first_mouse = true;
  o.visible = true;
  // The page sizes the window from the phone's report and its stream.
  o.bound_size = detail::bound_and_kept_inside;
  Application* a = &app;
  Shared* sh = &shared;
  o.on_event = [a, sh, phone](const platform::Window& w, platform::WindowEvent& ev) {
    on_mirror_event(*a, *sh, phone, w, ev);
  };
  auto w = app.build_window(std::move(o));
  if (!w) {
    detail::log().error(fmt::format("mirror window: {}", w.error()));
    return;
  }
  catch_touchpad_pinch(w.value().web_view());
  if (!composited) shape_to_page(w.value().gtk_window(), w.value().web_view());
  if (plan.place == MirrorPlace::primary_default) {
    auto m = app.primary_monitor();
    if (m && m.value()) {
      const auto& pm = *m.value();
      Point p = default_mirror_position(Monitor{double(pm.position.x), double(pm.position.y), double(pm.size.width),
                                                double(pm.size.height), pm.scale_factor, std::nullopt});
      (void)w.value().set_position(platform::LogicalPosition{p.x, p.y});
    }
  }
  if (focus) {
    if (GtkWindow* g = w.value().gtk_window()) detail::present(g);
  }
}

void close_mirror_window(Application& app, Shared& shared) {
  if (auto w = app.get_window(kLabel)) (void)w->destroy();
  save_settings(shared);
}

}  // namespace

void post_open_mirror_window(Application& app, Shared& shared, bool focus) {
  (void)app.dispatcher().post([&app, &shared, focus] { open_mirror_window(app, shared, focus); });
}

void post_close_mirror_window(Application& app, Shared& shared) {
  (void)app.dispatcher().post([&app, &shared] { close_mirror_window(app, shared); });
}

void set_mirror_on_top(Application& app, Shared&, bool on) {
  auto w = app.get_window(kLabel);
  if (!w) return;
  (void)w->set_always_on_top(on);
  (void)w->set_visible_on_all_workspaces(on);
}

}  // namespace orbilune::windows
