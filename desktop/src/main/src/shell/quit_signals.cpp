/*
 * Turns a termination signal into an ordinary event on the GLib main loop. The handler stays
 * within what signal context allows: it counts the signal and writes its number to a pipe. The
 * loop watches the read end, and the logging and the quit run there as normal code. The pipe must
 * exist before the handlers are installed, since they write to it.
 */
#include "quit_signals.hpp"

#include "orbilune/main/program.hpp"

#include <orbilune/commands/connection_commands.hpp>
#include <orbilune_base/log.hpp>

#include <fmt/format.h>
#include <glib-unix.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace orbilune {
namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Touched by the handler: only a lock-free atomic and a pipe's write end.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> caught{0};
int wake_fd = -1;

void on_quit_signal(int sig) {
  // fetch_add returns the count before this signal: 0 lets the first one through, while a later
  // SIGINT (2) leaves with status 130.
  if (caught.fetch_add(1, std::memory_order_relaxed) > 0) ::_exit(128 + sig);
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(wake_fd, &byte, 1);
  errno = saved;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

gboolean on_wake(gint fd, GIOCondition, gpointer p) {
  unsigned char sig = 0;
  while (::read(fd, &sig, 1) < 0 && errno == EINTR) {
  }
  auto& app = *static_cast<platform::Application*>(p);
  orbilune_log::get("orbilune").info(fmt::format("{}: quitting", signal_name(sig)));
  if (auto shared = shared_state(app)) {
    quit(*shared);
  } else {
    // Set-up never ran: nothing to restore or save.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void install_quit_signals(platform::Application& app) {
  int fds[2];
  // Non-blocking, so the handler cannot stall in write. If no pipe can be made, the signals keep
  // their earlier dispositions.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    orbilune_log::get("orbilune").warn(fmt::format("quit signals: no pipe: {}", std::strerror(errno)));
    return;
  }
  wake_fd = fds[1];
  g_unix_fd_add(fds[0], G_IO_IN, on_wake, &app);
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kQuitSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace orbilune
