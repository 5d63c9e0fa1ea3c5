/*
 * Builds the application's windows, each a GTK 3 window around one WebKit view, and carries out
 * what callers ask of them. AppCore::build wires GTK and WebKit signals to a shared WindowCore;
 * the handlers turn them into WindowEvents that deliver passes on, and forget ends that life when
 * GTK destroys the window. Window is a handle over the same core: request sends commands to the
 * main thread and ask brings values back, both checking the core's alive flag first. Text scale
 * and theme are watched once for the application and passed to the open windows.
 */
#include "core.hpp"

#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#endif

#include <orbilune/platform/desktop_settings.hpp>
#include <orbilune_base/log.hpp>

#include <algorithm>
#include <cmath>

namespace orbilune::platform {

using orbilune_base::unexpected;
using json = nlohmann::json;

namespace {

orbilune_log::Logger& wlog() { return orbilune_log::get("orbilune::platform"); }

constexpr const char* kGoneText = "the window is gone";

// Halves go away from zero: 10.5 becomes 11 and -10.5 becomes -11. Used for positions only; sizes
// are rounded up in apply_size.
int to_px(double logical) { return static_cast<int>(std::lround(logical)); }

// What every signal of one window carries; freed with the GtkWindow.
struct Bound {
  detail::AppCore* app;
  // A strong reference: the core outlives the last Window handle for as long as a handler of this
  // GtkWindow could still run.
  std::shared_ptr<detail::WindowCore> window;
};

// GTK answers in logical pixels, so the result is multiplied by the whole-number scale factor:
// (100, 50) at scale 2 gives (200, 100).
PhysicalPosition frame_position(GtkWindow* w) {
  int x = 0, y = 0;
  gtk_window_get_position(w, &x, &y);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  return {x * s, y * s};
}

// The size of the content without the window manager's frame, in physical pixels: 800 by 600 at
// scale 2 gives 1600 by 1200.
PhysicalSize client_size(GtkWindow* w) {
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  return {static_cast<uint32_t>(width * s), static_cast<uint32_t>(height * s)};
}

}  // namespace

namespace detail {

double page_zoom(WebKitWebView* view) {
  // WebKitGTK zooms every page by the font resolution over 96 dpi, on top of
  // the view's own zoom level.
  double z = view ? webkit_web_view_get_zoom_level(view) : 1.0;
  // The setting counts in 1/1024 of a dot per inch: 98304 is 96 dpi and leaves the zoom as it is,
  // 147456 is 144 dpi and multiplies it by 1.5. Zero or a negative value means that no resolution
  // is set, and is skipped.
  gint dpi = 0;
  if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-xft-dpi", &dpi, nullptr);
  if (dpi > 0) z *= dpi / 1024.0 / 96.0;
  // Callers multiply sizes by this result and write it into scripts, so it has to be a finite
  // number above zero; anything else becomes 1.
  return std::isfinite(z) && z > 0 ? z : 1.0;
}

}  // namespace detail

namespace {

// A fixed-size GTK window never gets smaller than its default size or its
// last request, so the size goes into the default and the hints as well. The
// size asked for is in the page's CSS pixels, which the page's zoom makes
// larger on the screen.
void apply_size(detail::WindowCore& w, LogicalSize size) {
  // Kept in CSS pixels, before the zoom is applied: watch_text_scale passes this value in again
  // when the resolution changes, and a size already zoomed would grow a second time.
  w.asked_size = size;
  const double zoom = detail::page_zoom(w.view);
  // With a zoom of 1.25, a request for 800 by 600 becomes 1000 by 750 on the screen.
  size = LogicalSize{size.width * zoom, size.height * zoom};
  // The hook sees the size after the zoom, and what it returns is then rounded. The small amount
  // taken off before rounding up absorbs floating-point noise: 1000.0000001 stays 1000, while
  // 1000.2 becomes 1001. Nothing goes below 1.
  if (w.options.bound_size) size = w.options.bound_size(w.window, size);
  // Up: a page cut by a fraction of a pixel loses its last line.
  const int width = std::max(1, static_cast<int>(std::ceil(size.width - 1e-6))),
            height = std::max(1, static_cast<int>(std::ceil(size.height - 1e-6)));
  gtk_window_set_default_size(w.window, width, height);
  // Equal minimum and maximum hints pin the window to one size. They are replaced before the
  // resize below, which would otherwise be held to the hints of the previous size.
  if (!w.options.resizable) {
    GdkGeometry g{};
    g.min_width = g.max_width = width;
    g.min_height = g.max_height = height;
    gtk_window_set_geometry_hints(w.window, nullptr, &g, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_resize(w.window, width, height);
}

// A window manager drops a hidden window's state as it withdraws it, so a
// window kept above or on every desktop asks again before each new map.
void restate_before_map(detail::WindowCore& w) {
  // A window that is still shown has kept its state, so there is nothing to ask for again.
  if (gtk_widget_get_visible(GTK_WIDGET(w.window))) return;
  if (w.options.always_on_top) gtk_window_set_keep_above(w.window, TRUE);
  if (w.options.visible_on_all_workspaces) gtk_window_stick(w.window);
}

// The desktop's own preference is asked first; the GTK settings count only when it does not say
// dark. There either the prefer-dark flag or the theme's name is enough: "Adwaita-dark" and
// "Adwaita:dark" both match, in lower case only. Without GTK settings the answer is light.
bool is_dark_theme(GSettings* desktop) {
  if (prefers_dark(desktop)) return true;
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return false;
  gboolean prefer = FALSE;
  gchar* name = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &name, nullptr);
  std::string n = name ? name : "";
  // g_object_get hands out a copy of the string, which has to be freed here; it may also be null,
  // hence the fallback above.
  g_free(name);
  return prefer || (n.size() >= 5 && n.compare(n.size() - 5, 5, "-dark") == 0) ||
         n.find(":dark") != std::string::npos;
}

}  // namespace

namespace detail {

// The strong reference taken first keeps the core alive even if a handler drops every other one.
// The window's own handler runs before the application's, and both are given the same event
// object, so that the callers for a close request can read prevent_close from it afterwards.
void AppCore::deliver(WindowCore& w, WindowEvent& ev) {
  auto self = w.self.lock();
  if (!self) return;
  Window handle(app, self);
  if (w.options.on_event) w.options.on_event(handle, ev);
  if (config.on_window_event) config.on_window_event(app, handle, ev);
}

// Runs from the "destroy" signal. The window and view pointers are still set while the destroyed
// event is delivered and become null only at the end, but alive is already false, so a request
// made from a handler is refused.
void AppCore::forget(WindowCore& w) {
  // Gone for every thread before anyone hears of it.
  w.alive = false;
  bool none_left = false;
  {
    // The lock covers the list alone and is released before deliver, so no handler runs while it
    // is held. Removing the entry does not free w: the Bound of the signal being handled still
    // holds it.
    std::lock_guard lk(mu);
    std::erase_if(windows, [&](const std::shared_ptr<WindowCore>& p) { return p.get() == &w; });
    none_left = windows.empty();
  }
  WindowEvent ev{WindowEventKind::destroyed};
  deliver(w, ev);
  for (auto& [id, ch] : w.channels) ch->close();
  w.channels.clear();
  if (w.content) {
    // Handlers are disconnected before the reference is given up, because the view may keep the
    // manager alive a little longer, while the Bound they point to is freed with the window.
    g_signal_handlers_disconnect_by_data(w.content, w.bound);
    g_object_unref(w.content);
    w.content = nullptr;
  }
  if (w.view) g_signal_handlers_disconnect_by_data(w.view, w.bound);
  w.window = nullptr;
  w.view = nullptr;
  // As with a closed last window elsewhere: the application may refuse.
  if (none_left && !exiting) begin_exit(std::nullopt);
}

// All refusals come first, before anything is created, so a failed call leaves nothing to undo.
// The URL is appended to the application's origin further down: "about.html" passes, "/about.html"
// and anything containing "://" do not. Signals are connected and options stored before the page
// is loaded and the window shown.
orbilune_base::Expected<Window, std::string> AppCore::build(WindowOptions o) {
  if (exiting) return unexpected(std::string("the application is exiting"));
  if (o.label.empty()) return unexpected(std::string("a window needs a label"));
  if (find(o.label)) return unexpected(fmt::format("a window labelled {} already exists", o.label));
  // Only pages of our own scheme: a relative path, never another origin.
  if (o.url.find("://") != std::string::npos || (!o.url.empty() && (o.url[0] == '/' || o.url[0] == '\\')))
    return unexpected(fmt::format("not a page of the app: {}", o.url));
  // Has to come before the view is made, which takes web_context as a construction property.
  ensure_web_context();

  auto w = std::make_shared<WindowCore>();
  // Lets deliver get a strong reference from a plain WindowCore&; with this unset it would return
  // without telling anyone.
  w->self = w;
  w->label = o.label;

  w->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "orbilune", nullptr);
  // One Bound serves every handler of this window. It has no owner until it is attached to the
  // GtkWindow below, so no early return may be added in between without freeing it.
  auto* bound = new Bound{this, w};
  w->bound = bound;
  g_signal_connect(
      w->content, "script-message-with-reply-received::orbilune",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) -> gboolean {
        auto* b = static_cast<Bound*>(p);
        if (!b->window->alive) return FALSE;
        b->app->on_page_message(*b->window, value, reply);
        return TRUE;
      }),
      bound);

  const char* allow[] = {"orbilune-ui://localhost/*", nullptr};
  // The script text is called as a function with the label and the zoom, for example ("main",1.0)
  // at 96 dpi. Going through JSON keeps a label with quotes a single string literal, and invalid
  // UTF-8 is replaced instead of making dump throw. There is no view yet, so page_zoom gets null
  // and counts only the font resolution.
  std::string api = std::string(kPageApiScript) + "(" +
                    json(o.label).dump(-1, ' ', false, json::error_handler_t::replace) + "," +
                    json(detail::page_zoom(nullptr)).dump() + ");";
  auto add_script = [&](const std::string& src) {
    WebKitUserScript* s = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->content, s);
    webkit_user_script_unref(s);
  };
  // Scripts run in the order they are added: the page API comes first so that the caller's script
  // can already use it.
  add_script(api);
  if (!o.init_script.empty()) add_script(o.init_script);

  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  const gboolean dev = FALSE;
#else
  const gboolean dev = TRUE;
#endif
  g_object_set(settings, "enable-developer-extras", dev, "javascript-can-open-windows-automatically", FALSE,
               "enable-html5-local-storage", TRUE, "allow-file-access-from-file-urls", FALSE,
               "allow-universal-access-from-file-urls", FALSE, nullptr);
  // The context and the content manager can be set only while the view is being constructed, so
  // both must be ready by now.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         w->content, "settings", settings, nullptr));
  g_object_unref(settings);

  // Returning TRUE tells WebKit that the decision has been made here. Responses are left to its
  // default; a navigation goes ahead only if its address starts with kAppOrigin; other navigations
  // and requests for a new window are logged and ignored. The logged address is cut to 200 bytes.
  g_signal_connect(w->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer) -> gboolean {
                     if (t == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       auto* nav = webkit_navigation_policy_decision_get_navigation_action(
                           WEBKIT_NAVIGATION_POLICY_DECISION(d));
                       const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
                       if (uri && std::string_view(uri).substr(0, kAppOrigin.size()) == kAppOrigin) {
                         webkit_policy_decision_use(d);
                         return TRUE;
                       }
                       wlog().warn("refused a navigation away from the app",
                                   {{"uri", std::string(uri ? uri : "").substr(0, 200)}});
                     } else {
                       wlog().warn("refused a new window");
                     }
                     webkit_policy_decision_ignore(d);
                     return TRUE;
                   }),
                   nullptr);
  // Null tells WebKit that no view is provided for a script that tries to open a window.
  g_signal_connect(w->view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // Only the commit counts: before it a load can still fail or be refused, and then the old page
  // stays and goes on using its channels.
  g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                     // A new document: the old page's channels end with it.
                     if (ev != WEBKIT_LOAD_COMMITTED) return;
                     auto* b = static_cast<Bound*>(p);
                     for (auto& [id, ch] : b->window->channels) ch->close();
                     b->window->channels.clear();
                   }),
                   bound);
  g_signal_connect(w->view, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* m, gpointer p) -> gboolean {
                     auto* b = static_cast<Bound*>(p);
                     return b->app->on_user_message(*b->window, m);
                   }),
                   bound);
  // The page asks for a move only after its mousedown has gone through the
  // web process: by then the button may be up again.
  auto on_button = +[](GtkWidget*, GdkEventButton* e, gpointer p) -> gboolean {
    auto& press = static_cast<Bound*>(p)->window->press;
    // A double click also arrives as GDK_2BUTTON_PRESS, which matches neither case and changes
    // nothing. A release counts only for the button recorded last: with left and then right
    // pressed, letting go of left leaves the press marked as down.
    if (e->type == GDK_BUTTON_PRESS) {
      press = {e->button, e->time, e->x_root, e->y_root, true};
    } else if (e->type == GDK_BUTTON_RELEASE && e->button == press.button) {
      press.down = false;
    }
    // FALSE passes the event on, so the page still gets its mouse input.
    return FALSE;
  };
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button), bound);
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(on_button), bound);
  g_signal_connect(w->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer p) {
                     wlog().error("web process ended", {{"label", static_cast<Bound*>(p)->window->label},
                                                         {"reason", static_cast<int>(r)}});
                   }),
                   bound);

  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = win;
  // From here the GtkWindow owns the Bound and deletes it when it is finalized, which also drops
  // that reference to the core.
  g_object_set_data_full(G_OBJECT(win), "orbilune-window", bound, [](gpointer p) { delete static_cast<Bound*>(p); });
  if (gtk) gtk_window_set_application(win, gtk);
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_decorated(win, o.decorations);
  gtk_window_set_resizable(win, o.resizable);
  gtk_window_set_deletable(win, o.closable);
  gtk_window_set_keep_above(win, o.always_on_top);
  if (o.visible_on_all_workspaces) gtk_window_stick(win);
  if (!o.focus) gtk_window_set_focus_on_map(win, FALSE);
  gtk_widget_set_size_request(GTK_WIDGET(w->view), 1, 1);
  // An explicit position wins over centring.
  if (o.position) {
    gtk_window_move(win, to_px(o.position->x), to_px(o.position->y));
  } else if (o.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  // Each layer has to let the background through: a visual with an alpha channel, a window GTK
  // does not paint, and a view with a clear colour. The visual has to be chosen before the window
  // is realized. Where the screen offers no such visual, the default one stays.
  if (o.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(win));
    if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(win), v);
    gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  // The allowed functions belong to the GdkWindow, which exists only from "realize" on. Maximizing
  // also needs a resizable window: with maximizable on and resizable off it is left out.
  if (!o.maximizable || !o.minimizable) {
    g_signal_connect(win, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer p) {
                       auto& opt = static_cast<Bound*>(p)->window->options;
                       int f = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
                       if (opt.resizable) f |= GDK_FUNC_RESIZE;
                       if (opt.minimizable) f |= GDK_FUNC_MINIMIZE;
                       if (opt.maximizable && opt.resizable) f |= GDK_FUNC_MAXIMIZE;
                       gdk_window_set_functions(gtk_widget_get_window(widget), GdkWMFunction(f));
                     }),
                     bound);
  }
  // TRUE keeps the window open. FALSE lets GTK go on to destroy it, which raises "destroy" below
  // and so leads to forget.
  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* b = static_cast<Bound*>(p);
                     if (!b->window->alive) return FALSE;
                     WindowEvent ev{WindowEventKind::close_requested};
                     b->app->deliver(*b->window, ev);
                     return ev.prevent_close;
                   }),
                   bound);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* b = static_cast<Bound*>(p);
                     // GTK may emit "destroy" more than once for a widget; forget clears alive, so
                     // its work is done a single time.
                     if (!b->window->alive) return;
                     b->app->forget(*b->window);
                   }),
                   bound);
  g_signal_connect(win, "configure-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer p) -> gboolean {
                     auto* b = static_cast<Bound*>(p);
                     auto& wc = *b->window;
                     if (!wc.alive) return FALSE;
                     auto pos = frame_position(GTK_WINDOW(widget));
                     auto size = client_size(GTK_WINDOW(widget));
                     // The first event reports both position and size, even if they happen to
                     // equal the initial values in the core. After that only real changes are
                     // delivered: a pure move gives no resized event.
                     bool first = !wc.configured;
                     wc.configured = true;
                     if (first || !(pos == wc.last_position)) {
                       wc.last_position = pos;
                       WindowEvent ev{WindowEventKind::moved};
                       ev.position = pos;
                       b->app->deliver(wc, ev);
                     }
                     // Checked again because a handler of the moved event may have destroyed the
                     // window.
                     if (wc.alive && (first || !(size == wc.last_size))) {
                       wc.last_size = size;
                       WindowEvent ev{WindowEventKind::resized};
                       ev.size = size;
                       b->app->deliver(wc, ev);
                     }
                     return FALSE;
                   }),
                   bound);
  auto on_focus = +[](GtkWidget*, GdkEventFocus* e, gpointer p) -> gboolean {
    auto* b = static_cast<Bound*>(p);
    if (!b->window->alive) return FALSE;
    WindowEvent ev{WindowEventKind::focused};
    ev.focused = e->in != 0;
    if (b->window->view) {
      // The page hears of the change before the native handlers do. The guard in the script makes
      // it do nothing in a page where the API object is absent.
      std::string s = std::string("window.__ORBILUNE__&&window.__ORBILUNE__.__emit(\"orbilune://focus\",") +
                      (ev.focused ? "true" : "false") + ");";
      webkit_web_view_evaluate_javascript(b->window->view, s.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
    b->app->deliver(*b->window, ev);
    return FALSE;
  };
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus), bound);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus), bound);
  // Taken before the signal is connected, so a notification that repeats the same scale is not
  // reported as a change.
  w->last_scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));
  g_signal_connect(win, "notify::scale-factor", G_CALLBACK(+[](GObject* obj, GParamSpec*, gpointer p) {
                     auto* b = static_cast<Bound*>(p);
                     if (!b->window->alive) return;
                     int s = gtk_widget_get_scale_factor(GTK_WIDGET(obj));
                     if (s == b->window->last_scale) return;
                     b->window->last_scale = s;
                     WindowEvent ev{WindowEventKind::scale_factor_changed};
                     ev.scale_factor = s;
                     b->app->deliver(*b->window, ev);
                   }),
                   bound);

  // The argument o is moved from here on, so what follows reads w->options. The handlers above
  // read them through the core as well, which is why they must be in place before the window is
  // sized, listed or shown.
  w->options = std::move(o);
  if (w->options.inner_size) apply_size(*w, *w->options.inner_size);
  {
    std::lock_guard lk(mu);
    windows.push_back(w);
  }
  // Both calls set up one watch for the whole application; for later windows they return at once.
  watch_theme();
  watch_text_scale();
  std::string uri = std::string(kAppOrigin) + w->options.url;
  webkit_web_view_load_uri(w->view, uri.c_str());
  // A window that should not take focus is only shown, which goes with the focus-on-map flag
  // cleared above; presenting it would ask for the focus.
  if (w->options.visible) {
    if (w->options.focus) gtk_window_present(win);
    else gtk_widget_show(GTK_WIDGET(win));
  }
  return Window(app, w);
}

void AppCore::watch_text_scale() {
  if (text_scale_watched) return;
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return;
  // Set only once the settings object was found, so without one the next window built tries again.
  text_scale_watched = true;
  g_signal_connect(s, "notify::gtk-xft-dpi", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer p) {
                     for (auto& w : static_cast<AppCore*>(p)->all()) {
                       if (!w->alive || !w->window) continue;
                       // Told before the window is resized, so the page lays out at the new zoom.
                       if (w->view) {
                         std::string s = "window.__ORBILUNE__&&window.__ORBILUNE__.__zoom(" +
                                         json(detail::page_zoom(w->view)).dump() + ");";
                         webkit_web_view_evaluate_javascript(w->view, s.c_str(), -1, nullptr, nullptr, nullptr,
                                                             nullptr, nullptr);
                       }
                       // Starts from the size in CSS pixels: 800 wide at 96 dpi is 800 on the
                       // screen and becomes 1000 at 120 dpi. A window that was never given a size
                       // keeps the one it has.
                       if (w->asked_size) apply_size(*w, *w->asked_size);
                     }
                   }),
                   this);
}

// Several settings feed into this and one switch of theme can change more than one of them.
// Comparing with last_dark turns that into a single event per window, and none if the outcome is
// the same.
static void changed_theme(AppCore* c) {
  bool dark = is_dark_theme(c->desktop_interface);
  if (dark == c->last_dark) return;
  c->last_dark = dark;
  for (auto& w : c->all()) {
    WindowEvent ev{WindowEventKind::theme_changed};
    ev.theme = dark ? Theme::dark : Theme::light;
    c->deliver(*w, ev);
  }
}

void AppCore::watch_theme() {
  if (theme_watched) return;
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return;
  theme_watched = true;
  desktop_interface = desktop_interface_settings();
  // Read before the handlers are connected, so that the first notification is compared with the
  // real state. Window::set_theme writes one of the watched properties, so its changes are
  // reported this way too.
  last_dark = is_dark_theme(desktop_interface);
  auto changed = +[](GObject*, GParamSpec*, gpointer p) { changed_theme(static_cast<AppCore*>(p)); };
  g_signal_connect(s, "notify::gtk-theme-name", G_CALLBACK(changed), this);
  g_signal_connect(s, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(changed), this);
  if (desktop_interface)
    g_signal_connect(desktop_interface, "changed::color-scheme", G_CALLBACK(+[](GSettings*, gchar*, gpointer p) {
                       changed_theme(static_cast<AppCore*>(p));
                     }),
                     this);
}

}  // namespace detail

Window::Window(Application& app, std::shared_ptr<detail::WindowCore> core) : app_(&app), core_(std::move(core)) {}

const std::string& Window::label() const { return core_->label; }
bool Window::exists() const { return core_->alive; }

// On the main thread fn has run by the time this returns. From any other thread, true says only
// that it was queued: the window may go before its turn, so alive is checked again there and fn is
// then skipped.
bool Window::request(std::function<void(detail::WindowCore&)> fn) const {
  if (!core_->alive) return false;
  auto& d = app_->dispatcher();
  if (d.on_main_thread()) {
    fn(*core_);
    return true;
  }
  return d.post([core = core_, fn = std::move(fn)] {
    if (core->alive) fn(*core);
  });
}

// For calls that need an answer. There are two levels of failure: query itself may fail, and the
// inner result carries either fn's value or the text that the window is gone. Both reach the
// caller as the same kind of error.
template <class T>
orbilune_base::Expected<T, std::string> Window::ask(
    std::function<orbilune_base::Expected<T, std::string>(detail::WindowCore&)> fn) const {
  auto r = app_->dispatcher().query([core = core_, fn = std::move(fn)]() -> orbilune_base::Expected<T, std::string> {
    if (!core->alive || !core->window) return unexpected(std::string(kGoneText));
    return fn(*core);
  });
  if (!r) return unexpected(std::move(r).error());
  return std::move(*r);
}

bool Window::show() const {
  return request([](detail::WindowCore& w) {
    restate_before_map(w);
    gtk_widget_show(GTK_WIDGET(w.window));
  });
}
bool Window::hide() const {
  return request([](detail::WindowCore& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}
bool Window::minimize() const {
  return request([](detail::WindowCore& w) { gtk_window_iconify(w.window); });
}
bool Window::unminimize() const {
  return request([](detail::WindowCore& w) { gtk_window_deiconify(w.window); });
}
bool Window::set_focus() const {
  return request([](detail::WindowCore& w) {
    restate_before_map(w);
    // Undoes the flag that build clears for windows opened without focus; with it still off,
    // mapping the window would not focus it.
    gtk_window_set_focus_on_map(w.window, TRUE);
#ifdef GDK_WINDOWING_X11
    // Before the user's first input GTK would ask the window manager with the
    // time 0, refused as a buggy client's: a window not yet shown is only
    // shown, focused as it maps; one already shown waits for the server's time.
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.window));
    if (GDK_IS_X11_DISPLAY(d) && gdk_x11_display_get_user_time(d) == 0) {
      if (!gtk_widget_get_visible(GTK_WIDGET(w.window))) {
        gtk_widget_show(GTK_WIDGET(w.window));
      } else {
        GtkWindow* g = w.window;
        with_server_time(g, [g](std::uint32_t t) { gtk_window_present_with_time(g, t); });
      }
    } else {
      gtk_window_present(w.window);
    }
#else
    gtk_window_present(w.window);
#endif
    // Presenting concerns the window; this selects the view inside it, so that keys reach the page
    // once the window is active.
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}
// gtk_widget_destroy does not raise "delete-event", so the close request is delivered by hand
// here. A handler may already have destroyed the window, hence the test of w.window after it.
bool Window::close() const {
  Application* app = app_;
  return request([app](detail::WindowCore& w) {
    WindowEvent ev{WindowEventKind::close_requested};
    app->core().deliver(w, ev);
    if (!ev.prevent_close && w.window) gtk_widget_destroy(GTK_WIDGET(w.window));
  });
}
// Asks nobody: no close_requested event is sent, and the "destroy" signal leads straight to
// forget.
bool Window::destroy() const {
  return request([](detail::WindowCore& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); });
}
bool Window::set_size(LogicalSize size) const {
  // Written as a negated comparison so that NaN is refused too, since NaN > 0 is false. The caller
  // learns of a bad size at once, before anything is queued.
  if (!(size.width > 0) || !(size.height > 0) || !std::isfinite(size.width) || !std::isfinite(size.height))
    return false;
  return request([size](detail::WindowCore& w) { apply_size(w, size); });
}
bool Window::set_position(LogicalPosition pos) const {
  if (!std::isfinite(pos.x) || !std::isfinite(pos.y)) return false;
  return request([pos](detail::WindowCore& w) { gtk_window_move(w.window, to_px(pos.x), to_px(pos.y)); });
}
bool Window::set_always_on_top(bool on) const {
  return request([on](detail::WindowCore& w) {
    // Remembered for restate_before_map, which asks for it again if the window is hidden and shown
    // later.
    w.options.always_on_top = on;
    gtk_window_set_keep_above(w.window, on);
  });
}
bool Window::set_visible_on_all_workspaces(bool on) const {
  return request([on](detail::WindowCore& w) {
    w.options.visible_on_all_workspaces = on;
    if (on) gtk_window_stick(w.window);
    else gtk_window_unstick(w.window);
  });
}
bool Window::set_theme(std::optional<Theme> theme) const {
  Application* app = app_;
  return request([app, theme](detail::WindowCore&) {
    // GTK 3 themes the whole process, not one window: the last request wins.
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return;
    auto& c = app->core();
    // The system's value is saved once, before the first override replaces it. If it was dark, a
    // request for light sets false, and a later request without a theme sets it back to true.
    if (!c.system_prefer_dark) {
      gboolean v = FALSE;
      g_object_get(s, "gtk-application-prefer-dark-theme", &v, nullptr);
      c.system_prefer_dark = v;
    }
    gboolean dark = theme ? (*theme == Theme::dark) : *c.system_prefer_dark;
    g_object_set(s, "gtk-application-prefer-dark-theme", dark, nullptr);
  });
}
bool Window::eval(std::string script) const {
  return request([s = std::move(script)](detail::WindowCore& w) {
    // The length is passed along, so the script does not end at an embedded zero byte. No callback
    // is given: a true result says nothing about how the script fared.
    webkit_web_view_evaluate_javascript(w.view, s.data(), static_cast<gssize>(s.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}
bool Window::start_dragging() const {
  return request([](detail::WindowCore& w) {
    auto& press = w.press;
    // A press already let go starts nothing: the window manager would take
    // the move's grab with no button left to end it.
    if (!press.down || press.button < 1 || press.button > 5) return;
    // Uses up the press, so one press starts at most one drag even if the page asks twice.
    press.down = false;
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (!pointer || !g) return;
    // The release may be on its way still: the server says whether the
    // button is down now.
    GdkModifierType mask{};
    gdk_window_get_device_position(g, pointer, nullptr, nullptr, &mask);
    // The button masks are consecutive bits, so button 3 shifts GDK_BUTTON1_MASK by two and gives
    // GDK_BUTTON3_MASK. This holds for buttons 1 to 5, the range checked above.
    if (!(mask & (GDK_BUTTON1_MASK << (press.button - 1)))) return;
    // The place and time are those of the original press, not of this call, so the window stays
    // under the pointer where it was grabbed.
    gtk_window_begin_move_drag(w.window, static_cast<gint>(press.button), static_cast<gint>(std::lround(press.x_root)),
                               static_cast<gint>(std::lround(press.y_root)), press.time);
  });
}

orbilune_base::Expected<double, std::string> Window::page_zoom() const {
  return ask<double>([](detail::WindowCore& w) -> orbilune_base::Expected<double, std::string> {
    return detail::page_zoom(w.view);
  });
}

orbilune_base::Expected<bool, std::string> Window::is_visible() const {
  return ask<bool>([](detail::WindowCore& w) -> orbilune_base::Expected<bool, std::string> {
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.window)));
  });
}
orbilune_base::Expected<bool, std::string> Window::is_focused() const {
  return ask<bool>([](detail::WindowCore& w) -> orbilune_base::Expected<bool, std::string> {
    return static_cast<bool>(gtk_window_is_active(w.window));
  });
}
orbilune_base::Expected<double, std::string> Window::scale_factor() const {
  return ask<double>([](detail::WindowCore& w) -> orbilune_base::Expected<double, std::string> {
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
  });
}
orbilune_base::Expected<PhysicalSize, std::string> Window::inner_size() const {
  return ask<PhysicalSize>([](detail::WindowCore& w) -> orbilune_base::Expected<PhysicalSize, std::string> {
    return client_size(w.window);
  });
}
orbilune_base::Expected<PhysicalSize, std::string> Window::outer_size() const {
  return ask<PhysicalSize>([](detail::WindowCore& w) -> orbilune_base::Expected<PhysicalSize, std::string> {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
    // Before the window is realized there is no frame to measure, so the content size stands in
    // for it.
    if (!g) return client_size(w.window);
    GdkRectangle r;
    gdk_window_get_frame_extents(g, &r);
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    return PhysicalSize{static_cast<uint32_t>(r.width * s), static_cast<uint32_t>(r.height * s)};
  });
}
orbilune_base::Expected<PhysicalPosition, std::string> Window::outer_position() const {
  return ask<PhysicalPosition>([](detail::WindowCore& w) -> orbilune_base::Expected<PhysicalPosition, std::string> {
    return frame_position(w.window);
  });
}
orbilune_base::Expected<std::optional<Monitor>, std::string> Window::current_monitor() const {
  return ask<std::optional<Monitor>>(
      [](detail::WindowCore& w) -> orbilune_base::Expected<std::optional<Monitor>, std::string> {
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
        GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.window));
        // An empty monitor is a valid answer for a window not yet realized; the error is kept for
        // a window that is gone.
        if (!g || !d) return std::optional<Monitor>{};
        return detail::describe_monitor(gdk_display_get_monitor_at_window(d, g));
      });
}

// Read directly from the core, without the trip to the main thread that ask makes; null once
// forget has run.
GtkWindow* Window::gtk_window() const { return core_->window; }
WebKitWebView* Window::web_view() const { return core_->view; }

namespace {

#ifdef GDK_WINDOWING_X11
constexpr const char* kTimeAtom = "_ORBILUNE_TIME";

// One pending question to the X server. It holds a reference to both windows until on_time
// answers, so neither pointer can dangle; hides is the count at the start, for comparison then.
struct TimeWait {
  GtkWindow* window;
  GdkWindow* gdk;
  Atom atom;
  std::uintptr_t hides;
  std::function<void(std::uint32_t)> then;
};

constexpr const char* kHidesKey = "orbilune-hides";
constexpr const char* kHidesCountedKey = "orbilune-hides-counted";

// How often the window was hidden; counted from the first wait for a time.
std::uintptr_t hides_of(GtkWindow* w) {
  // The marker has a key of its own because a count of zero is stored as a null pointer, which
  // looks the same as no data. It keeps the "hide" handler from being connected twice, which would
  // count each hiding double.
  if (!g_object_get_data(G_OBJECT(w), kHidesCountedKey)) {
    g_object_set_data(G_OBJECT(w), kHidesCountedKey, GINT_TO_POINTER(1));
    g_signal_connect(w, "hide", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                       auto n = reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(widget), kHidesKey));
                       g_object_set_data(G_OBJECT(widget), kHidesKey, reinterpret_cast<gpointer>(n + 1));
                     }),
                     nullptr);
  }
  return reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(w), kHidesKey));
}

GdkFilterReturn on_time(GdkXEvent* xev, GdkEvent*, gpointer p) {
  auto* wait = static_cast<TimeWait*>(p);
  auto* e = static_cast<XEvent*>(xev);
  // Other events go on to GDK and the filter stays in place, waiting for the property change.
  if (e->type != PropertyNotify || e->xproperty.atom != wait->atom) return GDK_FILTER_CONTINUE;
  const auto t = static_cast<std::uint32_t>(e->xproperty.time);
  gdk_window_remove_filter(wait->gdk, on_time, wait);
  // Gives GDK a user time other than 0, so the next set_focus can present the window directly.
  gdk_x11_window_set_user_time(wait->gdk, t);
  auto then = std::move(wait->then);
  // A window hidden since the question was asked must not be brought back by a late answer. The
  // count also catches one hidden and shown again: 2 at the start and 3 now means the callback is
  // dropped.
  const bool hidden_since =
      !gtk_widget_get_realized(GTK_WIDGET(wait->window)) || hides_of(wait->window) != wait->hides;
  GtkWindow* window = wait->window;
  g_object_unref(wait->gdk);
  delete wait;
  if (!hidden_since) then(t);
  // Released last, because the callback uses the window and this may be the final reference.
  g_object_unref(window);
  return GDK_FILTER_REMOVE;
}
#endif

}  // namespace

// The X server stamps each property change with its own time, so changing a property and waiting
// for the notice yields a valid timestamp. The callback then runs later, from on_time. Without
// X11, or before the window is realized, it runs at once with 0, which GDK takes as the current
// time.
void with_server_time(GtkWindow* w, std::function<void(std::uint32_t)> then) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  if (GDK_IS_X11_DISPLAY(d) && g != nullptr) {
    auto* wait = new TimeWait{GTK_WINDOW(g_object_ref(w)), GDK_WINDOW(g_object_ref(g)),
                              gdk_x11_get_xatom_by_name_for_display(d, kTimeAtom), hides_of(w), std::move(then)};
    // Adds to the events already selected; setting the new mask alone would switch the others off.
    // The filter is installed before the request goes out, so that the answer finds it waiting.
    gdk_window_set_events(g, GdkEventMask(gdk_window_get_events(g) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(g, on_time, wait);
    Display* x = GDK_DISPLAY_XDISPLAY(d);
    // Appending zero bytes leaves the property's content as it was, yet the server still sends the
    // notice. The flush matters because the request could otherwise sit in Xlib's buffer.
    XChangeProperty(x, GDK_WINDOW_XID(g), wait->atom, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(x);
    return;
  }
#endif
  then(0);
}

}  // namespace orbilune::platform
