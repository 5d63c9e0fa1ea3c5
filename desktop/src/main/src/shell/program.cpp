#include "orbilune/main/program.hpp"

#include "orbilune/main/app_shell.hpp"
#include "orbilune/main/setup.hpp"
#include "orbilune/main/system.hpp"
#include "quit_signals.hpp"

#include <orbilune/app/events.hpp>
#include <orbilune/app/settings.hpp>
#include <orbilune/app/node_host.hpp>
#include <orbilune/app/snapshot.hpp>
#include <orbilune/audio/audio.hpp>
#include <orbilune/commands/connection_commands.hpp>
#include <orbilune/commands/host.hpp>
#include <orbilune/commands/invoke.hpp>
#include <orbilune/context/app_context.hpp>
#include <orbilune/demo/demo.hpp>
#include <orbilune/devctl/devctl.hpp>
#include <orbilune/devctl/steps.hpp>
#include <orbilune/keychain/keychain_store.hpp>
#include <orbilune/platform/desktop_settings.hpp>
#include <orbilune_base/log.hpp>
#include <orbilune_base/thread.hpp>
#include <orbilune_core/node.hpp>
#include <orbilune/screen/screen_worker.hpp>
#include <orbilune/snap/snap.hpp>
#include <orbilune/snap/window_capture.hpp>
#include <orbilune/windows/autostart.hpp>
#include <orbilune/windows/shell.hpp>

#include <fmt/format.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <atomic>
#include <mutex>
#include <optional>

namespace orbilune {
namespace {

const orbilune_log::Logger& log() { return orbilune_log::get("orbilune"); }

constexpr const char* kUsage =
    "Usage: orbilune [--help]\n"
    "\n"
    "Orbilune shows your Android phone's screen on this computer, plays its sound\n"
    "and sends it your mouse and keyboard. It runs in the tray and opens its setup\n"
    "window on the first start. Starting it again while it runs shows its panel at\n"
    "the tray icon.\n"
    "\n"
    "  -h, --help   print this text and exit\n"
    "\n"
    "Its data folder, logging and developer switches are environment variables\n"
    "whose names begin with ORBILUNE_ (ORBILUNE_DATA_DIR, ORBILUNE_PORT,\n"
    "ORBILUNE_LOG and more); the README describes them.\n";

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Our own threads have ended by now (Program::shut_down); GTK's and
  // WebKit's have not, and the windows and the shared state live on under
  // them: no static destructor may run.
  std::_Exit(status);
}

// The screen worker has answered its quit by the time the loop ends, or has
// had its 3 s: past this it is inside an adb call and is let go.
constexpr std::chrono::milliseconds kScreenEnd{200};

// The set-up's steps over the running application, and the program's own
// life (its exit, "Try again") as the commands reach it through `Shared`.
class ProgramSetupOps final : public SetupOps,
                              public ProgramPort,
                              public std::enable_shared_from_this<ProgramSetupOps> {
 public:
  ProgramSetupOps(platform::Application& app, std::shared_ptr<AppShell> shell, Program& program)
      : app_(app), shell_(std::move(shell)), program_(program) {}

  void make_accessory() override {
    // No Dock on this desktop: the policy is only a value here.
    log().debug("activation policy: accessory");
  }
  SetupResult<std::filesystem::path> app_data_dir() override {
    const char* base = g_get_user_data_dir();
    if (base == nullptr || *base == '\0') return orbilune_base::unexpected(std::string("no user data directory"));
    return std::filesystem::path(base) / std::string(kAppIdentifier);
  }
  void create_data_dir(const std::filesystem::path& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  Settings load_settings(const std::filesystem::path& dir) override { return orbilune::load_settings(dir); }
  std::optional<std::string> system_computer_name() override { return orbilune::system_computer_name(); }
  std::string local_ipv4() override { return orbilune::local_ipv4(); }
  std::string dev_os() override { return orbilune::dev_os(); }
  std::optional<std::string> hardware_model() override { return orbilune::hardware_model(); }
  std::shared_ptr<orbilune_core::identity::SecretStore> make_key_store() override {
    return orbilune::make_key_store(env_, kAppIdentifier);
  }
  SetupResult<StartedNode> start_node(orbilune_core::LocalDevice device, const orbilune_core::NodeConfig& config,
                                      std::shared_ptr<orbilune_core::identity::SecretStore> store) override {
    device_ = device;  // for "Try again" when this start fails
    auto started = orbilune_core::Node::start_full(std::move(device), config, std::move(store));
    if (!started) return orbilune_base::unexpected(started.error());
    auto [node, events] = std::move(*started);
    const bool discovery = node.has_discovery();
    node_host().set(std::move(node));
    return StartedNode{program_.node, std::move(events), discovery};
  }
  std::shared_ptr<NodePort> node_after_failed_start() override { return program_.node; }
  std::vector<std::string> audio_codecs() override { return orbilune::audio_codecs(); }
  bool system_dark() override { return platform::read_system_dark(); }
  std::shared_ptr<AudioCmdSender> spawn_audio_worker() override {
    program_.audio = orbilune::spawn_audio_worker();
    return program_.audio->tx;
  }
  std::shared_ptr<ScreenCmdSender> spawn_screen_worker() override {
    program_.screen = screen::spawn_screen_worker();
    return program_.screen->worker;
  }
  Shared& register_shared(SharedInit init) override {
    init.windows = shell_;
    init.pages = shell_;
    init.tray = shell_;
    init.notifications = shell_;
    init.system = shell_;
    init.demo = shell_;
    init.program = shared_from_this();
    init.env = std::make_shared<ProcessEnv>();
    init.clock = std::make_shared<SystemClock>();
    init.helpers = program_.helpers;
    auto shared = std::make_shared<Shared>(std::move(init));
    app_.state().manage(shared);
    shell_->attach(shared.get());
    shared->set_accept_pair(&accept_pair);
    shared_.store(shared.get(), std::memory_order_release);
    // The worker publishes the phone panel's state only from here on.
    if (program_.screen) program_.screen->binding->bind(screen::shared_screen_host(*shared, resource_dir()));
    return *shared;
  }
  void refresh_recents(Shared& shared) override { orbilune::refresh_recents(shared); }
  void build_app_menu(Shared& shared) override {
    // The first window step of set-up: the look and the appearance watch too.
    windows::install(app_, shared, ui_flavour());
    (void)windows::build_app_menu(app_, shared);
  }
  SetupResult<void> create_tray(Shared& shared) override { return as_setup(windows::create_tray(app_, shared)); }
  SetupResult<void> build_popover_window(Shared& shared) override {
    return as_setup(windows::build_popover_window(app_, shared));
  }
  void spawn_event_thread(Shared& shared, orbilune_core::Receiver<orbilune_core::types::Event> events) override {
    start_event_thread(program_.events, shared, std::move(events));
  }
  void start_demo(Shared& shared, const std::string& value) override { orbilune::start_demo(shared, value); }
  void show_on_start(Shared& shared, const std::string& value) override {
    windows::show_on_start(app_, shared, value);
  }
  void open_setup_window(Shared& shared) override { windows::open_setup_window(app_, shared, std::nullopt); }
  void apply_theme(Shared& shared) override { windows::apply_theme(app_, shared); }
  void start_snapshots(Shared& shared) override { orbilune::start_snapshots(program_.snapshots, shared, capturer()); }
  void start_dev_steps(Shared& shared) override { orbilune::start_dev_steps(program_.steps, shared); }
  void start_dev_ctl(Shared& shared) override {
    DevCtlTools tools;
    tools.capturer = capturer();
    tools.eval_mirror = [&app = app_](const std::string& script) {
      auto w = app.get_window("mirror");
      return w && w->eval(script);
    };
    orbilune::start_dev_ctl(program_.dev_ctl, shared, std::move(tools));
  }
  void emit_app_state(Shared& shared) override { orbilune::emit_app_state(shared); }

  void exit(int code) override {
    if (app_.dispatcher().ended()) {
      // Nothing runs the exit any more: end here, as asked.
      log().error(fmt::format("failed to exit: {}", platform::kLoopEndedText));
      end_process(code);
    }
    app_.exit(code);
  }

  // A command thread's "Try again" after the node failed to start at set-up.
  bool restart_node() override {
    Shared* const sp = shared_.load(std::memory_order_acquire);
    if (sp == nullptr) return false;
    Shared& shared = *sp;
    std::lock_guard lk(restart_mu_);
    if (!device_ || node_host().running()) return false;
    orbilune_core::LocalDevice device = *device_;
    device.discoverable = settings_snapshot(shared).discoverable;
    const std::string ip = orbilune::local_ipv4();
    auto started = start_node_logged(*this, std::move(device), ip);
    shared.status.with([&](AppStatus& st) {
      st.lanIp = ip;
      apply_node_start(st, started, shared.os, shared.host);
    });
    if (started) {
      refresh_recents(shared);
      try {
        start_event_thread(program_.events, shared, std::move(started->events));
      } catch (const orbilune_base::ThreadStartFailed& e) {
        log().error(e.what());  // a command thread: this one goes on
      }
    }
    return true;
  }

  template <class T>
  static SetupResult<void> as_setup(const windows::Outcome<T>& r) {
    if (!r) return orbilune_base::unexpected(r.error());
    return {};
  }
  std::shared_ptr<WindowCapturer> capturer() { return std::make_shared<PlatformCapturer>(app_); }

  // Beside the program: "resources" holds the phone-side agent when installed.
  static std::optional<std::filesystem::path> resource_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto dir = exe.parent_path() / "resources";
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir;
  }

  NodeHost& node_host() { return *program_.node; }

  platform::Application& app_;
  std::shared_ptr<AppShell> shell_;
  ProcessEnv env_;
  Program& program_;
  // Set once, when set-up registers the shared state.
  std::atomic<Shared*> shared_{nullptr};
  std::mutex restart_mu_;
  std::optional<orbilune_core::LocalDevice> device_;
};

// Builds the context on a thread with an 8 MiB stack, as its tables are
// large; the fatal texts are the program's own.
AppContext build_context_on_large_stack() {
  std::optional<AppContext> ctx;
  bool failed = false;
  try {
    orbilune_base::Thread thread("orbilune-ctx", [&] {
      try {
        ctx = build_app_context();
      } catch (...) {
        failed = true;
      }
    }, 8u << 20);
    thread.join();
  } catch (const orbilune_base::ThreadStartFailed&) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    end_process(1);
  }
  if (failed || !ctx) {
    std::fprintf(stderr, "the application context panicked during creation\n");
    end_process(101);
  }
  return std::move(*ctx);
}

// Before anything can change the working directory: the autostart entry
// falls back to this path when the program file is replaced while it runs.
void remember_start_path(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return;
  const char* path = std::getenv("PATH");
  std::optional<std::string_view> path_var;
  if (path != nullptr) path_var = path;
  windows::remember_start_path(windows::resolve_start_path(argv[0], cwd, path_var));
}

bool page_command(platform::Application& app, platform::PageCall call, const platform::Responder& respond) {
  auto shared = shared_state(app);
  if (!shared) return false;
  Payload payload = call.bytes ? Payload(RawBytes{std::move(*call.bytes)}) : Payload(std::move(call.args));
  CommandCall cc{call.name, std::move(payload), std::move(call.resolve_channel)};
  return invoke_handler(*shared, std::move(cc), [&respond](CommandReply r) {
    respond(platform::PageReply{r.error, std::move(r.text)});
  });
}

#ifdef GDK_WINDOWING_X11
// The X server went away (it ended, or the session was closed under the
// program): nothing more can be drawn or saved through the windows, so say
// why before ending as GDK would.
int on_x_connection_lost(Display* display) {
  const char* name = display ? DisplayString(display) : nullptr;
  log().error(fmt::format("lost the connection to the X display {}: ending", name && *name ? name : "(unknown)"));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}
#endif

// Which display the windows are on, and on Wayland what the user then misses.
void log_display_backend() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    // XWayland names its outputs XWAYLAND0, XWAYLAND1, ...
    bool xwayland = false;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      const char* model = gdk_monitor_get_model(gdk_display_get_monitor(display, i));
      xwayland = xwayland || (model != nullptr && g_str_has_prefix(model, "XWAYLAND"));
    }
    log().info(xwayland ? "display: X11 through XWayland" : "display: X11");
    XSetIOErrorHandler(on_x_connection_lost);
    return;
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    log().info(
        "display: Wayland, without X11: the popover and the mirror window cannot be placed, kept above other "
        "windows or shown on every desktop, and there is no XEmbed tray icon");
    return;
  }
#endif
  log().info(fmt::format("display: {}", G_OBJECT_TYPE_NAME(display)));
}

}  // namespace

std::shared_ptr<Shared> shared_state(platform::Application& app) { return app.state().try_get<Shared>(); }

Program::Program() : node(std::make_shared<NodeHost>()) {}
Program::~Program() = default;

void Program::shut_down(platform::Application* app) {
  // Page commands first: each may reach any part below.
  if (app) app->stop_commands();
  // The developer tools started last and drive everything else; the event
  // thread goes after them, as they wait on the state it applies. Each is
  // asked first, then each is waited for: the event under way, a save in
  // it included, is applied whole.
  WorkerThread* const threads[] = {&dev_ctl, &steps, &snapshots, &events};
  for (WorkerThread* w : threads) w->stop();
  // The demo's timers and the auto-accept delay, which the event thread
  // starts: none may start once it has ended.
  helpers->shut_down();
  for (WorkerThread* w : threads) w->join();
  // A page command's settings save under way lands whole.
  wait_for_settings_save();
  // The workers were started before the shared state and are fed from it:
  // nothing sends to them any more. The screen worker has had its quit.
  if (screen) (void)screen->shut_down(kScreenEnd);
  if (audio) audio->shut_down();
  // The node last, as it started first and every part above may call it:
  // its threads end and peers.json takes the last trusted phone's details.
  node->shut_down();
}

void on_run_event(platform::Application& app, platform::RunEvent& event) {
  switch (event.kind) {
    case platform::RunEvent::Kind::exit_requested:
      // The last window closing asks without a code: the tray stays.
      if (!event.code) event.prevent_exit = true;
      break;
    case platform::RunEvent::Kind::exit:
      if (auto shared = shared_state(app)) quit_screen_worker(*shared, std::chrono::seconds(3));
      break;
  }
}

void on_second_instance(platform::Application& app, std::vector<std::string>, std::string) {
  if (auto shared = shared_state(app)) shared->windows->post_show_popover();
}

int program_main(int argc, char** argv) {
  // Asked for help, the program says how it runs instead of starting.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  orbilune_log::init_from_env();
  ProcessEnv env;
  remember_start_path(argc, argv);

  platform::AppConfig config;
  config.single_instance = single_instance(env);
  config.on_second_instance = on_second_instance;
  config.second_instance_line = "Orbilune is already running: showed its panel at the tray icon.";
  // Launch at login (an autostart file) and notifications (D-Bus) need
  // no registration here: the shell's ports reach them directly.
  config.on_command = page_command;
  config.on_window_event = [](platform::Application& app, const platform::Window& window,
                               platform::WindowEvent& event) {
    if (auto shared = shared_state(app)) windows::on_window_event(app, *shared, window, event);
  };

  const AppContext ctx = build_context_on_large_stack();
  config.app_id = ctx.identifier;
  config.name = ctx.product_name;
  config.version = ctx.version;
  config.default_icon = {ctx.default_window_icon.width, ctx.default_window_icon.height, ctx.default_window_icon.rgba};
  const AssetTable* assets = ctx.assets;
  config.assets = [assets](std::string_view path) {
    platform::AssetResponse out;
    auto r = serve_asset(*assets, path);
    if (!r) {
      out.status = 404;
      out.content_type = "text/plain";
      out.body.assign(r.error().begin(), r.error().end());
      return out;
    }
    out.content_type = r->content_type;
    out.body = std::move(r->bytes);
    return out;
  };
  config.access = [access = ctx.access](std::string_view label, std::string_view op) {
    return access.check(op, label);
  };

  // The class of every window, the tray icon's included, whatever the file is called.
  g_set_prgname("orbilune");
  // The windows are placed, kept above and stuck by position, which only X11
  // offers: in a Wayland session that is XWayland. Wayland itself only where
  // there is no X display, or when the user's GDK_BACKEND asks for it.
  if (const char* backend = std::getenv("GDK_BACKEND"); backend == nullptr || *backend == '\0')
    gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    // Not a fault of the program: say what it needs.
    log().error(fmt::format("cannot open display {}: Orbilune needs a graphical desktop session (X11 or Wayland)",
                            display && *display ? display : "(DISPLAY is not set)"));
    end_process(1);
  }
  log_display_backend();
  config.on_run_event = on_run_event;
  // Lives until the process ends: "Try again" starts the node through the
  // set-up's steps, and the exit ends what they started.
  auto* program = new Program;
  config.setup = [program](platform::Application& app) -> SetupResult<void> {
    // `Shared` keeps it once registered, as its program port.
    auto ops = std::make_shared<ProgramSetupOps>(app, std::make_shared<AppShell>(app), *program);
    ProcessEnv env;
    try {
      return setup_app(*ops, env);
    } catch (const orbilune_base::ThreadStartFailed& e) {
      std::fprintf(stderr, "%s\n", e.what());
      end_process(1);
    }
  };
  // Lives until the process ends: hooks and threads reach it to the end.
  auto* app = new platform::Application(std::move(config));
  install_quit_signals(*app);
  const int status = app->run(argc, argv);
  program->shut_down(app);
  end_process(status);
}

}  // namespace orbilune
