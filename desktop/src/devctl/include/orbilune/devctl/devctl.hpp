// The developer control channel: a directory whose `cmd` file is run line
// by line against the running application, each batch answered by `done`.
//
// The directory can accept a phone and run script in the mirror page, so only
// its owner may write it: it is made 0700, and refused unless it is a real
// directory of this user that no one else can write. Every file in it is
// reached through the directory's descriptor, never by following a link.
#pragma once

#include <orbilune/app/shared.hpp>
#include <orbilune/app/worker_thread.hpp>
#include <orbilune/devctl/lines.hpp>
#include <orbilune/snap/snap.hpp>
#include <orbilune_base/expected.hpp>

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orbilune {

// What the channel needs of the shell beyond the ports of `Shared`.
struct DevCtlTools {
  std::shared_ptr<WindowCapturer> capturer;  // null: `snap` captures nothing
  // Runs a script in the mirror page; false when there is no mirror window.
  std::function<bool(const std::string& script)> eval_mirror;
};

inline constexpr std::size_t kCmdMaxBytes = 1u << 20;

// What one look at `cmd` found.
struct TakenCmd {
  std::optional<std::string> text;  // a batch to run
  bool refused = false;             // removed with a warning, nothing to run
};

class CtlDir {
 public:
  // Creates the directory (missing parts 0700), opens it and checks it. The
  // error is why it is refused. An empty path is the working directory.
  static orbilune_base::Expected<CtlDir, std::string> open(const std::filesystem::path& dir);
  CtlDir(CtlDir&& o) noexcept;
  CtlDir& operator=(CtlDir&&) = delete;
  ~CtlDir();

  // Looks at `cmd` in the directory the path names now: one that was removed
  // and made again is opened anew with the same checks (a refused one is
  // warned about once and not read). A `cmd` that is a link, not a regular
  // file, someone else's or too large is removed with a warning; one that
  // cannot be read yet or is not UTF-8 is left as `cmd` (unless a newer one
  // has arrived) for the next look.
  TakenCmd take_cmd();
  // Replace `done` / `state.json` through a temporary file; silent on failure.
  void write_done();
  void write_state(std::string_view json);

 private:
  CtlDir(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  bool follow_path();
  void drop();
  void replace_file(const char* name, std::string_view content);
  std::filesystem::path path_;
  int fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string refused_;  // the directory and reason last warned about
};

// Runs one line's command (after its echo).
void run_ctl_line(Shared& shared, DevCtlTools& tools, CtlDir& dir, const CtlLine& line);
// Echoes and runs every line of a batch, then writes `done`.
void run_ctl_batch(Shared& shared, DevCtlTools& tools, CtlDir& dir, std::string_view text);
// One look at the directory; true when `cmd` was answered with `done` (a
// batch ran, or the file was refused).
bool poll_dev_ctl(Shared& shared, DevCtlTools& tools, CtlDir& dir);
// Every 200 ms until the stop.
void run_dev_ctl(Shared& shared, DevCtlTools tools, CtlDir dir, const StopSignal& stop);

// Reads ORBILUNE_DEV_CTL; when set, opens the directory and starts the thread
// "orbilune-devctl" on `worker`, or refuses the directory with one warning.
void start_dev_ctl(WorkerThread& worker, Shared& shared, DevCtlTools tools);

}  // namespace orbilune
