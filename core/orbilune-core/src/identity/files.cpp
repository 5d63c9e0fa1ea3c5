/*
 * Reads whole files into strings and writes files with mode 0600 and a sync, reporting failures as
 * CoreError. Contents are treated as secret: read_file wipes its stack buffer once reading ends,
 * and cleanse wipes a string that is no longer needed.
 */
#include "identity/files.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <orbilune_base/file_write.hpp>

#include "orbilune_core/identity.hpp"
#include "orbilune_core/types.hpp"

namespace orbilune_core::identity {

namespace detail {

orbilune_base::Expected<std::optional<std::string>, CoreError> read_file(const std::filesystem::path& path) {
  const std::string what = fmt::format("read {}", path.string());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a success without a value, distinct from an empty file, which yields an
    // empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return orbilune_base::unexpected(CoreError::from_errno(what, errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof buf);
      cleanse(out);
      return orbilune_base::unexpected(CoreError::from_errno(what, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  return std::optional<std::string>(std::move(out));
}

// Stays in the same directory: "key" at time 1700 becomes "key.unreadable-1700". Two calls within
// one millisecond give the same name.
std::filesystem::path aside_path(const std::filesystem::path& file) {
  return file.parent_path() / fmt::format("{}.unreadable-{}", file.filename().string(), now_ms());
}

void cleanse(std::string& s) {
  // Wiping must precede clear(), which resets the length but leaves the bytes in memory.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace detail

orbilune_base::Expected<void, CoreError> write_atomic(const std::filesystem::path& path,
                                                      std::span<const uint8_t> bytes) {
  auto w = orbilune_base::write_file(path, bytes, {.mode = 0600, .sync = true});
  if (w) return {};
  const auto& e = w.error();
  if (e.step == orbilune_base::FileError::Step::open)
    return orbilune_base::unexpected(CoreError::from_errno(fmt::format("open {}", e.path), e.code));
  // Code 0 means there is no errno to translate, so the error's own reason is used.
  if (e.code == 0) return orbilune_base::unexpected(CoreError(e.reason()));
  return orbilune_base::unexpected(CoreError::from_errno(e.code));
}

orbilune_base::Expected<void, CoreError> write_atomic(const std::filesystem::path& path, std::string_view text) {
  return write_atomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace orbilune_core::identity
