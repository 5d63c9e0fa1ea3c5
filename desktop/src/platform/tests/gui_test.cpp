// The framework in real WebKitGTK under the private X session: test pages
// served from the app scheme call commands, receive events and channel
// messages, and windows report what the window manager did to them.
#include <orbilune/platform/app.hpp>

#include <orbilune/context/access_list.hpp>
#include <orbilune_base/log.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Drives a real Application and its web pages, and checks what native code and page scripts see of
// each other. Harness starts the test body on a second thread once set-up is reached; the body
// opens windows, evaluates scripts and waits. Answers come back through the "report" command and
// window events through a callback, both into state under one mutex and condition variable. A
// window has to report itself ready before a script is sent to it, which open sees to. The last
// tests add a second process and a set-up that fails.
extern char** environ;

namespace orbilune::platform {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Bounds a single wait. The "block" command waits twice as long, so the test's own wait gives up
// first.
constexpr auto kWait = 30s;

// Reports "ready:" and the window's label as soon as its script runs, with the address as a
// string. Harness::open waits for exactly this report.
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><p>test page</p>
<script>
  __ORBILUNE__.core.invoke("report", {id: "ready:" + __ORBILUNE__.window.getCurrentWindow().label, value: location.href});
</script></body></html>)";

// 32-bit FNV-1a; the unsigned multiplication wraps on purpose. It must stay in step with kFnvJs,
// since tests compare the two sums. Empty input gives the start value 2166136261.
uint32_t fnv(const std::vector<uint8_t>& v) {
  uint32_t h = 2166136261u;
  for (uint8_t b : v) h = (h ^ b) * 16777619u;
  return h;
}
// The same sum in the page. Math.imul keeps the low 32 bits, where a plain product would lose
// precision, and >>>0 turns the signed result into the unsigned number C++ has.
constexpr const char* kFnvJs =
    "function fnv(buf){const u=new Uint8Array(buf);let h=2166136261;"
    "for(let i=0;i<u.length;i++){h=Math.imul(h^u[i],16777619)>>>0;}return h>>>0;}";

// Bytes that depend on place and seed, so a shifted, cut or swapped message changes the sum. For i
// = 2 and seed 1: 262 ^ 1 = 263, cut to a byte, 7.
std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131) ^ seed);
  return v;
}

// A copy of the event's data, so the driver thread can look at it after the callback has returned.
struct SeenEvent {
  std::string label;
  WindowEventKind kind;
  PhysicalPosition position;
  PhysicalSize size;
  Theme theme;
};

// One application per test process; the body runs on a driver thread while
// the main thread runs the loop, and ends it with exit(0).
class Harness {
 public:
  // Must be set before run(), which calls it from the driver thread.
  std::function<void(Harness&)> body;
  // Made in run() before the driver starts, and kept afterwards.
  std::unique_ptr<Application> app;
  std::vector<RunEvent> run_events;  // main thread only, read after run
  // Refuses exit requests that carry no code, so closing the last window does not end the loop
  // under a body that is still running. The harness's own exit(0) has a code and passes.
  bool prevent_code_less_exit = true;

  bool single_instance = false;
  std::vector<std::vector<std::string>> second_launches;  // main thread only

  // Blocks until the loop ends and the driver is joined, so what the body wrote can be read
  // without a lock afterwards. Returns the application's status.
  int run() {
    AppConfig cfg;
    cfg.app_id = "org.orbilune.PlatformTest";
    cfg.name = "Orbilune";
    cfg.version = "0.1.0";
    cfg.single_instance = single_instance;
    // The arguments are stored before the "second" report is made, so they are there for whoever
    // waits on it.
    cfg.on_second_instance = [this](Application&, std::vector<std::string> args, std::string cwd) {
      EXPECT_FALSE(cwd.empty());
      second_launches.push_back(std::move(args));
      std::lock_guard lk(mu_);
      reports_["second"] = true;
      cv_.notify_all();
    };
    // Serves one page and answers any other path with a 404, whose text a test reads back through
    // fetch.
    cfg.assets = [](std::string_view path) {
      AssetResponse r;
      if (path == "/t.html") {
        r.content_type = "text/html";
        // strlen leaves the closing zero out of the body.
        r.body.assign(kPage, kPage + std::strlen(kPage));
      } else {
        r.status = 404;
        r.content_type = "text/plain";
        std::string t = "asset not found";
        r.body.assign(t.begin(), t.end());
      }
      return r;
    };
    // The program's own access list.
    cfg.access = [acl = build_access_list()](std::string_view label, std::string_view op) {
      return acl.check(op, label);
    };
    cfg.on_command = [this](Application&, PageCall call, const Responder& respond) { return command(std::move(call), respond); };
    // Events are only appended, so the index seen_ stays valid between waits.
    cfg.on_window_event = [this](Application&, const Window& w, WindowEvent& ev) {
      std::lock_guard lk(mu_);
      events_.push_back({w.label(), ev.kind, ev.position, ev.size, ev.theme});
      cv_.notify_all();
    };
    cfg.on_run_event = [this](Application&, RunEvent& ev) {
      // The decision comes before the copy into run_events, which therefore records refused
      // requests as well.
      if (ev.kind == RunEvent::Kind::exit_requested && !ev.code && prevent_code_less_exit) ev.prevent_exit = true;
      run_events.push_back(ev);
    };
    // Set-up has to return for the loop to turn, and the body waits for things the loop does. Run
    // in place, the body would wait for itself.
    cfg.setup = [this](Application&) -> orbilune_base::Expected<void, std::string> {
      driver_ = std::thread([this] {
        body(*this);
        app->exit(0);
      });
      return {};
    };
    app = std::make_unique<Application>(std::move(cfg));
    char name[] = "platform_gui_test";
    char* argv[] = {name, nullptr};
    int status = app->run(1, argv);
    // Not joinable when the application ended without reaching set-up.
    if (driver_.joinable()) driver_.join();
    return status;
  }

  // Fills in only what the caller left unset, then returns once the page's script has run. The
  // ready report stays in reports_, so a second open under the same label would not wait for its
  // page.
  Window open(const std::string& label, WindowOptions o = {}) {
    o.label = label;
    if (o.url.empty()) o.url = "t.html";
    if (o.title.empty()) o.title = label;
    if (!o.inner_size) o.inner_size = LogicalSize{320, 240};
    auto w = app->build_window(std::move(o));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    if (!w) throw std::runtime_error("no window");
    EXPECT_TRUE(wait("ready:" + label).is_string());
    return *w;
  }

  // The value a page reported under `id`; fails the test after kWait.
  json wait(const std::string& id) {
    // Reports are not erased, so one that came before this call is found at once. For the same
    // reason an id should serve for one answer only. A timeout gives null.
    std::unique_lock lk(mu_);
    bool ok = cv_.wait_for(lk, kWait, [&] { return reports_.count(id) > 0; });
    EXPECT_TRUE(ok) << "no report " << id;
    if (!ok) return json();
    return reports_[id];
  }

  // Runs an async body in a page: {"ok": bool, "value": result or error}.
  json js(const Window& w, const std::string& body) {
    // A fresh id for each call keeps answers apart. counter_ needs no lock because js is called
    // from the driver thread.
    std::string id = "js" + std::to_string(++counter_);
    // The body sits in an async function of its own, so it may use await and return. A rejection
    // with a string keeps its text; any other thrown value gets "thrown: " in front, so a script
    // error cannot pass for a command's rejection.
    std::string script = std::string("(async()=>{const I=__ORBILUNE__.core.invoke;") + kFnvJs +
                         "let r;try{r={ok:true,value:await(async()=>{" + body +
                         "})()};}catch(e){r={ok:false,value:(typeof e==='string'?e:'thrown: '+String(e))};}"
                         "await I('report',{id:" + json(id).dump() + ",value:r===undefined?null:r});})();";
    // eval only hands the script over. The result arrives through "report", which is why a label
    // without framework rights can still be tested.
    EXPECT_TRUE(w.eval(script));
    json r = wait(id);
    // A body that returns nothing has the value undefined, which JSON leaves out; null takes its
    // place here.
    if (r.is_object() && !r.contains("value")) r["value"] = nullptr;
    return r;
  }

  // Waits for a window event matching `pred`, from the first unseen one.
  bool wait_event(const std::function<bool(const SeenEvent&)>& pred) {
    // seen_ carries over between calls, and events that do not match are used up too. With "moved"
    // then "resized" recorded, waiting for "resized" skips "moved" for good, so waits must follow
    // the order of the events.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] {
      for (; seen_ < events_.size(); ++seen_)
        if (pred(events_[seen_])) {
          // Steps past the match before returning, so the next call cannot find the same event
          // again.
          ++seen_;
          return true;
        }
      return false;
    });
  }
  std::vector<SeenEvent> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  // What `expr` gives in a page of another origin, in a plain web view that
  // shares the app's web context (its title carries the answer).
  std::string foreign_page_sees(const std::string& expr) {
    // GTK objects belong to the main thread, so building, reading and releasing the view all go
    // through the dispatcher.
    auto view = app->dispatcher().query([expr] {
      // The view sits in no container; sinking its floating reference makes it ours until the
      // unref below.
      auto* v = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(webkit_web_context_get_default())));
      std::string html = "<!doctype html><title>-</title><script>document.title=String(" + expr + ")</script>";
      // The base address gives the page an origin other than the app's without any server.
      webkit_web_view_load_html(v, html.c_str(), "http://localhost/");
      return v;
    });
    if (!view) return "";
    std::string title;
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      // A null or empty title, or the initial "-", means the script has not run yet, and the poll
      // goes on.
      title = app->dispatcher().query([v = *view] {
        const char* t = webkit_web_view_get_title(v);
        return std::string(t ? t : "");
      }).value_or("");
      if (!title.empty() && title != "-") break;
      std::this_thread::sleep_for(20ms);
    }
    (void)app->dispatcher().query([v = *view] { g_object_unref(v); });
    return title;
  }

  // Null when the label has opened no channel, so callers check before use.
  std::shared_ptr<VideoChannel> channel(const std::string& label) {
    std::lock_guard lk(mu_);
    return channels_[label];
  }

  // A gate stays open once opened, so it does not matter whether the command is already waiting.
  void open_gate(const std::string& gate) {
    std::lock_guard lk(mu_);
    open_gates_.insert(gate);
    cv_.notify_all();
  }
  // Looks without waiting, for showing that something has not happened yet.
  bool reported(const std::string& id) {
    std::lock_guard lk(mu_);
    return reports_.count(id) > 0;
  }

 private:
  // The first member of a reply marks an error, whose text reaches the page as it stands; a
  // success carries JSON text. Returning false means the name is unknown, which the page sees as
  // "not found".
  bool command(PageCall call, const Responder& respond) {
    if (call.name == "report") {
      std::lock_guard lk(mu_);
      reports_[call.args.value("id", "")] = call.args.value("value", json());
      cv_.notify_all();
      respond({false, "null"});
    } else if (call.name == "echo") {
      respond({false, call.args.dump()});
    } else if (call.name == "echo_bytes") {
      // Sent back as a JSON array of numbers, empty when the call carried no bytes.
      respond({false, json(call.bytes.value_or(std::vector<uint8_t>{})).dump()});
    } else if (call.name == "fail") {
      respond({true, "boom: " + call.args.value("text", "")});
    } else if (call.name == "later") {
      // Answered from another thread, after the handler returned.
      std::thread([respond, t = call.args.value("text", "")] { respond({true, "later: " + t}); }).detach();
    } else if (call.name == "block") {
      // Holds its command thread until the test opens the gate.
      const std::string gate = call.args.value("gate", "");
      std::unique_lock lk(mu_);
      // Tells the test that the command is really running, not just queued. The wait below
      // releases mu_, so other reports and events still get in.
      reports_["blocking:" + gate] = call.label;
      cv_.notify_all();
      bool opened = cv_.wait_for(lk, 2 * kWait, [&] { return open_gates_.count(gate) > 0; });
      // The answer goes out without mu_ held, so it cannot hold up other threads that need the
      // lock.
      lk.unlock();
      respond({false, json(opened ? "released" : "timed out").dump()});
      std::lock_guard again(mu_);
      // Set only after respond has returned, so a test can tell that a late answer has been handed
      // over.
      reports_["answered:" + gate] = true;
      cv_.notify_all();
    } else if (call.name == "silent") {
      // Never answered: dropping the responder must still settle the promise.
    } else if (call.name == "open_channel") {
      auto ch = call.resolve_channel(call.args.value("channel", json()));
      if (!ch) {
        respond({true, ch.error()});
      } else {
        std::lock_guard lk(mu_);
        // Stored before the answer, so once the page's promise settles, channel() finds it. A
        // second channel from the same label replaces the first.
        channels_[call.label] = *ch;
        respond({false, "null"});
      }
    } else {
      return false;
    }
    return true;
  }

  std::thread driver_;
  // Guards the reports, channels, open gates, events and seen_.
  std::mutex mu_;
  // Shared by waits for different things, hence notify_all: each waiter wakes and checks its own
  // condition.
  std::condition_variable cv_;
  std::map<std::string, json> reports_;
  // Shared ownership keeps a channel object usable after its window is gone, so a test can still
  // try to send on it.
  std::map<std::string, std::shared_ptr<VideoChannel>> channels_;
  std::set<std::string> open_gates_;
  std::vector<SeenEvent> events_;
  // Index of the first event no wait has looked at; at most events_.size().
  std::size_t seen_ = 0;
  int counter_ = 0;
};

// The shape js returns. ok({0, 255, 7}) holds the array [0,255,7], while a list of pairs that each
// begin with a string becomes an object.
json ok(json v) { return json{{"ok", true}, {"value", std::move(v)}}; }
json err(std::string t) { return json{{"ok", false}, {"value", std::move(t)}}; }

TEST(PlatformGui, InvokeRepliesRejectsAndAppliesTheAccessList) {
  Harness h;
  h.body = [](Harness& h) {
    Window setup = h.open("setup");
    Window other = h.open("other");  // not one of the four labels
    struct Case {
      const Window* w;
      const char* body;
      json want;
    };
    // The errors tell two refusals apart: "not allowed by ACL" for an operation the list does not
    // give to this label, and "not found" for a name that nothing carries out. The "other" window
    // may call the program's commands but none of the framework operations tried here.
    const Case cases[] = {
        {&setup, "return await I('echo',{a:[1,'\\u00e9',null],b:{c:true}})", ok({{"a", {1, "é", nullptr}}, {"b", {{"c", true}}}})},
        {&setup, "return await I('echo')", ok(json::object())},
        {&setup, "return await I('echo_bytes',new Uint8Array([0,255,7]))", ok({0, 255, 7})},
        {&setup, "return await I('fail',{text:'bad'})", err("boom: bad")},
        {&setup, "return await I('later',{text:'x'})", err("later: x")},
        {&setup, "return await I('silent',{})", err("the command gave no answer")},
        {&setup, "return await I('nope',{})", err("Command nope not found")},
        {&setup, "return await I('window|bogus',{})", err("Command window|bogus not allowed by ACL")},
        // Shaped like an operation, but in no framework group.
        {&setup, "return await I('foo|bar',{})", err("Command foo|bar not found")},
        // On the list, but not one this framework carries out.
        {&setup, "return await I('window|title',{})", err("Command window|title not found")},
        {&setup,
         "const w=__ORBILUNE__.window.getCurrentWindow();return [await __ORBILUNE__.app.getName(),"
         "await __ORBILUNE__.app.getVersion(),await w.scaleFactor(),w.label]",
         ok({"Orbilune", "0.1.0", 1, "setup"})},
        {&other, "return await I('echo',{x:1})", ok({{"x", 1}})},
        {&other, "return await __ORBILUNE__.app.getName()", err("Command app|name not allowed by ACL")},
        {&other, "return await __ORBILUNE__.event.listen('app_state',()=>{})", err("Command event|listen not allowed by ACL")},
        {&other, "return await __ORBILUNE__.window.getCurrentWindow().hide()", err("Command window|hide not allowed by ACL")},
        {&other, "return await I('window|set_title',{title:'x'})", err("Command window|set_title not allowed by ACL")},
    };
    for (const auto& c : cases) EXPECT_EQ(h.js(*c.w, c.body), c.want) << c.body;
  };
  EXPECT_EQ(h.run(), 0);
}

TEST(PlatformGui, ACommandThatWaitsHoldsNeitherTheLoopNorOtherPagesAndLateRepliesToAGonePageAreDropped) {
  Harness h;
  h.body = [](Harness& h) {
    Window setup = h.open("setup");
    Window popover = h.open("popover");
    Window mirror = h.open("mirror");
    // js returns after listen has settled, so the event emitted later cannot come too early for
    // the handler.
    ASSERT_EQ(h.js(popover,
                   "await __ORBILUNE__.event.listen('tick',(e)=>I('report',{id:'tick:'+e.payload,value:true}));"
                   "return true"),
              ok(true));

    // The setup page waits in a command; a later call of the same page waits behind it.
    ASSERT_TRUE(setup.eval("window.order=[];const I=__ORBILUNE__.core.invoke;"
                           "I('block',{gate:'a'}).then((v)=>{order.push('block');I('report',{id:'a-done',value:v})});"
                           "I('echo',{n:2}).then((v)=>{order.push('echo');I('report',{id:'order',value:order})});"));
    // Without this, the checks below could pass before the command had begun to block.
    ASSERT_EQ(h.wait("blocking:a"), json("setup"));

    // Meanwhile the loop turns: a timer keeps firing, events reach a page,
    // and another page's calls and framework operations are answered.
    std::atomic<int> ticks{0};
    // The callback writes to ticks on this thread's stack, so the source must be removed before
    // the body returns. That happens in the last query.
    auto timer = h.app->dispatcher().query([&ticks] {
      return g_timeout_add(10, +[](gpointer p) -> gboolean {
        static_cast<std::atomic<int>*>(p)->fetch_add(1);
        return G_SOURCE_CONTINUE;
      }, &ticks);
    });
    ASSERT_TRUE(timer.has_value());
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (ticks.load() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_GE(ticks.load(), 5);
    EXPECT_TRUE(h.app->emit_all("tick", "1"));
    EXPECT_EQ(h.wait("tick:1"), json(true));
    // Answered while the setup page's command still holds its thread.
    EXPECT_EQ(h.js(popover, "return await I('echo',{x:1})"), ok({{"x", 1}}));
    EXPECT_EQ(h.js(popover, "return await __ORBILUNE__.app.getName()"), ok("Orbilune"));
    // Shows that the block lasted through all the checks above.
    EXPECT_FALSE(h.reported("a-done"));

    h.open_gate("a");
    EXPECT_EQ(h.wait("a-done"), json("released"));
    // The echo was quick but had to wait its turn: calls of one page are answered in order.
    EXPECT_EQ(h.wait("order"), json({"block", "echo"}));

    // A page that goes while its command runs: the late answer is dropped and
    // the others carry on.
    ASSERT_TRUE(mirror.eval("__ORBILUNE__.core.invoke('block',{gate:'b'})"));
    ASSERT_EQ(h.wait("blocking:b"), json("mirror"));
    ASSERT_TRUE(mirror.destroy());
    // The loop takes up queued work in order, so when this empty query returns, whatever was
    // queued before it is done.
    ASSERT_TRUE(h.app->dispatcher().query([] {}).has_value());  // the destroy has run
    EXPECT_FALSE(mirror.exists());
    h.open_gate("b");
    EXPECT_EQ(h.wait("answered:b"), json(true));
    ASSERT_TRUE(h.app->dispatcher().query([] {}).has_value());  // the answer's hand-over has run
    EXPECT_EQ(h.js(setup, "return await I('echo',{y:2})"), ok({{"y", 2}}));
    EXPECT_EQ(h.js(popover, "return await I('echo',{z:3})"), ok({{"z", 3}}));
    ASSERT_TRUE(h.app->dispatcher().query([id = *timer] { g_source_remove(id); }).has_value());
  };
  EXPECT_EQ(h.run(), 0);
}

TEST(PlatformGui, PagesAreSecureAndCannotLeaveTheApp) {
  // Made before the run so that it catches the refusals; its lines are read once the loop has
  // ended.
  orbilune_log::CaptureSink logs;
  Harness h;
  h.body = [&](Harness& h) {
    Window setup = h.open("setup");
    // VideoDecoder exists only in secure contexts, so its type backs up isSecureContext.
    EXPECT_EQ(h.js(setup,
                   "localStorage.setItem('k','v');return [isSecureContext,typeof VideoDecoder,"
                   "localStorage.getItem('k'),location.href]"),
              ok({true, "function", "v", "orbilune-ui://localhost/t.html"}));
    // Different ways out: a changed address, a local file, the program's own link scheme, a frame
    // and a link that wants a new window.
    const char* away[] = {
        "location.href='http://127.0.0.1:9/x'",
        "location.href='https://127.0.0.1:9/x'",
        "location.href='file:///etc/hostname'",
        "location.assign('orbilune://pair?h=127.0.0.1&p=1&k=abc')",
        "const f=document.createElement('iframe');f.src='http://127.0.0.1:9/f';document.body.appendChild(f)",
        "const a=document.createElement('a');a.href='orbilune-ui://localhost/t.html';a.target='_blank';"
        "document.body.appendChild(a);a.click()",
    };
    // The 300 ms give a navigation time to take hold. Had one replaced the document, the script
    // would have gone with it and js would fail for want of a report.
    for (const char* step : away) {
      // Still the same document afterwards: its variables survive.
      EXPECT_EQ(h.js(setup, std::string("window.mark=1;") + step +
                                ";await new Promise(r=>setTimeout(r,300));return [window.mark,location.href]"),
                ok({1, "orbilune-ui://localhost/t.html"}))
          << step;
    }
    // A refused window gives null in the page, and the count below shows that none was made
    // natively either.
    EXPECT_EQ(h.js(setup, "return window.open('orbilune-ui://localhost/t.html')===null"), ok(true));
    EXPECT_EQ(h.app->windows().size(), 1u);
    EXPECT_EQ(h.js(setup, "const r=await fetch('orbilune-ui://localhost/missing.css');return [r.status,await r.text()]"),
              ok({404, "asset not found"}));
  };
  EXPECT_EQ(h.run(), 0);
  int refused = 0;
  // Adds one for each line that holds the word, however often it occurs there.
  for (auto& line : logs.texts("orbilune::platform")) refused += line.find("refused") != std::string::npos;
  EXPECT_GE(refused, 2);  // WebKit stops some of them before asking
  EXPECT_TRUE(logs.contains("orbilune://pair"));
}

TEST(PlatformGui, EventsFromSeveralThreadsArriveInOrderPerSender) {
  Harness h;
  h.body = [](Harness& h) {
    const std::string listen =
        "window.seq=[];window.only=0;const L=__ORBILUNE__.event.listen;"
        "await L('seq',(e)=>seq.push(e.payload));await L('only',()=>only++);"
        "await L('done',(e)=>I('report',{id:'done:'+e.payload+':'+__ORBILUNE__.window.getCurrentWindow().label,"
        "value:{seq,only}}));"
        "const un=await L('seq',()=>{throw new Error('unlistened handler ran')});un();return true";
    Window a = h.open("setup");
    Window b = h.open("popover");
    // The page gathers "seq" payloads in a list and counts "only" events; "done" makes it report
    // both. The handler that is taken off again throws, to make plain that it must not run.
    ASSERT_EQ(h.js(a, listen), ok(true));
    ASSERT_EQ(h.js(b, listen), ok(true));

    // Each page should get 4 * 100 = 400 "seq" events. Only the popover gets "only", once per
    // thread, so 4 there and 0 in the setup page.
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // A closing script tag, a line separator and both quotes would break a payload pasted
          // carelessly into a script.
          std::string text = json{{"t", t}, {"n", i}, {"s", "</script>\u2028\"'"}}.dump();
          EXPECT_TRUE(h.app->emit_all("seq", text));
        }
        EXPECT_TRUE(h.app->emit_to("popover", "only", "{}"));
      });
    // "done" must be sent after every sender has finished, or the reported lists could be
    // incomplete.
    for (auto& th : threads) th.join();
    // Text that is not JSON and a label without a window are both refused with false.
    EXPECT_FALSE(h.app->emit_all("seq", "{not json"));
    EXPECT_FALSE(h.app->emit_to("nobody", "seq", "1"));
    EXPECT_TRUE(h.app->emit_all("done", "1"));

    for (const char* label : {"setup", "popover"}) {
      json got = h.wait(std::string("done:1:") + label);
      ASSERT_TRUE(got.is_object()) << label;
      EXPECT_EQ(got["only"], std::string(label) == "popover" ? kThreads : 0) << label;
      // The next number expected from each thread. Threads may interleave freely: t0 n0, t1 n0, t0
      // n1 passes, but t0 n1 before t0 n0 fails.
      std::vector<int> next(kThreads, 0);
      ASSERT_EQ(got["seq"].size(), std::size_t(kThreads * kEach)) << label;
      for (auto& e : got["seq"]) {
        int t = e["t"];
        EXPECT_EQ(e["n"], next[t]++) << label;
        EXPECT_EQ(e["s"], "</script>\u2028\"'");
      }
    }

    // Focus moving between the two windows reaches both pages.
    const std::string focus =
        "const w=__ORBILUNE__.window.getCurrentWindow();"
        "await w.onFocusChanged((e)=>I('report',{id:'focus:'+w.label+':'+e.payload,value:true}));return true";
    ASSERT_EQ(h.js(a, focus), ok(true));
    ASSERT_EQ(h.js(b, focus), ok(true));
    // One call makes two events: the setup page gains focus and the popover loses it.
    EXPECT_TRUE(a.set_focus());
    EXPECT_EQ(h.wait("focus:setup:true"), json(true));
    EXPECT_EQ(h.wait("focus:popover:false"), json(true));
    EXPECT_EQ(a.is_focused().value_or(false), true);
  };
  EXPECT_EQ(h.run(), 0);
}

TEST(PlatformGui, ChannelMessagesArriveWholeInOrderAndAsWritten) {
  Harness h;
  h.body = [](Harness& h) {
    Window mirror = h.open("mirror");
    Window other = h.open("settings");
    // The web process's reader carries the channel: the page never fetches it.
    ASSERT_EQ(h.js(mirror,
                   "window.__fetched=[];const f=window.fetch;"
                   "window.fetch=(u,o)=>{window.__fetched.push(String(u));return f(u,o)};return true"),
              ok(true));
    // The first channel of a page has id 1, which is used again further down. The channel is kept
    // on the window so that a later script can change its handler.
    ASSERT_EQ(h.js(mirror,
                   "let n=0;const ch=new __ORBILUNE__.core.Channel();window.__ch=ch;"
                   "ch.onmessage=(m)=>{const i=n++;I('report',{id:'msg'+i,value:{len:m.byteLength,sum:fnv(m),"
                   "ab:m instanceof ArrayBuffer}})};"
                   "await I('open_channel',{channel:ch});return ch.id"),
              ok(1));
    auto ch = h.channel("mirror");
    ASSERT_TRUE(ch);
    // Reaches from an empty message, which must arrive too, up to 2 MiB.
    const std::size_t sizes[] = {0, 1, 9, 64 * 1024, 2 * 1024 * 1024};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      auto m = pattern(sizes[i], uint8_t(i));
      ASSERT_TRUE(ch->send(m));
      // Each one must be there before the next is written.
      EXPECT_EQ(h.wait("msg" + std::to_string(i)),
                (json{{"len", sizes[i]}, {"sum", fnv(m)}, {"ab", true}}))
          << sizes[i];
    }
    // A stream written back to back: each unit one message, whole and in
    // order, key frames far above a pipe read's 8 KiB too.
    std::vector<std::vector<uint8_t>> burst;
    json want = json::array();
    for (std::size_t i = 0; i < 60; ++i) {
      // Every twelfth unit is large: i = 0 gives 307200 bytes and i = 12 gives 307212. The others
      // vary between 9 and 20008: i = 1 gives 986, i = 21 gives 526.
      burst.push_back(pattern(i % 12 == 0 ? 300 * 1024 + i : 9 + (i * 977) % 20000, uint8_t(i + 7)));
      want.push_back(json{{"len", burst.back().size()}, {"sum", fnv(burst.back())}});
    }
    // The new handler is in place when js returns, before the first unit is sent. It reports once,
    // at the sixtieth message.
    ASSERT_EQ(h.js(mirror,
                   "window.__burst=[];const ch=window.__ch;"
                   "ch.onmessage=(m)=>{window.__burst.push({len:m.byteLength,sum:fnv(m)});"
                   "if(window.__burst.length===60)I('report',{id:'burst',value:window.__burst})};return true"),
              ok(true));
    for (auto& m : burst) ASSERT_TRUE(ch->send(m));
    EXPECT_EQ(h.wait("burst"), want);
    // Stays empty through all the messages, so none of them came by way of fetch.
    EXPECT_EQ(h.js(mirror, "return window.__fetched"), ok(json::array()));

    // Only the app's own top documents get the reader: neither the page's
    // scripts (the page API takes it off the window), nor a frame in it, nor
    // a page of another origin.
    EXPECT_EQ(h.js(mirror,
                   "const fr=document.createElement('iframe');document.body.append(fr);"
                   "return [typeof window.__orbiluneNativeChannel,typeof fr.contentWindow.__orbiluneNativeChannel]"),
              ok(json::array({"undefined", "undefined"})));
    EXPECT_EQ(h.foreign_page_sees("typeof window.__orbiluneNativeChannel"), "undefined");

    // The same id from another page is that page's own channel, never the
    // mirror's: what is sent on it does not reach the mirror.
    ASSERT_EQ(h.js(other, "await I('open_channel',{channel:{__channel:1}});return true"), ok(true));
    auto foreign = h.channel("settings");
    ASSERT_TRUE(foreign);
    EXPECT_NE(foreign.get(), ch.get());
    // The id must be a number; the string '1' is turned down.
    EXPECT_EQ(h.js(other, "return await I('open_channel',{channel:{__channel:'1'}})"), err("not a channel"));

    ASSERT_TRUE(mirror.destroy());
    ASSERT_TRUE(h.app->dispatcher().query([] {}).has_value());  // the destroy has run
    EXPECT_FALSE(mirror.exists());
    // The test still owns the channel object, but its page is gone, so the send reports failure.
    EXPECT_FALSE(ch->send({1, 2, 3}));
    EXPECT_FALSE(h.app->get_window("mirror"));
  };
  EXPECT_EQ(h.run(), 0);
}

TEST(PlatformGui, WindowsShrinkMoveCloseAndReportTheirEvents) {
  Harness h;
  h.body = [](Harness& h) {
    auto mon = h.app->primary_monitor();
    // Two layers: whether the query worked, and whether there is a monitor. The point far outside
    // below gives success with nothing in it.
    ASSERT_TRUE(mon.has_value());
    ASSERT_TRUE(mon->has_value());
    EXPECT_EQ((*mon)->position, (PhysicalPosition{0, 0}));
    EXPECT_EQ((*mon)->size, (PhysicalSize{1280, 800}));
    auto at = h.app->monitor_from_point(640, 400);
    ASSERT_TRUE(at && at->has_value());
    // No panel reserves a strip here: the work area is the whole monitor.
    EXPECT_EQ((*at)->work_position, (PhysicalPosition{0, 0}));
    EXPECT_EQ((*at)->work_size, (PhysicalSize{1280, 800}));
    auto nowhere = h.app->monitor_from_point(5000, 5000);
    ASSERT_TRUE(nowhere.has_value());
    EXPECT_FALSE(nowhere->has_value());

    WindowOptions o;
    o.resizable = false;
    o.decorations = false;
    o.inner_size = LogicalSize{400, 300};
    o.position = LogicalPosition{10, 20};
    Window pop = h.open("popover", o);
    // Uses wait_event, so the calls must follow the order in which the sizes are set.
    auto sized = [&](uint32_t w, uint32_t hh) {
      return h.wait_event([&](const SeenEvent& e) {
        return e.label == "popover" && e.kind == WindowEventKind::resized && e.size == PhysicalSize{w, hh};
      });
    };
    EXPECT_TRUE(sized(400, 300));
    EXPECT_TRUE(pop.set_size({200, 150}));  // smaller than it was built
    EXPECT_TRUE(sized(200, 150));
    EXPECT_EQ(h.js(pop, "await __ORBILUNE__.window.getCurrentWindow().setSize(new __ORBILUNE__.dpi.LogicalSize(180,120));return true"),
              ok(true));
    EXPECT_TRUE(sized(180, 120));
    // Logical 180 by 120 is the same in physical pixels, the scale factor here being 1.
    auto inner = pop.inner_size();
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(*inner, (PhysicalSize{180, 120}));

    EXPECT_TRUE(pop.set_position({50, 60}));
    EXPECT_TRUE(h.wait_event([](const SeenEvent& e) {
      return e.label == "popover" && e.kind == WindowEventKind::moved && e.position == PhysicalPosition{50, 60};
    }));
    EXPECT_EQ(h.js(pop, "const p=await __ORBILUNE__.window.getCurrentWindow().outerPosition();return [p.x,p.y]"),
              ok({50, 60}));
    // The theme reaches the page's colour-scheme query.
    const char* scheme = "return matchMedia('(prefers-color-scheme: dark)').matches";
    EXPECT_TRUE(pop.set_theme(Theme::dark));
    EXPECT_EQ(h.js(pop, scheme), ok(true));
    EXPECT_TRUE(pop.set_theme(Theme::light));
    EXPECT_EQ(h.js(pop, scheme), ok(false));
    // Takes the window's own theme away, so that it follows the desktop again for the steps below.
    EXPECT_TRUE(pop.set_theme(std::nullopt));
    // The desktop's colour scheme turning dark and back is a theme change.
    auto scheme_to = [&](const char* value) {
      // Written on the main thread, where the application's loop then delivers the change.
      ASSERT_TRUE(h.app->dispatcher().query([value] {
        GSettings* gs = g_settings_new("org.gnome.desktop.interface");
        g_settings_set_string(gs, "color-scheme", value);
        g_object_unref(gs);
      }));
    };
    auto themed = [&](Theme t) {
      return h.wait_event([t](const SeenEvent& e) { return e.kind == WindowEventKind::theme_changed && e.theme == t; });
    };
    scheme_to("prefer-dark");
    EXPECT_TRUE(themed(Theme::dark));
    scheme_to("default");
    EXPECT_TRUE(themed(Theme::light));

    // The fallback is always the wrong answer, false here and true after a hide, so a failed query
    // cannot pass.
    EXPECT_EQ(pop.is_visible().value_or(false), true);
    EXPECT_TRUE(pop.hide());
    EXPECT_EQ(pop.is_visible().value_or(true), false);

    // Before the first input a focus request waits for the server's time. A
    // hide meanwhile (a second click on the tray icon) wins: once the time
    // comes the window stays hidden.
    EXPECT_TRUE(pop.show());
    std::promise<void> timed;
    // All in one query: the loop cannot turn between the steps, so the server's time cannot arrive
    // before the hide.
    ASSERT_TRUE(h.app->dispatcher().query([&] {
      // The case exists only while no input has been seen, so this is checked first.
      EXPECT_EQ(gdk_x11_display_get_user_time(gdk_display_get_default()), 0u) << "not before the first input";
      EXPECT_TRUE(pop.set_focus());
      EXPECT_TRUE(pop.hide());
      // Times come in order: this one comes after the focus request's.
      with_server_time(pop.gtk_window(), [&](std::uint32_t) { timed.set_value(); });
    }));
    // By now the earlier focus request has had its time as well, and the window must still be
    // hidden.
    ASSERT_EQ(timed.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(pop.is_visible().value_or(true), false);

    // A close the window refuses leaves it; a destroy skips the question.
    WindowOptions keep;
    keep.on_event = [](const Window&, WindowEvent& ev) {
      if (ev.kind == WindowEventKind::close_requested) ev.prevent_close = true;
    };
    Window settings = h.open("settings", keep);
    EXPECT_TRUE(settings.close());
    EXPECT_TRUE(h.wait_event([](const SeenEvent& e) {
      return e.label == "settings" && e.kind == WindowEventKind::close_requested;
    }));
    EXPECT_TRUE(settings.exists());
    EXPECT_TRUE(settings.destroy());
    EXPECT_TRUE(h.wait_event([](const SeenEvent& e) { return e.label == "settings" && e.kind == WindowEventKind::destroyed; }));
    EXPECT_FALSE(settings.exists());
    // A handle outlives its window; calls on it then report failure.
    EXPECT_FALSE(settings.show());
    EXPECT_FALSE(settings.is_visible().has_value());

    // The last window goes: a code-less exit request, which the test refuses.
    EXPECT_TRUE(pop.close());
    EXPECT_TRUE(h.wait_event([](const SeenEvent& e) { return e.label == "popover" && e.kind == WindowEventKind::destroyed; }));
    // The loop still runs with no window left, because the request to exit was refused.
    EXPECT_TRUE(h.app->windows().empty());
    // An address outside the app's own scheme yields no window.
    WindowOptions foreign;
    foreign.label = "x";
    foreign.url = "http://127.0.0.1/";
    EXPECT_FALSE(h.app->build_window(foreign).has_value());
  };
  EXPECT_EQ(h.run(), 0);
  // Refused once for the last window, then the test's own exit(0).
  ASSERT_EQ(h.run_events.size(), 3u);
  EXPECT_EQ(h.run_events[0].kind, RunEvent::Kind::exit_requested);
  EXPECT_FALSE(h.run_events[0].code);
  EXPECT_EQ(h.run_events[1].code, std::optional<int>(0));
  EXPECT_EQ(h.run_events[2].kind, RunEvent::Kind::exit);
}

// The same binary again, as a second copy of the application.
int run_second_copy() {
  // On Linux this names the running binary, so the copy has the same tests in it.
  std::string self = "/proc/self/exe";
  std::vector<std::string> args{self, "--gtest_filter=PlatformGui.ASecondCopyHandsOverAndExitsZero", "extra-arg"};
  std::vector<char*> argv;
  // The pointers refer into args, which must not change until the spawn is done; the list has to
  // end with a null.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets it through environ. It is removed right after the spawn, so this process does
  // not take itself for the copy.
  setenv("PLATFORM_TEST_SECOND_COPY", "1", 1);
  pid_t pid = -1;
  // Returns the error number itself, 0 for success.
  int rc = posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ);
  unsetenv("PLATFORM_TEST_SECOND_COPY");
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit status lies between 0 and 255, so -1 stands clearly for a failed spawn or an end by
  // signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlatformGui, PressingADragRegionMovesTheWindow) {
  Harness h;
  h.body = [](Harness& h) {
    WindowOptions o;
    o.decorations = false;
    o.position = LogicalPosition{100, 100};
    o.inner_size = LogicalSize{300, 200};
    Window w = h.open("popover", o);
    // Waits two animation frames, so the new region has been laid out before it is pressed.
    ASSERT_EQ(h.js(w,
                   "document.body.style.margin='0';document.body.insertAdjacentHTML('afterbegin',"
                   "'<div data-orbilune-drag-region style=\"position:fixed;left:0;top:0;right:0;height:80px\"></div>');"
                   "await new Promise(r=>requestAnimationFrame(()=>requestAnimationFrame(r)));return true"),
              ok(true));
    // Where the window manager has put it, once it stays there: under load it
    // may still be settling, or be placed elsewhere than asked.
    PhysicalPosition start{-1, -1};
    // Two equal readings 200 ms apart count as settled; it gives up looking after 50 rounds, about
    // ten seconds.
    for (int i = 0; i < 50; ++i) {
      auto p = w.outer_position();
      ASSERT_TRUE(p) << p.error();
      if (*p == start) break;
      start = *p;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Paced like a hand, so the window manager follows each step.
    const std::string drag = fmt::format(
        "xdotool mousemove {} {} mousedown 1 sleep 0.2 mousemove {} {} sleep 0.2 mousemove {} {} sleep 0.2 mouseup 1",
        start.x + 30, start.y + 20, start.x + 80, start.y + 50, start.x + 130, start.y + 80);
    ASSERT_EQ(std::system(drag.c_str()), 0);
    // The pointer goes from +30,+20, inside the 80 pixel high region, to +130,+80, so the window
    // moves by 100,60. From 100,100 that is 200,160.
    const PhysicalPosition end{start.x + 100, start.y + 60};
    EXPECT_TRUE(h.wait_event([&](const SeenEvent& e) { return e.kind == WindowEventKind::moved && e.position == end; }))
        << "from " << start.x << "," << start.y;
  };
  EXPECT_EQ(h.run(), 0);
}

TEST(PlatformGui, ASecondCopyHandsOverAndExitsZero) {
  if (getenv("PLATFORM_TEST_SECOND_COPY")) {
    // The second copy: it must end with 0 before its set-up could run.
    AppConfig cfg;
    // The same id as the first copy's, by which the two find each other.
    cfg.app_id = "org.orbilune.PlatformTest";
    cfg.setup = [](Application&) -> orbilune_base::Expected<void, std::string> {
      ADD_FAILURE() << "the second copy ran its set-up";
      return {};
    };
    Application app(std::move(cfg));
    char name[] = "platform_gui_test";
    char extra[] = "extra-arg";
    char* argv[] = {name, extra, nullptr};
    int status = app.run(2, argv);
    EXPECT_EQ(status, 0);
    // _exit ends the process on the spot, so the child does not go on to the parent's half of the
    // test. The 3 carries a failed expectation back to the parent.
    if (::testing::Test::HasFailure()) _exit(3);
    _exit(status);
  }
  Harness h;
  h.single_instance = true;
  // Not 0, so the test fails if the body never gets to the copy.
  int second_status = -1;
  h.body = [&](Harness& h) {
    // Waits for the child on the driver thread, while the main loop stays free to take the
    // hand-over. On the main thread the two processes would wait for each other.
    second_status = run_second_copy();
    EXPECT_EQ(h.wait("second"), json(true));
  };
  EXPECT_EQ(h.run(), 0);
  EXPECT_EQ(second_status, 0);
  ASSERT_EQ(h.second_launches.size(), 1u);
  EXPECT_EQ(h.second_launches[0].back(), "extra-arg");
}

TEST(PlatformGui, WithoutABusAFailedSetupStillEndsTheProgramWithStatusOne) {
  orbilune_log::CaptureSink logs;
  // Without a session bus the copy runs on its own, with a warning.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  AppConfig cfg;
  cfg.app_id = "org.orbilune.PlatformTest";
  cfg.single_instance = true;
  bool ran = false;
  // Fails on purpose. No driver thread is needed, since the failed set-up itself ends the run,
  // with status 1.
  cfg.setup = [&](Application&) -> orbilune_base::Expected<void, std::string> {
    ran = true;
    return orbilune_base::unexpected(std::string("no tray"));
  };
  Application app(std::move(cfg));
  char name[] = "platform_gui_test";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(app.run(1, argv), 1);
  // Shows that the missing bus did not stop the program before its set-up.
  EXPECT_TRUE(ran);
  EXPECT_TRUE(logs.contains("no session bus, running without single instance"));
  EXPECT_TRUE(logs.contains("Failed to setup app: no tray"));
  // GLib's own messages join our log under the layer's target.
  g_log("Gtk", G_LOG_LEVEL_WARNING, "a gtk warning %d", 1);
  g_log("WebKit", G_LOG_LEVEL_WARNING, "a webkit warning");
  g_log("GLib-GIO", G_LOG_LEVEL_CRITICAL, "a gio critical");
  // True if a line logged under the target contains the text, whatever surrounds it.
  auto has = [&](const char* target, const char* text) {
    for (auto& t : logs.texts(target))
      if (t.find(text) != std::string::npos) return true;
    return false;
  };
  // The WebKit domain has a target of its own; Gtk and GLib-GIO share "gtk". The domain's name is
  // put in front of the message.
  EXPECT_TRUE(has("gtk", "Gtk: a gtk warning 1"));
  EXPECT_TRUE(has("webkit", "WebKit: a webkit warning"));
  EXPECT_TRUE(has("gtk", "GLib-GIO: a gio critical"));
  // After the loop, queries fail at once.
  std::thread([&] { EXPECT_FALSE(app.primary_monitor().has_value()); }).join();
}

}  // namespace
}  // namespace orbilune::platform
