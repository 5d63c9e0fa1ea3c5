/*
 * Writes a buffer to a temporary file beside the target and then moves it to its name, so on that
 * route nobody opening the name meets half-written data. The public functions differ only in how
 * they take the folder and the bytes; they end in write_in, which checks the name, creates the
 * temporary, fills it, closes it and places it, in that order. Exclusive placement tries a rename
 * without replacing, then a hard link, then direct creation. A failure returns the step, the errno
 * and the path concerned.
 */
#include "orbilune_base/file_write.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace orbilune_base {

namespace {

using Step = FileError::Step;

// Owns one descriptor and closes it on scope exit, so early returns do not leak it. Copying is
// deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and returns the result, which the destructor has to drop: some file systems report
  // a write error only here. The member becomes -1 even on failure, since Linux has released the
  // number by then and a second close could hit another file.
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// ".{name}.XXXXXX", the name part cut so that the whole fits one component.
std::string temporary_name(std::string_view name) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) r = 0;
  // The counter and process id keep names apart between calls and processes even when getrandom
  // gave nothing and r is 0.
  r ^= counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(::getpid());
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  char suffix[7];
  for (int i = 0; i < 6; ++i) {
    // Base-62 digits, lowest first: r = 63 gives index 1, then 1, then four times 0, so "bbaaaa".
    suffix[i] = kAlphabet[r % 62];
    r /= 62;
  }
  suffix[6] = '\0';
  constexpr std::size_t kExtra = 2 + 6;  // the leading dot, the dot before the suffix
  // With NAME_MAX at 255, at most 247 bytes of the name are kept: 1 + 247 + 1 + 6 = 255.
  const std::size_t keep = name.size() + kExtra > NAME_MAX ? NAME_MAX - kExtra : name.size();
  std::string out = ".";
  out.append(name.substr(0, keep));
  out += '.';
  out += suffix;
  return out;
}

std::string joined(std::string_view dir, std::string_view name) {
  // write_file_at has no folder text, so its errors carry the bare name.
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out.append(name);
  return out;
}

Unexpected<FileError> fail(Step step, int code, std::string path) {
  return unexpected(FileError{step, code, std::move(path)});
}

// Loops because write may take only part of the buffer. An interrupted call is repeated, and a
// write of 0 bytes ends with code 0 instead of spinning. An empty span skips the loop but is still
// synced when asked.
Expected<Unit, FileError> fill(int fd, std::span<const std::uint8_t> bytes, bool sync, const std::string& path) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Step::write, errno, path);
    if (n == 0) return fail(Step::write, 0, path);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (sync) {
    int r;
    while ((r = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    if (r != 0) return fail(Step::sync, errno, path);
  }
  return Unit{};
}

// Straight into the name with O_EXCL, for file systems that can neither
// rename without replacing nor link (vfat, some network mounts).
Expected<Unit, FileError> create_in_place(int dir_fd, const std::string& name, std::span<const std::uint8_t> bytes,
                                          const WriteOptions& o, const std::string& path) {
  Fd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, o.mode));
  // A taken name counts as a refused placement, the same step the rename route reports.
  if (fd.get() < 0) return fail(errno == EEXIST ? Step::place : Step::open, errno, path);
  auto filled = fill(fd.get(), bytes, o.sync, path);
  if (filled && fd.close() != 0) filled = fail(Step::write, errno, path);
  // Reached only after the exclusive open succeeded, so a file that held the name earlier is not
  // removed.
  if (!filled) ::unlinkat(dir_fd, name.c_str(), 0);
  return filled;
}

// Errnos read as "this call does not exist here", in contrast to a real refusal such as EEXIST.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

Expected<Unit, FileError> write_in(int dir_fd, std::string_view dir_text, std::string_view name_view,
                                   std::span<const std::uint8_t> bytes, const WriteOptions& o) {
  const std::string name(name_view);
  const std::string path = joined(dir_text, name);
  // The name must be a single component; a slash or ".." would lead openat out of the folder
  // behind dir_fd.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return fail(Step::open, EINVAL, path);

  std::string tmp;
  int fd_raw = -1;
  for (int attempt = 0; attempt < 16 && fd_raw < 0; ++attempt) {
    tmp = temporary_name(name);
    fd_raw = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, o.mode);
    // Only a name clash is worth another random name. Any other errno would repeat, so it ends the
    // loop.
    if (fd_raw < 0 && errno != EEXIST) break;
  }
  const std::string tmp_path = joined(dir_text, tmp);
  if (fd_raw < 0) return fail(Step::open, errno, tmp_path);
  Fd fd(fd_raw);
  auto filled = fill(fd.get(), bytes, o.sync, tmp_path);
  // Closed before placement, so that a late write error keeps the new bytes from taking the name.
  if (filled && fd.close() != 0) filled = fail(Step::write, errno, tmp_path);
  if (!filled) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return filled;
  }

  int placed = 0;
  if (o.placement == Placement::replace) {
    // rename swaps the name in one step and replaces a symbolic link itself, not the file it
    // points to.
    placed = ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str());
  } else {
    placed = ::renameat2(dir_fd, tmp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE);
    if (placed != 0 && unsupported(errno)) {
      // linkat also fails with EEXIST on a taken name, so exclusivity holds. On success both names
      // lead to one file and the temporary name is dropped.
      placed = ::linkat(dir_fd, tmp.c_str(), dir_fd, name.c_str(), 0);
      if (placed == 0) {
        ::unlinkat(dir_fd, tmp.c_str(), 0);
      } else if (errno == EPERM || errno == EMLINK || unsupported(errno)) {
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return create_in_place(dir_fd, name, bytes, o, path);
      }
    }
  }
  if (placed != 0) {
    // Saved first because unlinkat may overwrite errno.
    const int err = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return fail(Step::place, err, path);
  }
  if (o.sync) (void)::fsync(dir_fd);  // the new name itself must survive a crash
  return Unit{};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string FileError::reason() const {
  return code == 0 ? std::string("failed to write whole buffer") : std::string(std::strerror(code));
}

Expected<Unit, FileError> write_file_at(int dir_fd, std::string_view name, std::span<const std::uint8_t> bytes,
                                        const WriteOptions& options) {
  return write_in(dir_fd, {}, name, bytes, options);
}

Expected<Unit, FileError> write_file_at(int dir_fd, std::string_view name, std::string_view text,
                                        const WriteOptions& options) {
  return write_in(dir_fd, {}, name, as_bytes(text), options);
}

Expected<Unit, FileError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                     const WriteOptions& options) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(Step::open, errno, parent.string());
  // For a bare file name the folder opened is ".", but the text stays empty so that errors show
  // the path as the caller gave it.
  const std::string dir_text = path.has_parent_path() ? parent.string() : std::string();
  return write_in(dir.get(), dir_text, path.filename().string(), bytes, options);
}

Expected<Unit, FileError> write_file(const std::filesystem::path& path, std::string_view text,
                                     const WriteOptions& options) {
  return write_file(path, as_bytes(text), options);
}

}  // namespace orbilune_base
