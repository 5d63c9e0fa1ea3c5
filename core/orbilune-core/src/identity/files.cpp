#include "identity/files.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "orbilune_core/identity.hpp"
#include "orbilune_core/types.hpp"

namespace orbilune_core::identity {

namespace detail {

orbilune_base::Expected<std::optional<std::string>, CoreError> read_file(const std::filesystem::path& path) {
  const std::string what = fmt::format("read {}", path.string());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return orbilune_base::unexpected(CoreError::from_errno(what, errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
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

std::filesystem::path aside_path(const std::filesystem::path& file) {
  return file.parent_path() / fmt::format("{}.unreadable-{}", file.filename().string(), now_ms());
}

void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace detail

namespace {

orbilune_base::Expected<void, CoreError> write_all(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return orbilune_base::unexpected(CoreError::from_errno(errno));
    }
    if (w == 0) return orbilune_base::unexpected(CoreError("failed to write whole buffer"));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

orbilune_base::Expected<void, CoreError> write_atomic(const std::filesystem::path& path,
                                                      std::span<const uint8_t> bytes) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return orbilune_base::unexpected(CoreError::from_errno(fmt::format("open {}", tmp.string()), errno));
  // A leftover temporary file keeps its old mode through O_CREAT: tighten it
  // before a single byte of a key lands in it.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return orbilune_base::unexpected(CoreError::from_errno(fmt::format("chmod {}", tmp.string()), err));
  }
  if (auto w = write_all(fd, bytes.data(), bytes.size()); !w) {
    ::close(fd);
    return w;
  }
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
  (void)::chmod(tmp.c_str(), 0600);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return orbilune_base::unexpected(CoreError::from_errno(errno));
  return {};
}

orbilune_base::Expected<void, CoreError> write_atomic(const std::filesystem::path& path, std::string_view text) {
  return write_atomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace orbilune_core::identity
