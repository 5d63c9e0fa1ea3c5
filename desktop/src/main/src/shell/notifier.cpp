/*
 * Shows, replaces and withdraws desktop notifications over D-Bus without blocking a caller. show
 * and withdraw only post to the main thread, where all other state is touched, so there is no
 * lock. A notification waits in a queue until the session bus is there, then passes through
 * GetCapabilities and Notify, whose reply brings the id needed to replace or close it. A
 * withdrawal can come at any point on that path, so the withdrawn flag is tested before each call
 * and again when the id arrives.
 */
#include "notifier.hpp"

#include <orbilune_base/log.hpp>

#include <fmt/format.h>
#include <gio/gio.h>

#include <functional>
#include <utility>

namespace orbilune {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Orbilune";

const orbilune_log::Logger& app_log() { return orbilune_log::get("orbilune::app"); }

void log_failure(GError* err) {
  app_log().debug(fmt::format("notification failed: {}", err ? err->message : "unknown error"));
}

// What one asynchronous call needs back on the main thread.
struct Call {
  Notifier* self;
  // One of the two is null. Both are released once done returns, so it must copy what it wants to
  // keep.
  std::function<void(GVariant* reply, GError* err)> done;
};

// Takes back ownership of the Call allocated with new by the sender, so it is freed once, after
// done has run.
void on_reply(GObject* source, GAsyncResult* res, gpointer p) {
  std::unique_ptr<Call> call(static_cast<Call*>(p));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  call->done(reply, err);
  if (reply) g_variant_unref(reply);
  g_clear_error(&err);
}

// A floating params is consumed by the GDBus call and needs no unref. The timeout of -1 is GDBus's
// default, so a silent service ends in done with an error.
void call_async(GDBusConnection* bus, const char* method, GVariant* params, const GVariantType* reply_type,
                Call* call) {
  // The bus may have to start the service first: that is waited for here,
  // on the main loop, never by the caller of show().
  g_dbus_connection_call(bus, kName, kPath, kIface, method, params, reply_type, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         on_reply, call);
}

}  // namespace

void Notifier::show(std::string title, std::string body) {
  auto n = std::make_shared<Shown>();
  n->title = std::move(title);
  n->body = std::move(body);
  if (!dispatcher_.post([this, n] { on_main_show(n); })) app_log().debug("notification failed: the program is ending");
}

void Notifier::withdraw(std::string title) {
  (void)dispatcher_.post([this, t = std::move(title)] { on_main_withdraw(t); });
}

void Notifier::on_main_show(std::shared_ptr<Shown> n) {
  // With id 7 known, the new one is sent with replaces 7. Without an id there is nothing to
  // replace yet, so the old one is marked withdrawn: it is skipped if still unsent, or closed when
  // its id arrives.
  if (auto it = up_.find(n->title); it != up_.end()) {
    // The new one takes the old one's place on the desktop.
    if (it->second->id) n->replaces = *it->second->id;
    else it->second->withdrawn = true;
  }
  up_[n->title] = n;
  waiting_.push_back(std::move(n));
  flush();
}

void Notifier::on_main_withdraw(const std::string& title) {
  auto it = up_.find(title);
  if (it == up_.end()) return;
  std::shared_ptr<Shown> n = std::move(it->second);
  up_.erase(it);
  n->withdrawn = true;
  if (n->id) send_close(*n->id);  // else closed when the service answers
}

// Runs after each show and again once the bus is ready. While connecting it leaves the queue
// alone; after a failure the next show tries the bus anew.
void Notifier::flush() {
  if (waiting_.empty()) return;
  if (bus_state_ == Bus::none || bus_state_ == Bus::failed) connect_bus();
  if (bus_state_ != Bus::ready) return;
  auto batch = std::exchange(waiting_, {});
  for (auto& n : batch) {
    if (!n->withdrawn) ask_caps_then_notify(n);
  }
}

// The callback gets a plain pointer, so the notifier must outlive the pending call.
void Notifier::connect_bus() {
  bus_state_ = Bus::connecting;
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* res, gpointer p) {
        auto* self = static_cast<Notifier*>(p);
        GError* err = nullptr;
        self->bus_ = g_bus_get_finish(res, &err);
        if (!self->bus_) {
          self->bus_state_ = Bus::failed;
          self->fail_waiting(err ? err->message : "no session bus");
          g_clear_error(&err);
          return;
        }
        self->bus_state_ = Bus::ready;
        self->flush();
      },
      this);
}

// The callback shares ownership of n, which may have left up_ by the time the reply comes.
void Notifier::ask_caps_then_notify(const std::shared_ptr<Shown>& n) {
  call_async(bus_, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), new Call{this, [this, n](GVariant* reply, GError* err) {
    bool markup = false;
    if (reply) {
      GVariantIter* it = nullptr;
      g_variant_get(reply, "(as)", &it);
      const gchar* cap = nullptr;
      // With "&s" the strings are borrowed from the reply, so none is freed here.
      while (g_variant_iter_loop(it, "&s", &cap)) {
        if (g_strcmp0(cap, "body-markup") == 0) markup = true;
      }
      g_variant_iter_free(it);
    } else {
      log_failure(err);  // no service that answers: Notify would fail alike
      return;
    }
    if (!n->withdrawn) send_notify(n, markup);
  }});
}

void Notifier::send_notify(const std::shared_ptr<Shown>& n, bool markup) {
  std::string body = n->body;
  if (markup) {
    // Such a service reads the body as markup; a phone's name is not.
    gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
    body = escaped;
    g_free(escaped);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // g_variant_new consumes both builders, so they need no clearing. A replaces of 0 asks for a new
  // notification, and -1 leaves the display time to the service.
  GVariant* params = g_variant_new("(susssasa{sv}i)", kAppName, n->replaces, "", n->title.c_str(), body.c_str(),
                                   &actions, &hints, -1);
  call_async(bus_, "Notify", params, G_VARIANT_TYPE("(u)"), new Call{this, [this, n](GVariant* reply, GError* err) {
    if (!reply) {
      log_failure(err);
      return;
    }
    uint32_t id = 0;
    g_variant_get(reply, "(u)", &id);
    // Stored even when withdrawn. From here on_main_withdraw can close it directly and a later
    // show can replace it.
    n->id = id;
    if (n->withdrawn) send_close(id);  // the request ended while the service was starting
  }});
}

void Notifier::send_close(uint32_t id) {
  call_async(bus_, "CloseNotification", g_variant_new("(u)", id), nullptr, new Call{this, [](GVariant*, GError* err) {
    if (err) app_log().debug(fmt::format("notification not withdrawn: {}", err->message));
  }});
}

void Notifier::fail_waiting(const std::string& why) {
  app_log().debug(fmt::format("notification failed: {}", why));
  for (auto& n : waiting_) {
    // Two waiting entries may share a title while up_ holds only the newer, so the pointer is
    // compared before erasing.
    if (auto it = up_.find(n->title); it != up_.end() && it->second == n) up_.erase(it);
  }
  waiting_.clear();
}

}  // namespace orbilune
