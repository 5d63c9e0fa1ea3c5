/*
 * Puts the tray icon on the session bus and turns what the bus reports into hook calls. The start
 * step takes the connection, serves the item's object, then claims its bus name and watches for a
 * watcher. Registration does not follow by itself: the owner hears of the name and the watcher
 * through events, then asks for it, and for the host, with calls whose answers come back as
 * further events. The image is converted once per change and kept as a ready D-Bus value, which
 * property reads hand out. A change signal carries no image or tooltip, so a host has to read the
 * property again. A generation counter, raised when the watcher changes or the name is lost,
 * discards late answers.
 */
#include <orbilune/tray/sni_item.hpp>

#include "pixbuf.hpp"

#include <orbilune_base/log.hpp>

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace orbilune::tray {

namespace {

orbilune_log::Logger& log() { return orbilune_log::get("orbilune::tray"); }

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
// Both the watcher's bus name and the interface called on it, so it serves for watching, for calls
// and for the signal subscription.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Panels ask for 16 to 48 px (22 and 24 most often); 44 is the drawn size.
constexpr std::array<int, 6> kSizes = {16, 22, 24, 32, 44, 48};

// No Menu property: the item is not a menu, and a host that finds one shows
// it in place of calling ContextMenu.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// ARGB32 in network byte order, straight alpha, as the protocol carries it.
GVariant* pixmap_of(GdkPixbuf* p) {
  // The result is a floating reference, which the builder in pixmaps_of takes over. Rows are found
  // through the stride, since a pixbuf may pad them beyond width times channels.
  const int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
  const int stride = gdk_pixbuf_get_rowstride(p), channels = gdk_pixbuf_get_n_channels(p);
  const guchar* src = gdk_pixbuf_read_pixels(p);
  std::vector<guchar> argb(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* s = src + y * stride + x * channels;
      guchar* o = &argb[(static_cast<size_t>(y) * w + x) * 4];
      // Alpha moves to the front: an RGBA pixel 10, 20, 30, 128 becomes 128, 10, 20, 30. Writing
      // the bytes one by one gives the same order on a machine of either endianness. A pixbuf
      // without alpha counts as opaque.
      o[0] = channels == 4 ? s[3] : 255;
      o[1] = s[0];
      o[2] = s[1];
      o[3] = s[2];
    }
  }
  // The byte array is copied into the variant, so the local buffer may go at the return.
  return g_variant_new("(ii@ay)", w, h, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
}

// The image at every size, as one a(iiay) value (a full reference).
GVariant* pixmaps_of(const Bitmap& image) {
  // When the bitmap cannot become a pixbuf, or a size fails to scale, those entries are left out;
  // the result is then a shorter or empty array, still of the right type and not null.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (GdkPixbuf* full = detail::to_pixbuf(image)) {
    for (int size : kSizes) {
      // The drawn size is passed on unscaled and so stays sharp. Taking a reference there gives
      // both branches one to release below.
      GdkPixbuf* p = size == image.width ? GDK_PIXBUF(g_object_ref(full))
                                         : gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER);
      if (!p) continue;
      g_variant_builder_add_value(&b, pixmap_of(p));
      g_object_unref(p);
    }
    g_object_unref(full);
  }
  // Sinking the floating value makes it the caller's own, so that it outlives the property reads
  // it is handed to.
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

}  // namespace

// State behind the item, on the heap so that its address holds while the owning pointer moves: the
// bus callbacks carry that address as their data.
struct SniItem::Impl {
  Hooks hooks;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;  // the item's interface, as introspected
  std::string name;               // our well-known name
  // Zero means not taken up. The destructor goes by that, so an item whose start stopped halfway
  // is released correctly too.
  guint object_id = 0, own_id = 0, watch_id = 0, host_sub = 0;
  GCancellable* cancel = nullptr;
  // The watcher now on the bus (its unique name), empty while there is none;
  // `generation` tells answers from an earlier watcher apart.
  std::string watcher;
  unsigned generation = 0;
  // Set and cleared by the name callbacks; register_item does nothing while it is false, because
  // the watcher is given this name to find the item by.
  bool have_name = false;

  // One full reference to the image at its several sizes, replaced as a whole by SniItem::set.
  GVariant* pixmaps = nullptr;
  bool attention = false;
  std::string tooltip;
  bool tooltip_shown = true;

  // Cancelling comes first, so that calls still under way end as cancelled and leave this object
  // alone. The subscriptions and the object go next, while the connection they need is still held;
  // the connection's own reference goes last.
  ~Impl() {
    if (cancel) g_cancellable_cancel(cancel);
    if (host_sub) g_dbus_connection_signal_unsubscribe(bus, host_sub);
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (own_id) g_bus_unown_name(own_id);
    if (object_id) g_dbus_connection_unregister_object(bus, object_id);
    if (node) g_dbus_node_info_unref(node);
    if (pixmaps) g_variant_unref(pixmaps);
    if (cancel) g_object_unref(cancel);
    if (bus) g_object_unref(bus);
  }

  void tell(SniEvent e, bool value) {
    if (hooks.on_event) hooks.on_event(e, value);
  }

  // Sent without a destination, so it reaches whichever hosts listen. State must be changed before
  // this is called, since a host may read the property as soon as it hears the signal.
  void emit(const char* signal, GVariant* args = nullptr) {
    if (!object_id) return;
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemIface, signal, args, nullptr);
  }

  // Async replies carry which watcher they were for; the item may be gone.
  struct Pending {
    Impl* impl;
    unsigned generation;
  };
  // Needs both the name and a watcher; with either lacking it returns silently and no registered
  // event follows, so it has to be called again once both are there. The call goes to the
  // watcher's unique name, so a successor cannot receive a request meant for the one before.
  void register_item() {
    if (!have_name || watcher.empty()) return;
    g_dbus_connection_call(
        bus, watcher.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancel,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* err = nullptr;
          GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          // Cancelled: the item is being destroyed, touch nothing of it.
          const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          // The order of the tests matters: after a cancel the item may be freed, so its
          // generation must not be read. If a call went out at generation 3 and a new watcher made
          // it 4, the old answer is dropped without an event.
          if (!cancelled && p->generation == p->impl->generation) p->impl->on_registered(err);
          if (out) g_variant_unref(out);
          if (err) g_error_free(err);
          delete p;
        },
        new Pending{this, generation});
  }

  void on_registered(GError* err) {
    if (err) {
      log().warn(fmt::format("tray: {} refused the StatusNotifierItem ({}): XEmbed status icon", kWatcherName,
                             err->message));
    } else {
      log().info(fmt::format("tray: StatusNotifierItem {} registered with {} ({})", name, kWatcherName, watcher));
    }
    tell(SniEvent::registered, err == nullptr);
  }

  // Unlike register_item this does not need our bus name, only a watcher. The answer goes through
  // the same generation test.
  void ask_host() {
    if (watcher.empty()) return;
    g_dbus_connection_call(
        bus, watcher.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancel,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* err = nullptr;
          GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED) && p->generation == p->impl->generation) {
            // A watcher that cannot tell is taken at its word that it shows items.
            bool host = true;
            // An error, or a value that is not a boolean, leaves the default of true standing; a
            // plain false from the watcher is what reports that there is no host.
            if (err) log().debug(fmt::format("tray: IsStatusNotifierHostRegistered: {}", err->message));
            if (out) {
              GVariant* v = nullptr;
              g_variant_get(out, "(v)", &v);
              if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(v);
              if (v) g_variant_unref(v);
            }
            p->impl->on_host(host);
          }
          if (out) g_variant_unref(out);
          if (err) g_error_free(err);
          delete p;
        },
        new Pending{this, generation});
  }

  void on_host(bool host) {
    log().debug(fmt::format("tray: the watcher has a host: {}", host));
    if (!host) log().info("tray: no StatusNotifierHost shows the item yet: XEmbed status icon");
    tell(SniEvent::host, host);
  }

  // The counter and the stored name change before the event is told, so a handler may call
  // register_item or ask_host from within it and reach the new watcher. A null owner means that
  // none is on the bus.
  void on_watcher(const char* owner) {
    ++generation;
    watcher = owner ? owner : "";
    tell(SniEvent::watcher, !watcher.empty());
  }

  // Returns a value for the bus to release: a new one, or a further reference to the kept images.
  // Null marks an unknown name, which the caller turns into a D-Bus error.
  GVariant* property(const char* prop) const {
    std::string_view p(prop);
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("orbilune");
    if (p == "Title") return g_variant_new_string("Orbilune");
    if (p == "Status") return g_variant_new_string(attention ? "NeedsAttention" : "Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName" || p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    // Both properties give the same images, so a host finds the current one whichever it picks for
    // the status.
    if (p == "IconPixmap" || p == "AttentionIconPixmap") return g_variant_ref(pixmaps);
    if (p == "OverlayIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (p == "ToolTip") {
      // The fields are icon name, icon images, title and text; the tooltip goes in as the title.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           tooltip_shown ? tooltip.c_str() : "", "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    return nullptr;
  }
};

SniItem::SniItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the header only declares it.
SniItem::~SniItem() = default;

// Waits for the bus connection, but not for the name or the watcher: those arrive as events from
// the main loop after this has returned. A null result means the item could not be served, and
// what had been taken until then is released.
std::unique_ptr<SniItem> SniItem::start(Hooks hooks, const Bitmap& image, const std::string& tooltip) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    log().info(fmt::format("tray: no session bus ({}): XEmbed status icon", err ? err->message : "unknown"));
    if (err) g_error_free(err);
    return nullptr;
  }
  // From here Impl owns the connection, so the early return below needs no release of its own.
  auto impl = std::make_unique<Impl>();
  Impl* d = impl.get();
  d->hooks = std::move(hooks);
  d->bus = bus;
  d->cancel = g_cancellable_new();
  // The process id keeps the names of several running programs apart: process 4242 asks for
  // org.kde.StatusNotifierItem-4242-1.
  d->name = fmt::format("org.kde.StatusNotifierItem-{}-1", getpid());
  d->pixmaps = pixmaps_of(image);
  d->tooltip = tooltip;

  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
          GDBusMethodInvocation* call, gpointer data) {
        auto* d = static_cast<Impl*>(data);
        std::string_view m(method);
        // Must be handled before the arguments are unpacked: its second one is a string, which the
        // two-integer format below would not fit.
        if (m == "Scroll") {
          g_dbus_method_invocation_return_value(call, nullptr);
          return;
        }
        gint32 x = 0, y = 0;
        g_variant_get(params, "(ii)", &x, &y);
        // Answered first: the popover is shown from the main loop anyway.
        g_dbus_method_invocation_return_value(call, nullptr);
        std::optional<SniPoint> at;
        // Just the pair 0, 0 counts as no position; a click at 0, 30 on the screen's left edge is
        // still passed on as a point.
        if (x != 0 || y != 0) at = SniPoint{x, y};
        log().debug(fmt::format("tray: {} at {},{}", method, x, y));
        if (d->hooks.on_activate) d->hooks.on_activate(at);
      },
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError** error,
          gpointer data) -> GVariant* {
        GVariant* v = static_cast<Impl*>(data)->property(prop);
        if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property: %s", prop);
        return v;
      },
      nullptr,
      {nullptr}};
  d->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GDBusInterfaceInfo* info = d->node ? g_dbus_node_info_lookup_interface(d->node, kItemIface) : nullptr;
  // The object is served before the name is claimed, so whoever sees the name appear can already
  // read the item.
  d->object_id = info ? g_dbus_connection_register_object(bus, kItemPath, info, &vtable, d, nullptr, &err) : 0;
  if (!d->object_id) {
    log().warn(fmt::format("tray: cannot serve {} ({}): XEmbed status icon", kItemPath,
                           err ? err->message : "no interface"));
    if (err) g_error_free(err);
    return nullptr;
  }

  // Without queueing, a name held by someone else is reported at once as lost instead of being
  // waited for.
  d->own_id = g_bus_own_name_on_connection(
      bus, d->name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      +[](GDBusConnection*, const gchar*, gpointer data) {
        auto* d = static_cast<Impl*>(data);
        d->have_name = true;
        d->tell(SniEvent::name, true);
      },
      +[](GDBusConnection*, const gchar* name, gpointer data) {
        // Never had or lost: no watcher can show the item without it.
        auto* d = static_cast<Impl*>(data);
        log().warn(fmt::format("tray: {} the bus name {}: XEmbed status icon", d->have_name ? "lost" : "cannot own",
                               name));
        d->have_name = false;
        // Answers to a registration sent under the lost name no longer count. Regaining the name
        // does not register again by itself; the name event is the cue for that.
        ++d->generation;
        d->tell(SniEvent::name, false);
      },
      d, nullptr);
  // Reports the present state first, so a watcher that was running before the program, or the lack
  // of one, also comes as an event.
  d->watch_id = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        static_cast<Impl*>(data)->on_watcher(owner);
      },
      +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->on_watcher(nullptr); }, d,
      nullptr);
  // A host that comes after the watcher (the watcher's sender is checked here,
  // since a well-known name does not match a signal's sender).
  d->host_sub = g_dbus_connection_signal_subscribe(
      bus, nullptr, kWatcherName, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        auto* d = static_cast<Impl*>(data);
        // The stored watcher is a unique name, as is a signal's sender, so the two compare
        // directly. A host announced by some other connection is ignored.
        if (d->watcher.empty() || !sender || d->watcher != sender) return;
        d->tell(SniEvent::host_registered, true);
      },
      d, nullptr);
  return std::unique_ptr<SniItem>(new SniItem(std::move(impl)));
}

void SniItem::register_item() { impl_->register_item(); }
void SniItem::ask_host() { impl_->ask_host(); }

// Asks the bus itself, not the watcher, and blocks the main thread for up to a second (1000 ms). A
// failure is logged and gives none.
std::optional<long> SniItem::watcher_pid() {
  Impl& d = *impl_;
  if (d.watcher.empty()) return std::nullopt;
  GError* err = nullptr;
  GVariant* out = g_dbus_connection_call_sync(
      d.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", d.watcher.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &err);
  if (!out) {
    log().debug(fmt::format("tray: the watcher's process: {}", err ? err->message : "unknown"));
    if (err) g_error_free(err);
    return std::nullopt;
  }
  guint32 pid = 0;
  g_variant_get(out, "(u)", &pid);
  g_variant_unref(out);
  return static_cast<long>(pid);
}

void SniItem::set(const Bitmap& image, bool attention, const std::string& tooltip) {
  Impl& d = *impl_;
  // The new images are in place before the signals go out, so a host that reads back at once gets
  // them. Both icon signals are sent on each call, even for an unchanged image; filtering repeats
  // is up to the caller.
  GVariant* next = pixmaps_of(image);
  g_variant_unref(d.pixmaps);
  d.pixmaps = next;
  d.emit("NewIcon");
  d.emit("NewAttentionIcon");
  if (tooltip != d.tooltip) {
    d.tooltip = tooltip;
    // A text that changes while the tooltip is off is stored without a signal; show_tooltip(true)
    // announces it later.
    if (d.tooltip_shown) d.emit("NewToolTip");
  }
  // Announced after the icon signals, and only on a real change, so going from one badge to
  // another sends new images but no new status.
  if (attention != d.attention) {
    d.attention = attention;
    d.emit("NewStatus", g_variant_new("(s)", attention ? "NeedsAttention" : "Active"));
  }
}

// A repeated value sends nothing. The text itself is kept while off, so turning the tooltip on
// again needs no new call to set.
void SniItem::show_tooltip(bool shown) {
  if (shown == impl_->tooltip_shown) return;
  impl_->tooltip_shown = shown;
  impl_->emit("NewToolTip");
}

}  // namespace orbilune::tray
