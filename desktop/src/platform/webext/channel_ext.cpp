// Runs in the web process. A page of the app gets `__orbiluneNativeChannel`
// (id, fn): it asks the program for the channel's pipe once, then reads whole
// [u32 big-endian length][bytes] frames straight into the page's own
// ArrayBuffers, one per message, without another copy. (WebKit's web process
// refuses ArrayBuffers over outside memory, so the page's heap holds them.)
#include <webkit2/webkit-web-extension.h>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr char kOrigin[] = "orbilune-ui://localhost/";
constexpr char kGlobal[] = "__orbiluneNativeChannel";
constexpr char kMessage[] = "orbilune.channel";
// As the program's queue bound: a longer frame means a broken stream.
constexpr uint32_t kMaxMessage = 32u << 20;
// Messages handed to the page per wake-up, so that a busy pipe does not
// starve the rest of the loop.
constexpr int kPerWake = 32;

WebKitWebExtension* g_extension = nullptr;

// What a page's function was made with: its page and, taken before any page
// script ran, the ArrayBuffer constructor.
struct Origin {
  guint64 page_id;
  JSCValue* array_buffer;
};

void origin_free(gpointer p) {
  auto* o = static_cast<Origin*>(p);
  g_object_unref(o->array_buffer);
  delete o;
}

struct Reader {
  int fd = -1;
  JSCValue* fn = nullptr;  // holds its context
  JSCValue* array_buffer = nullptr;
  uint8_t head[4] = {};
  std::size_t head_have = 0;
  JSCValue* body = nullptr;  // the message being read, an ArrayBuffer
  uint32_t need = 0;
  uint32_t have = 0;
};

void reader_free(gpointer p) {
  auto* r = static_cast<Reader*>(p);
  if (r->fd >= 0) close(r->fd);
  if (r->body) g_object_unref(r->body);
  if (r->fn) g_object_unref(r->fn);
  if (r->array_buffer) g_object_unref(r->array_buffer);
  delete r;
}

// The body's bytes: asked for anew before each use, as the engine may move them.
uint8_t* body_data(Reader& r) {
  gsize size = 0;
  auto* p = static_cast<uint8_t*>(jsc_value_array_buffer_get_data(r.body, &size));
  return size == r.need ? p : nullptr;
}

void deliver(Reader& r) {
  JSCValue* ab = r.body;
  r.body = nullptr;
  r.need = r.have = 0;
  JSCValue* ret = jsc_value_function_call(r.fn, JSC_TYPE_VALUE, ab, G_TYPE_NONE);
  if (ret) g_object_unref(ret);
  g_object_unref(ab);
  jsc_context_clear_exception(jsc_value_get_context(r.fn));
}

// After a full header: the next body's buffer.
bool begin_body(Reader& r) {
  r.need = (uint32_t(r.head[0]) << 24) | (uint32_t(r.head[1]) << 16) | (uint32_t(r.head[2]) << 8) | r.head[3];
  r.head_have = 0;
  if (r.need > kMaxMessage) return false;
  JSCContext* ctx = jsc_value_get_context(r.fn);
  r.body = jsc_value_constructor_call(r.array_buffer, G_TYPE_UINT, guint(r.need), G_TYPE_NONE);
  if (jsc_context_get_exception(ctx) || !r.body || !jsc_value_is_array_buffer(r.body)) {
    jsc_context_clear_exception(ctx);
    if (r.body) g_object_unref(r.body);
    r.body = nullptr;
    return false;
  }
  r.have = 0;
  if (r.need == 0) deliver(r);
  return true;
}

gboolean on_readable(int, GIOCondition, gpointer p) {
  auto& r = *static_cast<Reader*>(p);
  int delivered = 0;
  while (delivered < kPerWake) {
    iovec iov[2];
    int n = 0;
    if (r.body) {
      uint8_t* data = body_data(r);
      if (!data) return G_SOURCE_REMOVE;
      iov[n++] = {data + r.have, std::size_t(r.need - r.have)};
      iov[n++] = {r.head, sizeof r.head};  // the next header, in the same read
    } else {
      iov[n++] = {r.head + r.head_have, sizeof r.head - r.head_have};
    }
    ssize_t got = readv(r.fd, iov, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (got <= 0) return G_SOURCE_REMOVE;  // the program closed the channel
    auto left = std::size_t(got);
    if (r.body) {
      const std::size_t into_body = std::min<std::size_t>(left, r.need - r.have);
      r.have += uint32_t(into_body);
      left -= into_body;
      r.head_have = left;
      if (r.have == r.need) {
        deliver(r);
        ++delivered;
      }
    } else {
      r.head_have += left;
    }
    if (!r.body && r.head_have == sizeof r.head && !begin_body(r)) return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

struct Pending {
  JSCValue* fn;
  JSCValue* array_buffer;
};

void on_reply(GObject* source, GAsyncResult* res, gpointer p) {
  auto* pending = static_cast<Pending*>(p);
  JSCValue* fn = pending->fn;
  JSCValue* array_buffer = pending->array_buffer;
  delete pending;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), res, nullptr);
  GUnixFDList* fds = reply ? webkit_user_message_get_fd_list(reply) : nullptr;
  int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  if (reply) g_object_unref(reply);
  if (fd < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    if (fd >= 0) close(fd);
    g_object_unref(fn);
    g_object_unref(array_buffer);
    return;
  }
  auto* r = new Reader;
  r->fd = fd;
  r->fn = fn;
  r->array_buffer = array_buffer;
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, r, reader_free);
}

// The page's call: (channel id, handler). True when asked for.
gboolean open_channel(double id, JSCValue* fn, gpointer origin) {
  auto* o = static_cast<Origin*>(origin);
  if (!(id >= 1 && id <= 9007199254740991.0) || id != double(uint64_t(id)) || !jsc_value_is_function(fn))
    return FALSE;
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, o->page_id);
  if (!page) return FALSE;
  WebKitUserMessage* msg = webkit_user_message_new(kMessage, g_variant_new("(t)", guint64(id)));
  webkit_web_page_send_message_to_view(page, msg, nullptr, on_reply, new Pending{JSC_VALUE(g_object_ref(fn)), JSC_VALUE(g_object_ref(o->array_buffer))});
  return TRUE;
}

bool is_app_page(const char* uri) { return uri && std::strncmp(uri, kOrigin, sizeof kOrigin - 1) == 0; }

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  // Only the top document of the app's own pages; an embedded frame or any
  // other page never sees the function.
  if (!webkit_frame_is_main_frame(frame) || !is_app_page(webkit_frame_get_uri(frame))) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* array_buffer = jsc_context_get_value(ctx, "ArrayBuffer");
  if (!array_buffer || !jsc_value_is_constructor(array_buffer)) {
    if (array_buffer) g_object_unref(array_buffer);
    g_object_unref(ctx);
    return;
  }
  auto* origin = new Origin{webkit_web_page_get_id(page), array_buffer};
  JSCValue* fn = jsc_value_new_function(ctx, kGlobal, G_CALLBACK(open_channel), origin, origin_free, G_TYPE_BOOLEAN,
                                        2, G_TYPE_DOUBLE, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(ctx);
  jsc_value_object_define_property_data(global, kGlobal, JSC_VALUE_PROPERTY_CONFIGURABLE, fn);
  g_object_unref(global);
  g_object_unref(fn);
  g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
