/*
 * Runs the GTK application behind the web-view windows: start-up with its single-instance
 * hand-over, the pages' requests on the app scheme, events sent into pages, and monitor queries.
 * Application is the outer face and AppCore holds what it works on, among them the window list,
 * the dispatcher and the command pool. Exits, events, window building and monitor queries reach
 * the main thread through the dispatcher, as a post that does not wait or a query that does. The
 * window list is read under AppCore's mutex and handed out as shared pointers, so a window found
 * outlives the lock. A page's channel is made by whichever route asks first, a scheme request or
 * the web process's message, and its reading end is given out once.
 */
#include "core.hpp"

#include <orbilune_base/log.hpp>
#include <orbilune_base/thread.hpp>

#include <gio/gunixfdlist.h>
#include <gio/gunixinputstream.h>

#include <condition_variable>
#include <csignal>
#include <cmath>
#include <cstring>
#include <pthread.h>
#include <thread>

namespace orbilune::platform {

using orbilune_base::unexpected;
using json = nlohmann::json;

namespace {

orbilune_log::Logger& plog() { return orbilune_log::get("orbilune::platform"); }

// substr clamps to the length of `s`, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Null counts as not ours; a web view has a null URI until something is loaded in it.
bool is_app_uri(const char* uri) { return uri && starts_with(uri, kAppOrigin); }

// Matched as prefixes, so a domain such as GStreamer-Audio goes to the webkit logger as well.
std::string_view webkit_domains[] = {"WebKit", "JSC", "JavaScriptCore", "GStreamer", "Gst"};

// GLib's, GTK's and WebKit's messages join our log.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string_view domain;
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    const GLogField& f = fields[i];
    const char* v = static_cast<const char*>(f.value);
    if (!v) continue;
    if (std::strcmp(f.key, "GLIB_DOMAIN") == 0) {
      // A negative length marks a NUL-terminated value; otherwise exactly that many bytes count
      // and no terminator may be assumed.
      domain = f.length < 0 ? std::string_view(v) : std::string_view(v, static_cast<size_t>(f.length));
    } else if (std::strcmp(f.key, "MESSAGE") == 0) {
      message = f.length < 0 ? std::string(v) : std::string(v, static_cast<size_t>(f.length));
    }
  }
  bool webkit = false;
  for (auto d : webkit_domains) webkit = webkit || starts_with(domain, d);
  using L = orbilune_log::Level;
  L lvl = L::debug;
  // `level` is a bit mask that can carry extra flags, so bits are tested from the most severe
  // down; with none of these set the message stays at debug.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) lvl = L::error;
  else if (level & G_LOG_LEVEL_WARNING) lvl = L::warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) lvl = L::info;
  auto& log = orbilune_log::get(webkit ? "webkit" : "gtk");
  // Tested before formatting, so a disabled level costs no joined string.
  if (!log.enabled(lvl)) return G_LOG_WRITER_HANDLED;
  if (domain.empty()) log.log(lvl, message);
  else log.log(lvl, fmt::format("{}: {}", domain, message));
  return G_LOG_WRITER_HANDLED;
}

// One line of JSON. With the default handler dump throws on invalid UTF-8; here such bytes become
// the replacement character.
std::string ok_text(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

constexpr std::string_view kChannelPath = "/__orbilune/channel/";
constexpr std::size_t kMaxChannelsPerView = 16;
// The web process's request for a channel's pipe (see webext/).
constexpr std::string_view kChannelMessage = "orbilune.channel";

void finish_text(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                 const std::vector<uint8_t>& body) {
  // Copies the body, because WebKit may still read the stream after the caller's vector is gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

void finish_error_text(WebKitURISchemeRequest* request, int status, std::string_view text) {
  finish_text(request, status, "text/plain;charset=utf-8", std::vector<uint8_t>(text.begin(), text.end()));
}

constexpr std::chrono::seconds kHandOverLimit{5};

// A helper thread cancels the registration when this thread does not report back within the limit.
// Any failure, the time-out included, ends in the non-unique flag, and g_application_run then
// registers this copy on its own.
void register_bounded(GApplication* g) {
  // A running copy that is hung would hold the hand-over for GLib's D-Bus
  // time-out (25 s) and then fail it; past our own bound this copy runs on
  // its own instead. Registering as the first copy runs set-up inside
  // g_application_register; the cancellable is no longer used by then.
  GCancellable* cancel = g_cancellable_new();
  struct Timer {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } timer;
  orbilune_base::Thread watch("orbilune-launch", [&timer, cancel] {
    std::unique_lock lk(timer.mu);
    // The predicate covers a registration that ends before this wait begins, and wake-ups without
    // cause. False means the limit passed with `done` still unset.
    if (!timer.cv.wait_for(lk, kHandOverLimit, [&] { return timer.done; })) g_cancellable_cancel(cancel);
  });
  GError* err = nullptr;
  const bool ok = g_application_register(g, cancel, &err);
  {
    std::lock_guard lk(timer.mu);
    timer.done = true;
  }
  timer.cv.notify_all();
  // Must precede the unref and the return: the helper thread uses `cancel` and the `timer` on this
  // stack.
  watch.join();
  const bool timed_out = g_cancellable_is_cancelled(cancel);
  g_object_unref(cancel);
  // Success is tested before the time-out: set-up running longer than the limit gets the token
  // cancelled too, yet the registration stands.
  if (ok) return;
  plog().warn(fmt::format("cannot hand over to the running copy, running without single instance: {}",
                          timed_out ? fmt::format("no answer within {} s", kHandOverLimit.count())
                                    : std::string(err ? err->message : "?")));
  g_clear_error(&err);
  // GApplication's flags can be changed only while it is unregistered, which a failed registration
  // leaves it.
  g_application_set_flags(g, GApplicationFlags(g_application_get_flags(g) | G_APPLICATION_NON_UNIQUE));
}

// Before any window exists, so that every one carries it.
void set_default_icon(const AppConfig::Icon& icon) {
  // Four bytes a pixel without row padding: a 64 by 64 icon has a stride of 256 and must bring
  // exactly 16384 bytes, since the pixbuf reads its rows straight from them. Any other size leaves
  // the default icon unset.
  const std::size_t stride = std::size_t(icon.width) * 4;
  if (icon.width == 0 || icon.height == 0 || icon.width > 1024 || icon.height > 1024 ||
      icon.rgba.size() != stride * icon.height)
    return;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height),
                                            int(stride));
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pb);
  g_object_unref(pb);
}

}  // namespace

namespace detail {

std::shared_ptr<WindowCore> AppCore::find(std::string_view label) {
  std::lock_guard lk(mu);
  for (auto& w : windows)
    if (w->label == label) return w;
  return nullptr;
}

// Null is turned away first, or it would match a window that holds no view.
std::shared_ptr<WindowCore> AppCore::find_view(WebKitWebView* view) {
  if (!view) return nullptr;
  std::lock_guard lk(mu);
  for (auto& w : windows)
    if (w->view == view) return w;
  return nullptr;
}

// A copy, so callers loop without holding the lock, and windows added or removed meanwhile do not
// disturb the loop.
std::vector<std::shared_ptr<WindowCore>> AppCore::all() {
  std::lock_guard lk(mu);
  return windows;
}

// Asks first, then exits: a handler that sets prevent_exit leaves everything as it was, and a
// later call asks again. Without a code the exit code is 0.
void AppCore::begin_exit(std::optional<int> code) {
  if (exiting) return;
  RunEvent ask{RunEvent::Kind::exit_requested, code};
  if (config.on_run_event) config.on_run_event(app, ask);
  if (ask.prevent_exit) return;
  // Set before the exit event and the destroying of windows, so that a nested call from either
  // returns at the first line.
  exiting = true;
  exit_code = code.value_or(0);
  RunEvent ev{RunEvent::Kind::exit, exit_code};
  if (config.on_run_event) config.on_run_event(app, ev);
  for (auto& w : all())
    if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
  if (gtk) {
    // Gives back the hold taken in the startup handler, then ends the main loop so that run() can
    // return exit_code.
    g_application_release(G_APPLICATION(gtk));
    g_application_quit(G_APPLICATION(gtk));
  }
}

// Finds or makes the channel under the id the page chose. `channels` has no lock of its own; both
// callers answer WebKit on the main thread. A known id returns its channel even when the pipe was
// already handed out, and take_read_fd then gives -1.
std::shared_ptr<PipeChannel> AppCore::channel_for(WindowCore& w, uint64_t id) {
  auto it = w.channels.find(id);
  if (it != w.channels.end()) return it->second;
  // The limit applies to new ids only, and channels whose pipe was handed out still count.
  if (w.channels.size() >= kMaxChannelsPerView) return nullptr;
  auto ch = PipeChannel::create(dispatcher);
  // A failed pipe is not stored, so the same id can be tried again.
  if (ch) w.channels.emplace(id, ch);
  return ch;
}

void AppCore::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_uri(uri)) {
    finish_error_text(request, 404, "not found");
    return;
  }
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (starts_with(path, kChannelPath)) {
    // The framework's own request: only the web view that made the channel.
    auto w = find_view(webkit_uri_scheme_request_get_web_view(request));
    uint64_t id = 0;
    auto digits = path.substr(kChannelPath.size());
    // For "/__orbilune/channel/42" the digits are "42". Checking for digits alone keeps out the
    // signs and spaces stoull would accept, and 15 of them, at most 999999999999999, fit uint64_t,
    // so stoull cannot throw.
    bool ok = w && !digits.empty() && digits.size() <= 15 &&
              digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (ok) id = std::stoull(std::string(digits));
    auto ch = ok ? channel_for(*w, id) : nullptr;
    int fd = ch ? ch->take_read_fd() : -1;
    // One answer for every failure: an unknown view, a malformed id, too many channels, no pipe,
    // or a reading end already taken.
    if (fd < 0) {
      finish_error_text(request, 409, "no such channel");
      return;
    }
    // TRUE hands the descriptor to the stream, which closes it.
    GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
    // Length -1 means unknown: the response stays open and ends when the pipe's writing end is
    // closed.
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, -1);
    webkit_uri_scheme_response_set_content_type(resp, "application/octet-stream");
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    return;
  }
  if (!config.assets) {
    finish_error_text(request, 404, "not found");
    return;
  }
  AssetResponse r = config.assets(path);
  finish_text(request, r.status, r.content_type.empty() ? "application/octet-stream" : r.content_type, r.body);
}

// False for a message of another name, which gets no reply here; true once a reply is sent, with
// or without a pipe.
bool AppCore::on_user_message(WindowCore& w, WebKitUserMessage* message) {
  if (std::string_view(webkit_user_message_get_name(message)) != kChannelMessage) return false;
  // A channel's pipe goes only to a page of the app in its own view; any
  // other asker hears a reply without one.
  GVariant* params = webkit_user_message_get_parameters(message);
  std::shared_ptr<PipeChannel> ch;
  if (w.alive && w.view && is_app_uri(webkit_web_view_get_uri(w.view)) && params &&
      g_variant_is_of_type(params, G_VARIANT_TYPE("(t)"))) {
    guint64 id = 0;
    // The type was checked above because g_variant_get requires the format to match the value; "t"
    // is an unsigned 64-bit integer.
    g_variant_get(params, "(t)", &id);
    if (id >= 1) ch = channel_for(w, id);
  }
  int fd = ch ? ch->take_read_fd() : -1;
  // The list takes over the descriptor without duplicating it and closes it when freed, so nothing
  // here closes `fd`.
  GUnixFDList* fds = fd >= 0 ? g_unix_fd_list_new_from_array(&fd, 1) : nullptr;
  WebKitUserMessage* reply = webkit_user_message_new_with_fd_list(std::string(kChannelMessage).c_str(), nullptr, fds);
  // Sending consumes the floating reply, so only the descriptor list needs an unref.
  webkit_user_message_send_reply(message, reply);
  if (fds) g_object_unref(fds);
  return true;
}

// Runs once, at startup, since the extension directory has to be set before anything is loaded.
// The scheme handler keeps a bare `this` with no destroy notice, so this object must outlive the
// requests it serves.
void AppCore::ensure_web_context() {
  if (web_context) return;
  web_context = webkit_web_context_get_default();
  // The web process's half of the page channel; without it pages read their
  // channels through the scheme instead.
  webkit_web_context_set_web_extensions_directory(web_context, ORBILUNE_WEB_EXTENSIONS_DIR);
  webkit_web_context_register_uri_scheme(
      web_context, std::string(kAppScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<AppCore*>(self)->serve(request); }, this,
      nullptr);
  // WebCodecs and local storage need a secure context.
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kAppScheme).c_str());
}

}  // namespace detail

// Changes the whole process, not only this object: GLib accepts a log writer once per program, so
// a process can have one Application at most.
Application::Application(AppConfig config) : core_(std::make_unique<detail::AppCore>(*this, std::move(config))) {
  g_log_set_writer_func(log_writer, nullptr, nullptr);
  // A page that went away must not end the process through a channel's pipe.
  std::signal(SIGPIPE, SIG_IGN);
  auto& c = *core_;
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!c.config.single_instance) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  // GTK rejects an invalid id and returns null, so such an id is replaced by none; the application
  // then exists but cannot be unique.
  const char* id = g_application_id_is_valid(c.config.app_id.c_str()) ? c.config.app_id.c_str() : nullptr;
  c.gtk = gtk_application_new(id, flags);
}

// Waits for running commands to end. On the main thread, with the dispatcher still open, a command
// blocked in a query would never finish; the destructor therefore shuts the dispatcher down first.
void Application::stop_commands() { core_->commands.shut_down(); }

Application::~Application() {
  core_->dispatcher.shut_down();  // releases a command waiting for the main thread
  core_->commands.shut_down();
  if (core_->gtk) g_object_unref(core_->gtk);
}

const std::string& Application::name() const { return core_->config.name; }
const std::string& Application::version() const { return core_->config.version; }
Dispatcher& Application::dispatcher() { return core_->dispatcher; }
StateRegistry& Application::state() { return core_->state; }
GtkApplication* Application::gtk_app() const { return core_->gtk; }

int Application::run(int argc, char** argv) {
  auto& c = *core_;
  GApplication* g = G_APPLICATION(c.gtk);
  if (c.config.single_instance) {
    GError* err = nullptr;
    // Only tests that there is a session bus; the reference is dropped again at once.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      plog().warn(fmt::format("no session bus, running without single instance: {}", err ? err->message : "?"));
      g_clear_error(&err);
      g_application_set_flags(g, GApplicationFlags(g_application_get_flags(g) | G_APPLICATION_NON_UNIQUE));
    } else {
      g_object_unref(bus);
    }
  }
  // Connected before register_bounded, because registering as the first copy emits startup from
  // inside that call.
  g_signal_connect(g, "startup", G_CALLBACK(+[](GApplication* ga, gpointer self) {
                     auto& c = *static_cast<detail::AppCore*>(self);
                     // Keeps the main loop running while no window is open, until begin_exit
                     // releases it.
                     g_application_hold(ga);
                     c.ensure_web_context();
                     detail::warm_media_framework();
                     set_default_icon(c.config.default_icon);
                     // Set before set-up, so run() returns exit_code even when set-up fails. A
                     // copy that hands over gets no startup, so run() returns the status from
                     // g_application_run instead.
                     c.setup_ran = true;
                     if (!c.config.setup) return;
                     auto r = c.config.setup(c.app);
                     if (!r) {
                       plog().error(fmt::format("Failed to setup app: {}", r.error()));
                       // Skips begin_exit: no handler is asked, and a later exit request does
                       // nothing.
                       c.exiting = true;
                       c.exit_code = 1;
                       g_application_quit(ga);
                     }
                   }),
                   &c);
  g_signal_connect(g, "command-line", G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer self) -> int {
                     auto& c = *static_cast<detail::AppCore*>(self);
                     // The first copy's own launch arrives here too and needs nothing more. A
                     // later launch arrives as remote: this code still runs in the first copy,
                     // with the other's arguments and working directory.
                     if (!g_application_command_line_get_is_remote(cl)) return 0;
                     std::vector<std::string> args;
                     int n = 0;
                     gchar** argv = g_application_command_line_get_arguments(cl, &n);
                     for (int i = 0; i < n; ++i) args.emplace_back(argv[i]);
                     g_strfreev(argv);
                     const char* cwd = g_application_command_line_get_cwd(cl);
                     if (c.config.on_second_instance && !c.exiting) {
                       c.config.on_second_instance(c.app, std::move(args), cwd ? cwd : "");
                       // Else the other copy ends without a word, and the user cannot tell why.
                       if (!c.config.second_instance_line.empty())
                         g_application_command_line_print(cl, "%s\n", c.config.second_instance_line.c_str());
                     }
                     // For a remote launch this becomes the exit status of the other copy.
                     return 0;
                   }),
                   &c);
  if (c.config.single_instance && !(g_application_get_flags(g) & G_APPLICATION_NON_UNIQUE)) register_bounded(g);
  int status = g_application_run(g, argc, argv);
  // The loop no longer runs closures, so threads waiting in a query are released with an error.
  c.dispatcher.shut_down();
  return c.setup_ran ? c.exit_code : status;
}

// Returns before anything has happened, on the main thread too. The request can still be refused
// through prevent_exit, and is dropped once the loop has ended.
void Application::exit(int code) {
  auto* c = core_.get();
  c->dispatcher.post([c, code] { c->begin_exit(code); });
}

orbilune_base::Expected<Window, std::string> Application::build_window(WindowOptions options) {
  auto* c = core_.get();
  // Blocks until the main thread has built the window. `mutable` lets the closure move the options
  // on instead of copying them.
  auto r = c->dispatcher.query([c, o = std::move(options)]() mutable { return c->build(std::move(o)); });
  if (!r) return unexpected(std::move(r).error());
  return std::move(*r);
}

std::optional<Window> Application::get_window(std::string_view label) {
  auto w = core_->find(label);
  if (!w) return std::nullopt;
  return Window(*this, std::move(w));
}

std::vector<Window> Application::windows() {
  std::vector<Window> out;
  for (auto& w : core_->all()) out.emplace_back(*this, w);
  return out;
}

namespace {
// The payload is parsed and written out again, so only a JSON value gets into the script; other
// text gives none. Event tick with payload {"n":1} becomes a call of __emit("tick",{"n":1}),
// skipped where the page has no __ORBILUNE__ object.
std::optional<std::string> event_script(std::string_view event, std::string_view payload) {
  json p = json::parse(payload, nullptr, false);
  if (p.is_discarded()) return std::nullopt;
  return "window.__ORBILUNE__&&window.__ORBILUNE__.__emit(" + ok_text(json(std::string(event))) + "," +
         ok_text(p) + ");";
}

// No callback is passed, so the script's result and its errors are both dropped.
void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}
}  // namespace

// False for a payload that is not JSON or a loop that has ended; true means posted, not delivered.
// Windows are listed when the closure runs, so one opened in between gets the event too.
bool Application::emit_all(std::string_view event, std::string_view json_payload) {
  auto script = event_script(event, json_payload);
  if (!script) return false;
  auto* c = core_.get();
  return c->dispatcher.post([c, s = std::move(*script)] {
    for (auto& w : c->all())
      if (w->view) run_script(w->view, s);
  });
}

bool Application::emit_to(std::string_view label, std::string_view event, std::string_view json_payload) {
  auto script = event_script(event, json_payload);
  if (!script || !core_->find(label)) return false;
  auto* c = core_.get();
  // Looked up again by label, since the window may be destroyed before the closure runs. The label
  // is copied because the caller's view may not last that long.
  return c->dispatcher.post([c, l = std::string(label), s = std::move(*script)] {
    auto w = c->find(l);
    if (w && w->view) run_script(w->view, s);
  });
}

namespace detail {
std::optional<Monitor> describe_monitor(GdkMonitor* m, bool with_work_area) {
  if (!m) return std::nullopt;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int s = gdk_monitor_get_scale_factor(m);
  Monitor out;
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  // GDK reports geometry in application pixels; the scale makes them physical. At scale 2, a
  // monitor at x 1920 and 1920 by 1080 in size becomes x 3840 and 3840 by 2160.
  out.position = {g.x * s, g.y * s};
  out.size = {static_cast<uint32_t>(g.width * s), static_cast<uint32_t>(g.height * s)};
  out.scale_factor = s;
  if (!with_work_area) return out;
  GdkRectangle a;
  gdk_monitor_get_workarea(m, &a);
  out.work_position = {a.x * s, a.y * s};
  out.work_size = {static_cast<uint32_t>(a.width * s), static_cast<uint32_t>(a.height * s)};
  return out;
}
}  // namespace detail

orbilune_base::Expected<std::optional<Monitor>, std::string> Application::primary_monitor() {
  return dispatcher().query([]() -> std::optional<Monitor> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // Not every display names a primary monitor; the first one stands in, and with no monitors the
    // answer is empty.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return detail::describe_monitor(m);
  });
}

// Takes physical pixels, the unit describe_monitor returns. Where monitors overlap the first match
// wins; a point outside them all gives an empty answer, not an error.
orbilune_base::Expected<std::optional<Monitor>, std::string> Application::monitor_from_point(double x, double y) {
  return dispatcher().query([x, y]() -> std::optional<Monitor> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      auto m = detail::describe_monitor(gdk_display_get_monitor(d, i), true);
      if (!m) continue;
      // Right and lower edges are outside: with 1920-wide monitors at 0 and 1920, x = 1920 is on
      // the second only. The width becomes a double first because int32_t plus uint32_t is
      // unsigned: -2560 + 1920 would wrap instead of giving -640.
      if (x >= m->position.x && y >= m->position.y && x < m->position.x + double(m->size.width) &&
          y < m->position.y + double(m->size.height))
        return m;
    }
    return std::nullopt;
  });
}

}  // namespace orbilune::platform
