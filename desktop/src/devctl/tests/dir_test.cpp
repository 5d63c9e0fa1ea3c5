// The control directory's rules, on the real file system.
#include "ctl_rig.hpp"

#include <orbilune_base/log.hpp>

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

namespace orbilune {
namespace {

using test::CtlRig;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

// A plain directory without an open CtlDir, for tests that call open themselves or prepare a
// directory it must refuse.
struct TempDir {
  TempDir() : path(test::fresh_dir("dir")) { fs::create_directories(path); }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

mode_t mode_of(const fs::path& p) {
  // lstat reports on a link itself, not on its target. The mask drops the file type and keeps the
  // permission, setuid, setgid and sticky bits.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(CtlDirRules, CreatedPrivateAndRefusedUnlessOwnedAndUnshared) {
  TempDir t;
  // Neither level exists yet, so both have to be created, and both with mode 0700.
  ASSERT_TRUE(CtlDir::open(t.path / "a" / "b"));
  EXPECT_EQ(mode_of(t.path / "a"), 0700u);
  EXPECT_EQ(mode_of(t.path / "a" / "b"), 0700u);

  // Each make puts one unsuitable thing at the path. The link points to "a", which passes every
  // check itself, so only being a link can cause the refusal. Modes are set with chmod because the
  // umask would otherwise clear bits from them.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;
  } cases[] = {
      {"group-writable", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0770); },
       "other users can write to it"},
      {"world-writable", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0703); },
       "other users can write to it"},
      {"link", [&](const fs::path& p) { fs::create_directory_symlink(t.path / "a", p); }, "it is a symbolic link"},
      {"file", [](const fs::path& p) { write_file(p, "x"); }, "it is not a directory"},
  };
  for (const auto& c : cases) {
    const fs::path p = t.path / c.name;
    c.make(p);
    auto d = CtlDir::open(p);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error(), c.reason) << c.name;
  }

  // Giving a directory away needs root, so other users skip this part. Mode 0700 leaves ownership
  // as the only reason to refuse.
  if (::geteuid() == 0) {
    const fs::path p = t.path / "foreign";
    fs::create_directory(p);
    ::chmod(p.c_str(), 0700);
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    auto d = CtlDir::open(p);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "it belongs to another user");
  }
}

TEST(CtlDirRules, RefusedDirectoryRunsNothing) {
  TempDir t;
  const fs::path p = t.path / "shared";
  fs::create_directory(p);
  ::chmod(p.c_str(), 0777);
  // A waiting quit would show at once if the refused directory were served after all.
  write_file(p / "cmd", "quit\n");
  testing::Rig rig;
  rig.env->set("ORBILUNE_DEV_CTL", p.string());
  orbilune_log::CaptureSink logs;
  WorkerThread worker;
  start_dev_ctl(worker, *rig.shared, DevCtlTools{});
  EXPECT_FALSE(worker.started());
  std::vector<std::string> warns;
  for (const auto& r : logs.records())
    if (r.level == orbilune_log::Level::warn) warns.push_back(r.message);
  EXPECT_THAT(warns, ::testing::ElementsAre("dev ctl: control directory \"" + p.string() +
                                            "\" refused: other users can write to it"));
  EXPECT_TRUE(fs::exists(p / "cmd")) << "no thread looks at it";
}

TEST(CtlDirRules, CmdTakenOnlyWhenItIsOurOwnPlainFile) {
  CtlRig r;
  // Lies beside the control directory and holds a quit, so following the link would show up as a
  // shell.exit in the transcript.
  const fs::path secret = r.path.parent_path() / (r.path.filename().string() + "-secret");
  write_file(secret, "quit\n");
  // The oversize file is 1048576 + 1 newlines, one byte past the limit.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* warning;  // empty: taken and run
  } cases[] = {
      {"plain", [](const fs::path& p) { write_file(p, "state\n"); }, ""},
      {"symlink", [&](const fs::path& p) { fs::create_symlink(secret, p); }, "dev ctl: cmd refused: it is a symbolic link"},
      {"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "dev ctl: cmd refused: it is not a regular file"},
      {"oversize", [](const fs::path& p) { write_file(p, std::string(kCmdMaxBytes + 1, '\n')); },
       "dev ctl: cmd refused: it is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    orbilune_log::CaptureSink logs;
    std::error_code ec;
    // Removed before each case, so the "1" read below is the answer to this very cmd.
    fs::remove(r.path / "done", ec);
    c.make(r.path / "cmd");
    EXPECT_TRUE(poll_dev_ctl(r.shared(), r.tools, *r.dir)) << c.name;
    EXPECT_EQ(read_file(r.path / "done"), "1") << c.name << ": answered either way, so no caller waits for ever";
    // symlink_status looks at the name itself, so a link left behind would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.path / "cmd"))) << c.name << ": taken away either way";
    // The echo "dev ctl: state" appears only when the line was run, which is expected just for the
    // case with an empty warning.
    EXPECT_EQ(logs.contains("dev ctl: state"), !*c.warning) << c.name << ": a refused file runs nothing";
    if (*c.warning) {
      EXPECT_TRUE(logs.contains(c.warning)) << c.name;
    }
  }
  EXPECT_EQ(read_file(secret), "quit\n") << "a link's target is never read or removed";
  // Unlike a refused file, a directory named cmd is not acknowledged: the poll returns false. It
  // has to go before the next part can write a file of that name.
  fs::create_directory(r.path / "cmd");
  EXPECT_FALSE(poll_dev_ctl(r.shared(), r.tools, *r.dir));
  EXPECT_TRUE(fs::is_directory(r.path / "cmd")) << "a directory is left alone";
  fs::remove(r.path / "cmd");
  // Covers all the cases above: the quit behind the link was never run.
  EXPECT_EQ(r.rig.transcript->count("shell.exit"), 0u);
  fs::remove(secret);

  if (::geteuid() == 0) {
    write_file(r.path / "cmd", "quit\n");
    // The file is plain and small, so its foreign owner is the only thing left to refuse.
    ASSERT_EQ(::chown((r.path / "cmd").c_str(), 65534, 65534), 0);
    orbilune_log::CaptureSink logs;
    std::error_code ec;
    fs::remove(r.path / "done", ec);
    EXPECT_TRUE(poll_dev_ctl(r.shared(), r.tools, *r.dir));
    EXPECT_TRUE(logs.contains("dev ctl: cmd refused: it belongs to another user"));
    EXPECT_EQ(read_file(r.path / "done"), "1");
    EXPECT_EQ(r.rig.transcript->count("shell.exit"), 0u);
  }
}

TEST(CtlDirRules, DirectoryMadeAgainIsFollowedWithTheSameChecks) {
  // The rig opens its CtlDir once; everything after that changes what lies at the path, and each
  // poll has to judge it anew.
  CtlRig r;
  auto warnings = [](const orbilune_log::CaptureSink& logs) {
    std::vector<std::string> w;
    for (const auto& rec : logs.records())
      if (rec.level == orbilune_log::Level::warn) w.push_back(rec.message);
    return w;
  };
  const std::string refused = "dev ctl: control directory \"" + r.path.string() + "\" refused: ";

  fs::remove_all(r.path);
  EXPECT_FALSE(poll_dev_ctl(r.shared(), r.tools, *r.dir)) << "nothing while it is missing";
  fs::create_directory(r.path);
  ::chmod(r.path.c_str(), 0700);
  write_file(r.path / "cmd", "state\n");
  EXPECT_TRUE(poll_dev_ctl(r.shared(), r.tools, *r.dir));
  EXPECT_EQ(read_file(r.path / "done"), "1");
  EXPECT_TRUE(fs::exists(r.path / "state.json"));

  // Moved away, and a new one that others can write put in its place: neither is read.
  const fs::path old = r.path.string() + "-old";
  // A rename keeps the opened directory alive under another name. With a cmd in both places, the
  // test can tell whether a poll follows the path or the old directory.
  fs::rename(r.path, old);
  fs::create_directory(r.path);
  ::chmod(r.path.c_str(), 0777);
  write_file(old / "cmd", "state\n");
  write_file(r.path / "cmd", "state\n");
  {
    orbilune_log::CaptureSink logs;
    // Two polls with the same refusal must give one warning, or a polling thread would fill the
    // log.
    EXPECT_FALSE(poll_dev_ctl(r.shared(), r.tools, *r.dir));
    EXPECT_FALSE(poll_dev_ctl(r.shared(), r.tools, *r.dir));
    EXPECT_THAT(warnings(logs), ::testing::ElementsAre(refused + "other users can write to it")) << "warned once";
  }
  EXPECT_TRUE(fs::exists(old / "cmd"));
  EXPECT_TRUE(fs::exists(r.path / "cmd"));
  EXPECT_FALSE(fs::exists(r.path / "done"));
  ::chmod(r.path.c_str(), 0700);
  // Only the mode has changed. The cmd written while the directory was refused is still there and
  // now runs.
  EXPECT_TRUE(poll_dev_ctl(r.shared(), r.tools, *r.dir)) << "served once it is private";
  EXPECT_EQ(read_file(r.path / "done"), "1");
  EXPECT_TRUE(fs::exists(old / "cmd"));

  // A link in its place is refused, though it leads to a good directory.
  fs::remove_all(r.path);
  // The target is private and holds a waiting cmd, so following the link would take that file.
  fs::create_directory_symlink(old, r.path);
  {
    orbilune_log::CaptureSink logs;
    EXPECT_FALSE(poll_dev_ctl(r.shared(), r.tools, *r.dir));
    EXPECT_THAT(warnings(logs), ::testing::ElementsAre(refused + "it is a symbolic link"));
  }
  EXPECT_TRUE(fs::exists(old / "cmd"));
  fs::remove_all(old);
}

TEST(CtlDirRules, NotUtf8StaysForTheNextLookUnlessANewerCmdCame) {
  CtlRig r;
  // The byte FF cannot occur in UTF-8. The valid "state" before it must not run either, so the
  // text is judged as a whole before any line is carried out.
  write_file(r.path / "cmd", "state\n\xFF\n");
  EXPECT_FALSE(poll_dev_ctl(r.shared(), r.tools, *r.dir));
  EXPECT_EQ(read_file(r.path / "cmd"), "state\n\xFF\n") << "neither deleted nor acknowledged";
  EXPECT_FALSE(fs::exists(r.path / "done"));
  EXPECT_FALSE(fs::exists(r.path / "state.json"));
  EXPECT_FALSE(poll_dev_ctl(r.shared(), r.tools, *r.dir)) << "tried again, still refused";
  // Writing the file again with valid text is enough to get it served; the earlier refusals leave
  // nothing that blocks it.
  write_file(r.path / "cmd", "state\n");
  EXPECT_TRUE(poll_dev_ctl(r.shared(), r.tools, *r.dir));
  EXPECT_FALSE(fs::exists(r.path / "cmd"));
  EXPECT_EQ(read_file(r.path / "done"), "1");
}

TEST(CtlDirRules, OutputsReplacePlantedLinksInsteadOfWritingThroughThem) {
  CtlRig r;
  // Outside the control directory, so any write through one of the links would change its text.
  const fs::path victim = r.path.parent_path() / (r.path.filename().string() + "-victim");
  write_file(victim, "precious");
  fs::create_symlink(victim, r.path / "state.json");
  fs::create_symlink(victim, r.path / "done");
  fs::create_symlink(victim, r.path / ".state.json.tmp");
  r.batch("state");
  EXPECT_EQ(read_file(victim), "precious");
  // Checked without following links, since a link to the victim would otherwise pass as a regular
  // file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(r.path / "state.json")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(r.path / "done")));
  EXPECT_EQ(read_file(r.path / "done"), "1");
  EXPECT_EQ(mode_of(r.path / "state.json"), 0600u);
  // Temporary names are fresh each time: a link planted at a guessed one is never used.
  EXPECT_TRUE(fs::is_symlink(r.path / ".state.json.tmp"));
  // The rig's destructor clears only its own directory, so this one is removed by hand.
  fs::remove(victim);
}

}  // namespace
}  // namespace orbilune
