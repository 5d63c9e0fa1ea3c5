/*
 * Photographs the visible windows through WebKitGTK and writes each picture as a PNG. post_capture
 * queues capture_windows_png on the app's dispatcher; that starts one asynchronous snapshot per
 * web view, and on_snapshot later encodes, writes and logs the result. A Job shared by the shots
 * counts those still open and calls the waiter when the count reaches zero, whether the pictures
 * succeeded or failed.
 */
#include <orbilune/snap/window_capture.hpp>

#include <orbilune_base/file_write.hpp>
#include <orbilune_base/log.hpp>

#include <cairo.h>
#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace orbilune {

namespace {

orbilune_log::Logger& snap_log() { return orbilune_log::get("orbilune::snap"); }

// One capture: its windows' outstanding pictures and who waits for them.
struct Job {
  int pending = 0;
  std::function<void()> done;
  void finish_one() {
    // A plain int is enough because snapshots start and finish on the main thread; an empty `done`
    // is skipped.
    if (--pending == 0 && done) done();
  }
};

struct Shot {
  std::shared_ptr<Job> job;
  std::filesystem::path path;
  std::string label;
};

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Encoded whole in memory, then written beside the target and renamed over it,
// so a reader never sees half a picture.
std::optional<std::string> write_png(cairo_surface_t* surface, const std::filesystem::path& path) {
  std::string png;
  const cairo_status_t st = cairo_surface_write_to_png_stream(surface, append_bytes, &png);
  if (st != CAIRO_STATUS_SUCCESS) return fmt::format("PNG encode failed: {}", cairo_status_to_string(st));
  auto w = orbilune_base::write_file(path, png, {.mode = 0600});
  if (!w) return fmt::format("write failed: {}", w.error().reason());
  return std::nullopt;
}

void on_snapshot(GObject* source, GAsyncResult* res, gpointer data) {
  // Takes back the Shot that capture_windows_png passed as a raw pointer, so it is freed on
  // success and failure alike, with its share of the Job.
  std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
  std::optional<std::string> failure;
  if (!surface) {
    failure = fmt::format("snapshot failed: {}", err ? err->message : "no picture");
    if (err) g_error_free(err);
  } else {
    failure = write_png(surface, shot->path);
    cairo_surface_destroy(surface);
  }
  if (failure) {
    snap_log().warn(fmt::format("snap {}: {}", shot->label, *failure));
  } else {
    snap_log().info(fmt::format("snap: wrote {}", shot->path.string()));
  }
  shot->job->finish_one();
}

}  // namespace

void capture_windows_png(platform::Application& app, const std::filesystem::path& dir, const std::string& name,
                         std::function<void()> done) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto job = std::make_shared<Job>();
  job->pending = 1;  // held until every window is started
  job->done = std::move(done);
  int visible = 0;
  for (const platform::Window& w : app.windows()) {
    auto shown = w.is_visible();
    if (!shown || !*shown) continue;
    ++visible;
    WebKitWebView* view = w.web_view();
    if (!view) continue;
    // Counted before the request: two windows take pending from 1 to 3, the closing finish_one
    // leaves 2, and the last callback brings it to 0.
    ++job->pending;
    auto* shot = new Shot{job, dir / snap_file_name(name, w.label()), w.label()};
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, shot);
  }
  if (visible == 0) snap_log().info("snap: no visible windows");
  // Drops the starting hold. With no snapshot under way, pending goes from 1 to 0 and `done` runs
  // here, so the waiter is still answered.
  job->finish_one();
}

bool PlatformCapturer::post_capture(std::filesystem::path dir, std::string name, std::function<void()> done) {
  platform::Application* app = &app_;
  // The lambda owns dir and name because it may run after this call returns, but it holds only a
  // pointer to the application, which must still exist then.
  return app_.dispatcher().post([app, dir = std::move(dir), name = std::move(name), done = std::move(done)]() mutable {
    capture_windows_png(*app, dir, name, std::move(done));
  });
}

}  // namespace orbilune
