// adb child processes with time limits. Every call gets an argument vector
// (never a shell), standard input from /dev/null, its output and error on two
// close-on-exec pipes read by threads of their own, and an answer within its
// limit: a child past it is killed and reaped, together with the process group
// it leads, so that nothing it started outlives the time-out.
#pragma once

#include <orbilune_base/expected.hpp>
#include <orbilune_base/thread.hpp>
#include <orbilune_core/channel.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orbilune::screen {

// A child that ended by itself.
struct ChildOutput {
  int32_t exit_code = -1;  // the exit status, or -1 when ended by a signal
  std::string output;      // standard output, then standard error; lossy UTF-8
  bool operator==(const ChildOutput&) const = default;
};
using ChildResult = orbilune_base::Expected<ChildOutput, std::string>;

// What one pipe keeps; the rest is read and dropped, so the child never
// blocks on a full pipe.
inline constexpr std::size_t kPipeOutputCap = 1u << 20;

// Runs `program` with `args`; errors: "adb: {}" (cannot start) and
// "adb {} timed out" (the arguments joined by spaces). A pipe reader that
// cannot be started throws orbilune_base::ThreadStartFailed, which ends the
// calling worker.
ChildResult run_with_timeout(const std::filesystem::path& program, const std::vector<std::string>& args,
                             std::chrono::seconds limit);

// A thread "orbilune-pipe" that owns one pipe's read end from its start on.
class PipeReader {
 public:
  // Throws orbilune_base::ThreadStartFailed, with `fd` closed.
  explicit PipeReader(int fd);
  PipeReader(PipeReader&&) = default;
  PipeReader& operator=(PipeReader&&) = delete;
  // Stops the reader and waits for it.
  ~PipeReader();
  // The text once the pipe has ended, waited for at most `limit`; without it
  // (a process the child left behind holds the pipe) what was read so far is
  // lost. The reader is then stopped and waited for.
  std::optional<std::string> take(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  orbilune_core::OneshotReceiver<std::string> rx_;
  orbilune_base::Thread thread_;
};
// Reads `fd` to its end or until `stop` (looked at every 50 ms), keeping at
// most `kPipeOutputCap` bytes; sends the text once at the end and closes `fd`.
void drain_pipe(int fd, orbilune_core::OneshotSender<std::string> tx, const std::atomic<bool>& stop);

// "start-server" with all three streams on /dev/null, waited for at most
// `limit` (checked every 50 ms), killed and reaped past it. Its outcome is not
// reported.
void start_adb_server(const std::filesystem::path& adb, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace orbilune::screen
