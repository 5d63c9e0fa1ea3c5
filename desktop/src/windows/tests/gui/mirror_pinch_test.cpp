// The real mirror window and page, in real WebKitGTK under the private X
// session. Touchpad pinches: GDK pinch events go to the web view, the page
// sees gesture events and the phone (a recording node) gets Pinch input. And
// no size the page asks for takes the window past its monitor's work area;
// every window's page is whole at the desktop's text scales.
#include <orbilune/windows/pages.hpp>
#include <orbilune/windows/placement.hpp>
#include <orbilune/windows/shell.hpp>

#include <orbilune/app/snapshot.hpp>
#include <orbilune/app/testing/fakes.hpp>
#include <orbilune/commands/invoke.hpp>
#include <orbilune/context/access_list.hpp>
#include <orbilune/context/assets.hpp>
#include <orbilune/platform/app.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orbilune::windows {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using orbilune_proto::Pinch;

constexpr auto kWait = 30s;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The real mirror window over a live session with control on; the body runs
// on a driver thread while the main thread runs the loop.
class MirrorHarness {
 public:
  testing::Rig rig;
  std::unique_ptr<platform::Application> app;

  MirrorHarness() {
    rig.shared->status.with([](AppStatus& s) {
      s.menu = Menu::Live;
      s.control.enabled = true;
      s.control.known = true;
    });
    // The page's developer hook, which the test drives, comes with the developer control.
    rig.env->set("ORBILUNE_DEV_CTL", "");
  }

  int run(std::function<void(MirrorHarness&)> body) {
    platform::AppConfig cfg;
    cfg.app_id = "org.orbilune.MirrorPinchTest";
    cfg.name = "Orbilune";
    cfg.version = "0.1.0";
    cfg.single_instance = false;
    cfg.assets = [](std::string_view path) {
      platform::AssetResponse out;
      auto r = serve_asset(path);
      if (!r) {
        out.status = 404;
        out.body.assign(r.error().begin(), r.error().end());
        return out;
      }
      out.content_type = r->content_type;
      out.body = std::move(r->bytes);
      return out;
    };
    cfg.access = [acl = build_access_list()](std::string_view label, std::string_view op) {
      return acl.check(op, label);
    };
    cfg.on_command = [this](platform::Application&, platform::PageCall call, const platform::Responder& respond) {
      if (call.name == "popover_resize") {
        // The window port here is a recording fake: the height goes to the window.
        resize_popover(*app, *rig.shared, call.args.value("height", 0.0));
        respond({false, "null"});
        return true;
      }
      if (call.name == "report") {
        std::lock_guard lk(mu_);
        reports_[call.args.value("id", "")] = call.args.value("value", json());
        cv_.notify_all();
        respond({false, "null"});
        return true;
      }
      Payload payload = call.bytes ? Payload(RawBytes{std::move(*call.bytes)}) : Payload(std::move(call.args));
      CommandCall cc{call.name, std::move(payload), std::move(call.resolve_channel)};
      return invoke_handler(*rig.shared, std::move(cc),
                            [&respond](CommandReply r) { respond(platform::PageReply{r.error, std::move(r.text)}); });
    };
    cfg.on_run_event = [](platform::Application&, platform::RunEvent& ev) {
      if (ev.kind == platform::RunEvent::Kind::exit_requested && !ev.code) ev.prevent_exit = true;
    };
    cfg.setup = [this, body](platform::Application& a) -> orbilune_base::Expected<void, std::string> {
      install(a, *rig.shared, "mac");
      post_open_mirror_window(a, *rig.shared, true);
      driver_ = std::thread([this, body] {
        body(*this);
        app->exit(0);
      });
      return {};
    };
    app = std::make_unique<platform::Application>(std::move(cfg));
    char name[] = "windows_mirror_gui_test";
    char* argv[] = {name, nullptr};
    int status = app->run(1, argv);
    if (driver_.joinable()) driver_.join();
    return status;
  }

  json wait_report(const std::string& id, std::chrono::milliseconds wait = kWait, bool expect = true) {
    std::unique_lock lk(mu_);
    bool ok = cv_.wait_for(lk, wait, [&] { return reports_.count(id) > 0; });
    if (expect) {
      EXPECT_TRUE(ok) << "no report " << id;
    }
    return ok ? reports_[id] : json();
  }

  // Runs an async body in a window's page: {"ok": bool, "value": ...}.
  json js(const std::string& body, const std::string& label = "mirror") { return eval_page(body, label, kWait, true); }
  // The same, for a page that may be loading: null when it gives no answer in time.
  json try_js(const std::string& body, const std::string& label) { return eval_page(body, label, 2s, false); }

  json eval_page(const std::string& body, const std::string& label, std::chrono::milliseconds wait, bool expect) {
    std::string id = "js" + std::to_string(++counter_);
    std::string script =
        "(async()=>{let r;try{r={ok:true,value:await(async()=>{" + body +
        "})()};}catch(e){r={ok:false,value:String(e)};}"
        "await __ORBILUNE__.core.invoke('report',{id:" + json(id).dump() + ",value:r===undefined?null:r});})();";
    auto w = app->get_window(label);
    if (expect) {
      EXPECT_TRUE(w && w->eval(script)) << label;
    } else if (!w || !w->eval(script)) {
      return json();
    }
    return wait_report(id, wait, expect);
  }

  // Waits until the page has started (it has subscribed to the video) and
  // lets the user control the phone.
  bool wait_page_ready() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!rig.shared->video_channel.copy()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    json r = js("return qbDev.info().control");
    return r.is_object() && r.value("ok", false) && r["value"] == true;
  }

  // Main thread: one touchpad pinch event at (x, y) of the web view.
  void pinch(GdkTouchpadGesturePhase phase, double scale, double x, double y) {
    ASSERT_TRUE(app->dispatcher().query([&] {
      auto w = app->get_window("mirror");
      ASSERT_TRUE(w);
      GtkWidget* view = GTK_WIDGET(w->web_view());
      ASSERT_TRUE(gtk_widget_get_has_window(view));
      GdkWindow* gw = gtk_widget_get_window(view);
      int ox = 0, oy = 0;
      gdk_window_get_origin(gw, &ox, &oy);
      GdkEvent* ev = gdk_event_new(GDK_TOUCHPAD_PINCH);
      auto& p = ev->touchpad_pinch;
      p.window = GDK_WINDOW(g_object_ref(gw));
      p.send_event = TRUE;
      p.phase = static_cast<gint8>(phase);
      p.n_fingers = 2;
      p.time = GDK_CURRENT_TIME;
      p.x = x;
      p.y = y;
      p.x_root = ox + x;
      p.y_root = oy + y;
      p.scale = scale;
      GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
      if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
        gdk_event_set_device(ev, pointer);
        gdk_event_set_source_device(ev, pointer);
      }
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }));
  }

  // The Pinch events the phone has had, oldest first.
  std::vector<Pinch> pinches() {
    std::vector<Pinch> out;
    for (const auto& batch : rig.node->inputs())
      for (const auto& e : batch.events)
        if (auto* p = std::get_if<Pinch>(&e)) out.push_back(*p);
    return out;
  }

  // Waits for the phone's next pinch end; returns that pinch, start to end.
  std::vector<Pinch> next_phone_pinch() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto all = pinches();
      for (std::size_t i = taken_; i < all.size(); ++i)
        if (all[i].act == 2) {
          std::vector<Pinch> one(all.begin() + std::ptrdiff_t(taken_), all.begin() + std::ptrdiff_t(i) + 1);
          taken_ = i + 1;
          return one;
        }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no pinch end reached the phone";
    return {};
  }
  std::size_t phone_pinch_count() { return pinches().size(); }

 private:
  std::thread driver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, json> reports_;
  int counter_ = 0;
  std::size_t taken_ = 0;
};

// Records every gesture event as the page's capture listeners see it and
// reports them as one list at each gesture end.
constexpr const char* kProbe =
    "window.seen=[];window.ends=0;"
    "for(const type of ['gesturestart','gesturechange','gestureend'])window.addEventListener(type,(e)=>{"
    "const num=(v)=>typeof v==='number'?v:null;"
    "seen.push({type:e.type,scale:num(e.scale),x:num(e.clientX),y:num(e.clientY),"
    "screen:!(e.target instanceof Element)||scr.contains(e.target)});"
    "if(e.type==='gestureend')__ORBILUNE__.core.invoke('report',{id:'end'+(++ends),value:seen.splice(0)});},true);"
    "const r=cv.getBoundingClientRect();return {left:r.left,top:r.top,width:r.width,height:r.height,"
    "zoom:visualViewport.scale,iw:innerWidth}";

struct Step {
  GdkTouchpadGesturePhase phase;
  double scale;
};
struct Seen {
  const char* type;
  std::optional<double> scale;  // none: the event carries no scale
};

TEST(MirrorPinch, TouchpadPinchesBecomeGesturesForThePageAndPinchesForThePhone) {
  MirrorHarness h;
  int status = h.run([](MirrorHarness& h) {
    ASSERT_TRUE(h.wait_page_ready());
    json probe = h.js(kProbe);
    ASSERT_EQ(probe.value("ok", false), true) << probe.dump();
    const json& r = probe["value"];
    const double left = r["left"], top = r["top"], width = r["width"], height = r["height"];
    ASSERT_GT(width, 100);
    ASSERT_GT(height, 100);
    EXPECT_EQ(r["zoom"], 1);

    // The page's normalisation of one finger's place, for the pinch's scale.
    auto norm = [&](double px, double extent, double origin) {
      return long(std::lround(std::clamp((px - origin) / extent, 0.0, 1.0) * 65535));
    };
    auto expect_fingers = [&](const Pinch& p, double cx, double cy, double scale, const std::string& what) {
      const double v = 0.12 * width * scale;
      EXPECT_NEAR(p.x0, norm(cx + v, width, left), 1) << what;
      EXPECT_NEAR(p.x1, norm(cx - v, width, left), 1) << what;
      EXPECT_NEAR(p.y0, norm(cy, height, top), 1) << what;
      EXPECT_NEAR(p.y1, norm(cy, height, top), 1) << what;
    };

    using enum GdkTouchpadGesturePhase;
    struct Case {
      const char* name;
      double fx, fy;  // where, as a fraction of the canvas
      std::vector<Step> steps;
      std::vector<Seen> page;
      std::optional<double> phone_scale;  // the scale the phone ends with; none: nothing sent
    };
    // A long spread, as WebKit would take it for a zoom of its own.
    Case spread{"spread", 0.5, 0.5, {{GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1}}, {{"gesturestart", 1}}, 3.0};
    for (int i = 1; i <= 20; ++i) {
      spread.steps.push_back({GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 1 + 0.1 * i});
      spread.page.push_back({"gesturechange", 1 + 0.1 * i});
    }
    spread.steps.push_back({GDK_TOUCHPAD_GESTURE_PHASE_END, 3});
    spread.page.push_back({"gestureend", 3});
    const Case cases[] = {
        spread,
        {"cancelled ends the pinch",
         0.25, 0.75,
         {{GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1}, {GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 0.5},
          {GDK_TOUCHPAD_GESTURE_PHASE_CANCEL, 0.5}},
         {{"gesturestart", 1}, {"gesturechange", 0.5}, {"gestureend", 0.5}},
         0.5},
        {"non-finite scales are not passed on",
         0.5, 0.4,
         {{GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1}, {GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, kNaN},
          {GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, kInf}, {GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 1.25},
          {GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, -kInf}, {GDK_TOUCHPAD_GESTURE_PHASE_END, kNaN}},
         {{"gesturestart", 1}, {"gesturechange", 1.25}, {"gestureend", std::nullopt}},
         1.25},
    };
    int ends = 0;
    for (const auto& c : cases) {
      const double x = left + c.fx * width, y = top + c.fy * height;
      for (const auto& s : c.steps) h.pinch(s.phase, s.scale, x, y);
      json seen = h.wait_report("end" + std::to_string(++ends));
      ASSERT_EQ(seen.size(), c.page.size()) << c.name << ": " << seen.dump();
      for (std::size_t i = 0; i < c.page.size(); ++i) {
        EXPECT_EQ(seen[i]["type"], c.page[i].type) << c.name << " #" << i;
        EXPECT_EQ(seen[i]["scale"], c.page[i].scale ? json(*c.page[i].scale) : json()) << c.name << " #" << i;
        EXPECT_EQ(seen[i]["x"], x) << c.name << " #" << i;
        EXPECT_EQ(seen[i]["y"], y) << c.name << " #" << i;
        EXPECT_EQ(seen[i]["screen"], true) << c.name << " #" << i;
      }
      auto phone = h.next_phone_pinch();
      ASSERT_GE(phone.size(), 2u) << c.name;
      EXPECT_EQ(phone.front().act, 0) << c.name;
      expect_fingers(phone.front(), x, y, 1, std::string(c.name) + ": start");
      expect_fingers(phone.back(), x, y, *c.phone_scale, std::string(c.name) + ": end");
      ASSERT_EQ(phone[phone.size() - 2].act, 1) << c.name;
      expect_fingers(phone[phone.size() - 2], x, y, *c.phone_scale, std::string(c.name) + ": last move");
    }

    // Off the phone's screen (the window's transparent corner): the page
    // hears the gesture there and leaves the phone alone.
    const std::size_t before = h.phone_pinch_count();
    for (auto phase : {GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, GDK_TOUCHPAD_GESTURE_PHASE_UPDATE,
                       GDK_TOUCHPAD_GESTURE_PHASE_END})
      h.pinch(phase, 1.5, 2, 2);
    json off = h.wait_report("end" + std::to_string(++ends));
    ASSERT_EQ(off.size(), 3u) << off.dump();
    for (const auto& e : off) EXPECT_EQ(e["screen"], false) << off.dump();
    // A later on-screen pinch is the next the phone hears of.
    const double cx = left + width / 2, cy = top + height / 2;
    h.pinch(GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1, cx, cy);
    h.pinch(GDK_TOUCHPAD_GESTURE_PHASE_END, 1, cx, cy);
    (void)h.wait_report("end" + std::to_string(++ends));
    auto last = h.next_phone_pinch();
    EXPECT_EQ(h.phone_pinch_count() - before, last.size());

    // WebKit never zoomed the page on its own.
    json after = h.js("return [visualViewport.scale,innerWidth]");
    EXPECT_EQ(after["value"], json({1, r["iw"]}));
    double zoom = 0;
    ASSERT_TRUE(h.app->dispatcher().query([&] { zoom = webkit_web_view_get_zoom_level(h.app->get_window("mirror")->web_view()); }));
    EXPECT_EQ(zoom, 1.0);
  });
  EXPECT_EQ(status, 0);
}

TEST(MirrorWindow, NoSizeThePageAsksForLeavesTheWorkArea) {
  MirrorHarness h;
  int status = h.run([](MirrorHarness& h) {
    ASSERT_TRUE(h.wait_page_ready());
    struct Seen {
      int w = 0, h = 0;
      GdkRectangle work{};
    };
    auto seen = [&] {
      Seen out;
      EXPECT_TRUE(h.app->dispatcher().query([&] {
        GtkWindow* win = h.app->get_window("mirror")->gtk_window();
        gtk_window_get_size(win, &out.w, &out.h);
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
        gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(), gw), &out.work);
      }));
      return out;
    };
    // The page answers a size it did not ask for (less height than it asked,
    // its fonts coming in) with a layout and a size of its own, which could
    // replace the one asked here before the test looks: its layout is held.
    json held = h.js("await document.fonts.ready;layout=()=>{};return 0");
    ASSERT_EQ(held.value("ok", false), true) << held.dump();
    // What the page once asked for a phone that reported itself 1 x 100000, then the
    // same turned on its side; each time the side that fits is taken as asked.
    const struct {
      int w, h;
      bool width_fits;
    } asks[] = {{316, 18000112, true}, {18000112, 316, false}};
    for (const auto& a : asks) {
      json r = h.js(fmt::format("await QB.win.setSize(new QB.T.dpi.LogicalSize({}, {}));return 0", a.w, a.h));
      ASSERT_EQ(r.value("ok", false), true) << r.dump();
      auto deadline = std::chrono::steady_clock::now() + kWait;
      Seen s = seen();
      while ((a.width_fits ? s.w != a.w : s.h != a.h) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        s = seen();
      }
      EXPECT_EQ(a.width_fits ? s.w : s.h, a.width_fits ? a.w : a.h) << a.w << " x " << a.h;
      EXPECT_LE(s.w, s.work.width) << a.w << " x " << a.h;
      EXPECT_LE(s.h, s.work.height) << a.w << " x " << a.h;
    }
  });
  EXPECT_EQ(status, 0);
}

// Leaves what a window's page shows as a PNG beside the test, to be looked at.
void save_page_picture(platform::Application& app, const std::string& label, const std::filesystem::path& file) {
  struct Shot {
    std::filesystem::path file;
    std::promise<bool> saved;
  };
  auto shot = std::make_shared<Shot>();
  shot->file = file;
  auto saved = shot->saved.get_future();
  bool posted = false;
  EXPECT_TRUE(app.dispatcher().query([&] {
    auto w = app.get_window(label);
    if (!w) return;
    posted = true;
    webkit_web_view_get_snapshot(
        w->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<Shot>> held(static_cast<std::shared_ptr<Shot>*>(data));
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
          bool ok = false;
          if (surface) {
            ok = cairo_surface_write_to_png(surface, (*held)->file.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          }
          (*held)->saved.set_value(ok);
        },
        new std::shared_ptr<Shot>(shot));
  }));
  ASSERT_TRUE(posted) << label;
  ASSERT_EQ(saved.wait_for(kWait), std::future_status::ready) << label;
  EXPECT_TRUE(saved.get()) << "no picture of " << label << " in " << file;
}

// WebKitGTK zooms each page by the font resolution over 96 dpi (Xft.dpi, the
// desktops' text scaling): at every text scale each window gives its page the
// room the page was made for, nothing runs past its right or bottom edge and
// pictures keep their aspect.
TEST(PageWindows, WholeAtEveryTextScale) {
  MirrorHarness h;
  int status = h.run([](MirrorHarness& h) {
    ASSERT_TRUE(h.wait_page_ready());
    // The pictures go beside the test (its working folder is the build's).
    const std::filesystem::path pictures = std::filesystem::absolute("gui-text-scale");
    std::filesystem::create_directories(pictures);
    open_setup_window(*h.app, *h.rig.shared, std::nullopt);
    open_settings_window(*h.app, *h.rig.shared, std::nullopt);
    const PageRequest setup = setup_request(std::nullopt), settings = settings_request(std::nullopt);
    constexpr const char* kMeasure =
        "const d=document.documentElement;"
        "return {iw:innerWidth,ih:innerHeight,sw:d.scrollWidth,sh:d.scrollHeight,ready:document.readyState,"
        "pictures:[...document.images].filter(i=>i.naturalWidth&&i.offsetWidth&&i.offsetHeight)"
        ".map(i=>[i.offsetWidth/i.offsetHeight,i.naturalWidth/i.naturalHeight])"
        // The setup page's square app icon.
        ".concat([...document.querySelectorAll('.hero-icon')].filter(e=>e.offsetHeight).map(e=>[e.offsetWidth/e.offsetHeight,1]))"
        // The mirror's phone screen against the phone's own aspect.
        ".concat(typeof scr!=='undefined'&&typeof aspectInfo==='function'?[(()=>{const a=aspectInfo(),b=scr.getBoundingClientRect();"
        "return [b.width/b.height,a.landscape?a.ratio:1/a.ratio];})()]:[])}";
    struct Want {
      const char* label;
      double width = 0, height = 0;  // the page's own size in CSS pixels; 0: its content's
    };
    const Want wants[] = {{"mirror", 0, 0},
                          {"popover", popover_width("mac"), 0},
                          {"setup", setup.width, setup.height},
                          {"settings", settings.width, settings.height}};
    auto whole = [&](const Want& want, const json& m, int dpi) {
      if (!m.is_object() || m.value("ready", "") != "complete") return false;
      const double iw = m["iw"], ih = m["ih"], sw = m["sw"], sh = m["sh"];
      if (std::abs(m.value("px", 0) - iw * dpi / 96.0) > 1) return false;
      if (want.width && std::abs(iw - want.width) > 1) return false;
      if (want.height && std::abs(ih - want.height) > 1) return false;
      // The scroll sizes round up, the window's down: one pixel is rounding.
      if (sw > iw + 1 || sh > ih + 1) return false;
      for (const auto& p : m["pictures"])
        if (std::abs(p[0].get<double>() / p[1].get<double>() - 1) > 0.03) return false;
      return true;
    };
    auto check_all = [&](int dpi, const char* state) {
      for (const auto& want : wants) {
        json m;
        auto deadline = std::chrono::steady_clock::now() + kWait;
        do {
          json r = h.try_js(kMeasure, want.label);
          m = r.is_object() && r.value("ok", false) ? r["value"] : r;
          // The window's own width in pixels: the page's width at this text scale.
          int px = 0;
          EXPECT_TRUE(h.app->dispatcher().query([&] {
            if (auto w = h.app->get_window(want.label)) gtk_window_get_size(w->gtk_window(), &px, nullptr);
          }));
          if (m.is_object()) m["px"] = px;
          if (whole(want, m, dpi)) break;
          std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        EXPECT_TRUE(whole(want, m, dpi)) << want.label << " (" << state << ") at " << dpi << " dpi: " << m.dump();
        const std::string_view label = want.label;
        const bool per_state = label == "mirror" || label == "popover";
        if (per_state || std::string_view(state) == "live") {
          save_page_picture(*h.app, want.label,
                            pictures / fmt::format("{}{}{}-{}dpi.png", want.label, per_state ? "-" : "",
                                                   per_state ? state : "", dpi));
        }
      }
    };
    post_show_popover(*h.app, *h.rig.shared);
    for (int dpi : {96, 120, 144}) {
      ASSERT_TRUE(h.app->dispatcher().query(
          [dpi] { g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", dpi * 1024, nullptr); }));
      for (const char* menu : {"live", "idle"}) {
        AppState st = h.rig.shared->status.with([menu](AppStatus& s) {
          s.menu = *menu_from_word(menu);
          return s;
        });
        ASSERT_TRUE(h.app->emit_all("app_state", serialize_app_state(st)));
        check_all(dpi, menu);
      }
    }
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace orbilune::windows
