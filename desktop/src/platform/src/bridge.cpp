// Page calls: the application's commands and the framework's own operations.
#include "core.hpp"

#include <orbilune_base/log.hpp>

#include <cmath>

namespace orbilune::platform {

using orbilune_base::unexpected;
using json = nlohmann::json;

namespace {

// Compact output; invalid UTF-8 in a string is replaced rather than thrown on, so bad bytes in a
// command's result cannot turn an answer into an exception.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// One page call's answer: given once, from any thread; handed to WebKit on
// the main thread. Dropped unanswered, the page gets an error rather than a
// silent undefined. A page gone by then gets nothing.
struct ReplySlot {
  Dispatcher* dispatcher;
  std::weak_ptr<detail::WindowCore> window;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Picks the one answer that counts when several threads race: only the caller that flips it goes
  // on.
  std::atomic<bool> done{false};

  // Takes its own references to the reply and the context, because an answer may come long after
  // the message handler has returned. The closure made in answer() gives them back.
  ReplySlot(Dispatcher* d, std::weak_ptr<detail::WindowCore> w, WebKitScriptMessageReply* r, JSCContext* c)
      : dispatcher(d),
        window(std::move(w)),
        reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(c))) {}
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  // Runs when the last copy of the responder goes. After a real answer it does nothing, since done
  // is already set.
  ~ReplySlot() { answer(PageReply{true, "the command gave no answer"}); }

  void answer(PageReply r) {
    if (done.exchange(true)) return;
    // "1" + JSON text, or "0" + the error text: the page script unpacks it.
    std::string text = (r.error ? "0" : "1") + r.text;
    // Copies the members instead of capturing this: when answer() is called from the destructor,
    // the slot is gone before a posted closure runs.
    auto finish = [window = window, reply = reply, context = context, text = std::move(text)] {
      auto w = window.lock();
      // Checked on the main thread at the moment of delivery, as the window can close while the
      // answer waits in the queue. The two references are dropped either way.
      if (w && w->alive) {
        JSCValue* v = jsc_value_new_string_from_bytes(context, g_bytes_new(text.data(), text.size()));
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (dispatcher->on_main_thread()) finish();
    else dispatcher->post(std::move(finish));  // dropped after the loop: the process is ending
  }
};

PageReply ok(const json& v) { return {false, dump(v)}; }
PageReply fail(std::string text) { return {true, std::move(text)}; }

// Reads a finite number above zero from args. A missing key, another JSON type, 0 or -5 all give
// nullopt, so the caller needs a single test.
std::optional<double> positive(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

namespace detail {

// Routes one page call by its name. A name without '|' is an application command and runs on the
// pool; a name with '|' is a framework operation, which must pass config.access and then runs
// right here on the main thread, where GTK may be touched.
void AppCore::on_page_message(WindowCore& w, JSCValue* value, WebKitScriptMessageReply* raw) {
  // Made before any check, so that each early return below still leaves the page with an answer.
  auto slot = std::make_shared<ReplySlot>(&dispatcher, w.self, raw, jsc_value_get_context(value));
  Responder respond = [slot](PageReply r) { slot->answer(std::move(r)); };

  // Only our own pages may call: a view showing anything else is refused.
  const char* uri = webkit_web_view_get_uri(w.view);
  // substr clamps to the length of the address, so one shorter than kAppOrigin simply compares
  // unequal.
  if (!uri || std::string_view(uri).substr(0, kAppOrigin.size()) != kAppOrigin) {
    respond(fail("calls are accepted only from the app's own pages"));
    return;
  }
  json msg;
  if (jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    // Parsing with exceptions off yields a discarded value for bad JSON. That is not an object, so
    // it is refused below together with the null left by a message that was not a string.
    msg = json::parse(s ? s : "", nullptr, false);
    g_free(s);
  }
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    respond(fail("invalid page call"));
    return;
  }
  std::string name = msg["cmd"].get<std::string>();

  if (name.find('|') == std::string::npos) {
    PageCall call;
    call.label = w.label;
    call.name = name;
    // An array under "bytes" takes precedence over "args"; if it is anything but an array, "args"
    // is used instead.
    if (auto it = msg.find("bytes"); it != msg.end() && it->is_array()) {
      std::vector<uint8_t> bytes;
      bytes.reserve(it->size());
      for (auto& b : *it) {
        // One bad element refuses the whole call: 0 and 255 pass, while 256, -1 and 1.5 do not.
        if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) {
          respond(fail("invalid page call"));
          return;
        }
        bytes.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
      }
      call.bytes = std::move(bytes);
    } else if (auto a = msg.find("args"); a != msg.end()) {
      // Passed on as sent, whatever its JSON type; only an absent "args" becomes an empty object.
      call.args = std::move(*a);
    } else {
      call.args = json::object();
    }
    std::weak_ptr<WindowCore> weak = w.self;
    // Can be called from a pool thread, so the lookup goes through the dispatcher. The window is
    // held weakly, so a command that keeps its call does not keep a closed window's core alive.
    call.resolve_channel = [this, weak](const json& ref) -> orbilune_base::Expected<std::shared_ptr<VideoChannel>, std::string> {
      // A channel belongs to its web view, which lives on the main thread.
      auto r = dispatcher.query([this, weak, ref]() -> orbilune_base::Expected<std::shared_ptr<VideoChannel>, std::string> {
        auto win = weak.lock();
        if (!win || !win->alive) return unexpected(std::string("the page is gone"));
        // A reference looks like {"__channel": 7}, where 7 is the page's own id for the channel.
        if (!ref.is_object() || !ref.contains("__channel") || !ref["__channel"].is_number_unsigned())
          return unexpected(std::string("not a channel"));
        auto ch = channel_for(*win, ref["__channel"].get<uint64_t>());
        if (!ch) return unexpected(std::string("no channel can be opened"));
        return std::shared_ptr<VideoChannel>(ch);
      });
      // There are two layers of failure: the query itself may fail, or it may run and bring back
      // an error of its own.
      if (!r) return unexpected(std::move(r).error());
      return std::move(*r);
    };
    if (!config.on_command) {
      respond(fail(fmt::format("Command {} not found", name)));
      return;
    }
    // Off the main thread: a command that waits holds neither the loop nor
    // the other pages; one page's calls still run one after another.
    commands.submit(w.label, [this, call = std::move(call), respond, name = std::move(name)]() mutable {
      if (!config.on_command(app, std::move(call), respond)) respond(fail(fmt::format("Command {} not found", name)));
    });
    return;
  }

  // Without an access hook every framework operation is refused, so an application has to opt in.
  if (!config.access) {
    respond(fail(fmt::format("Command {} not allowed by ACL", name)));
    return;
  }
  // The hook decides by window label and operation name, and its error text goes to the page
  // unchanged.
  if (auto allowed = config.access(w.label, name); !allowed) {
    respond(fail(std::move(allowed).error()));
    return;
  }
  // The default covers only a missing key. The page may still send a non-object, so branches that
  // read args check its type themselves.
  const json args = msg.value("args", json::object());
  GtkWindow* win = w.window;
  if (name == "window|minimize") {
    gtk_window_iconify(win);
    respond(ok(nullptr));
  } else if (name == "window|hide") {
    gtk_widget_hide(GTK_WIDGET(win));
    respond(ok(nullptr));
  } else if (name == "window|set_size") {
    auto width = positive(args, "width");
    auto height = positive(args, "height");
    if (!width || !height) {
      respond(fail("window|set_size needs a positive width and height"));
      return;
    }
    Window(app, w.self.lock()).set_size({*width, *height});
    respond(ok(nullptr));
  } else if (name == "window|outer_position") {
    auto p = Window(app, w.self.lock()).outer_position();
    if (!p) respond(fail(p.error()));
    else respond(ok(json{{"x", p->x}, {"y", p->y}}));
  } else if (name == "window|scale_factor") {
    respond(ok(static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(win)))));
  } else if (name == "window|start_dragging") {
    Window(app, w.self.lock()).start_dragging();
    respond(ok(nullptr));
  } else if (name == "event|listen" || name == "event|unlisten") {
    // The event name is checked and null is answered; no listener is recorded here.
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      respond(fail(fmt::format("{} needs an event name", name)));
      return;
    }
    respond(ok(nullptr));
  } else if (name == "app|name") {
    respond(ok(config.name));
  } else if (name == "app|version") {
    respond(ok(config.version));
  } else {
    // Reached by a name that the access hook allowed but no branch above handles.
    respond(fail(fmt::format("Command {} not found", name)));
  }
}

}  // namespace detail
}  // namespace orbilune::platform
