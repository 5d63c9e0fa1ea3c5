/*
 * Checks file writing against a real file system in fresh temporary folders. One table runs both
 * placements over an empty name, a file and symbolic links, and looks at the result, the reported
 * error and what is left in the folder. The other tests cover permission bits with and without
 * sync, names relative to an open folder, and a missing parent folder.
 */
#include <orbilune_base/file_write.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using orbilune_base::FileError;
using orbilune_base::Placement;
using orbilune_base::WriteOptions;

// A fresh folder for each case, removed with its content by the destructor, also when a failed
// ASSERT leaves the test early.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "orbilune-write-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// lstat looks at the name itself and does not follow a link. The mask drops the file type and
// keeps the permission bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// What stands under the target name before the write.
enum class Before { nothing, file, link_to_outside, dangling_link };

TEST(WriteFile, PlacementsOverWhatHoldsTheName) {
  const struct {
    const char* what;
    Before before;
    Placement placement;
    bool written;      // the name now holds the new bytes as a plain file
    int error;         // errno of a refusal
  } cases[] = {
      {"new name, replace", Before::nothing, Placement::replace, true, 0},
      {"new name, exclusive", Before::nothing, Placement::exclusive, true, 0},
      {"old file, replace", Before::file, Placement::replace, true, 0},
      {"old file, exclusive", Before::file, Placement::exclusive, false, EEXIST},
      {"link, replace: the link goes, its target stays", Before::link_to_outside, Placement::replace, true, 0},
      {"link, exclusive", Before::link_to_outside, Placement::exclusive, false, EEXIST},
      {"dangling link, exclusive: not created through", Before::dangling_link, Placement::exclusive, false, EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The victim lives in a second folder, so names_in(d.path) sees nothing but the target and any
    // leftover.
    TempDir d, outside;
    const fs::path target = d.path / "out.bin";
    const fs::path victim = outside.path / "victim";
    if (c.before == Before::file) spit(target, "old");
    if (c.before == Before::link_to_outside) {
      spit(victim, "precious");
      fs::create_symlink(victim, target);
    }
    // The victim was not created in this case, so the link points to nothing.
    if (c.before == Before::dangling_link) fs::create_symlink(victim, target);

    auto r = orbilune_base::write_file(target, std::string_view("new"), WriteOptions{.placement = c.placement});
    EXPECT_EQ(r.has_value(), c.written);
    if (c.written) {
      // slurp follows links, so the content alone would not show whether the link itself was
      // replaced.
      EXPECT_FALSE(fs::is_symlink(target));
      EXPECT_EQ(slurp(target), "new");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.error);
      EXPECT_EQ(r.error().step, FileError::Step::place);
      // The refusal names the target the caller asked for, not the temporary file.
      EXPECT_EQ(r.error().path, target.string());
    }
    if (c.before == Before::link_to_outside) {
      EXPECT_EQ(slurp(victim), "precious");
    }
    if (c.before == Before::dangling_link) {
      // Creating through the dangling link would have made the victim appear in the other folder.
      EXPECT_FALSE(fs::exists(victim));
    }
    if (c.before == Before::file && !c.written) {
      EXPECT_EQ(slurp(target), "old");
    }
    EXPECT_EQ(names_in(d.path), std::set<std::string>{"out.bin"}) << "no temporary file stays";
  }
}

TEST(WriteFile, PermissionsAndFlush) {
  const struct {
    mode_t mode;
    bool sync;
  } cases[] = {{0600, true}, {0644, false}, {0600, false}};
  // A fixed mask keeps the expected modes independent of the environment; 022 takes no bits from
  // 0600 or 0644.
  const mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    TempDir d;
    const fs::path target = d.path / "identity.json";
    // The old file is opened up to 0666 below. The new mode can hold only because the replacement
    // is a new file that does not inherit the old one's bits.
    spit(target, "old");
    ::chmod(target.c_str(), 0666);
    ASSERT_TRUE(orbilune_base::write_file(target, std::string_view("{}"), WriteOptions{.mode = c.mode, .sync = c.sync}));
    EXPECT_EQ(mode_of(target), static_cast<unsigned>(c.mode));
    EXPECT_EQ(slurp(target), "{}");
  }
  ::umask(old_mask);
}

TEST(WriteFile, RelativeToAnOpenedFolderAndItsFailures) {
  TempDir d;
  const int dir = ::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // A name of the longest length the file system takes still gets a temporary beside it.
  const std::string longest(NAME_MAX, 'n');
  // Adding a dot and suffix to 255 bytes would exceed the limit, so this passes only if the
  // temporary name is shortened.
  EXPECT_TRUE(orbilune_base::write_file_at(dir, longest, std::string_view("x")));
  EXPECT_EQ(slurp(d.path / longest), "x");
  // These names are refused with EINVAL before a file is created.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    auto r = orbilune_base::write_file_at(dir, bad, std::string_view("x"));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, EINVAL);
  }
  ::close(dir);

  // write_file fails while opening the parent, so the error path is the missing folder and not the
  // file in it.
  auto missing = orbilune_base::write_file(d.path / "missing" / "f", std::string_view("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, FileError::Step::open);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().path, (d.path / "missing").string());
  EXPECT_EQ(missing.error().reason(), std::string(std::strerror(ENOENT)));
}

}  // namespace
