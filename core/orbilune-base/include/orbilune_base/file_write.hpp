// The one way files are written: a fresh temporary file beside the target
// (never an existing file, never through a link), filled, optionally flushed
// to stable storage, then moved into place under its name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "orbilune_base/expected.hpp"

namespace orbilune_base {

enum class Placement {
  replace,    // atomically replace whatever has the name (a link is replaced, not followed)
  exclusive,  // never replace: EEXIST when the name is taken, so the caller can pick another
};

struct WriteOptions {
  mode_t mode = 0644;  // the new file's permissions, before the umask
  bool sync = false;   // fsync the file before the move and the folder after it
  Placement placement = Placement::replace;
};

struct FileError {
  enum class Step { open, write, sync, place };
  Step step = Step::open;
  int code = 0;      // errno; 0 when a write accepted no bytes
  std::string path;  // the file the step worked on (the temporary file, or the target for `place`)

  // The system's text for `code`.
  std::string reason() const;
};

// `name` is one path component inside the folder `dir_fd` refers to.
Expected<Unit, FileError> write_file_at(int dir_fd, std::string_view name, std::span<const std::uint8_t> bytes,
                                        const WriteOptions& options = {});
Expected<Unit, FileError> write_file_at(int dir_fd, std::string_view name, std::string_view text,
                                        const WriteOptions& options = {});

// Opens the target's parent folder and writes relative to it.
Expected<Unit, FileError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                     const WriteOptions& options = {});
Expected<Unit, FileError> write_file(const std::filesystem::path& path, std::string_view text,
                                     const WriteOptions& options = {});

}  // namespace orbilune_base
