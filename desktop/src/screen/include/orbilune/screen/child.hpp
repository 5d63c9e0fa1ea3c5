// adb child processes with time limits. Every call gets an argument vector
// (never a shell), standard input from /dev/null, its output and error on two
// close-on-exec pipes read by threads of their own, and an answer within its
// limit: a child past it is killed and reaped, together with the process group
// it leads, so that nothing it started outlives the time-out.
#pragma once

#include <orbilune_base/expected.hpp>
#include <orbilune_core/channel.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// Thrown when a pipe reader cannot be started; the calling worker ends.
struct ThreadSpawnFailed : std::runtime_error {
  ThreadSpawnFailed() : std::runtime_error("failed to spawn thread") {}
};

// Runs `program` with `args`; errors: "adb: {}" (cannot start) and
// "adb {} timed out" (the arguments joined by spaces).
ChildResult run_with_timeout(const std::filesystem::path& program, const std::vector<std::string>& args,
                             std::chrono::seconds limit);

// Owns `fd` from here on; one text arrives on the receiver when the pipe ends.
orbilune_core::OneshotReceiver<std::string> spawn_pipe_reader(int fd);
// Reads `fd` to its end (keeping at most `kPipeOutputCap` bytes), sends the
// text once and closes `fd`.
void drain_pipe(int fd, orbilune_core::OneshotSender<std::string> tx);

// "start-server" with all three streams on /dev/null, waited for at most
// `limit` (checked every 50 ms), killed and reaped past it. Its outcome is not
// reported.
void start_adb_server(const std::filesystem::path& adb, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace orbilune::screen
