// A control channel over the recording fakes and a private temporary directory.
#pragma once

#include <orbilune/app/testing/fakes.hpp>
#include <orbilune/devctl/devctl.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace orbilune::test {

// Stores "dir|name" and calls done before returning, so no test waits for a real window. The lock
// is released first, so a done callback that takes mu cannot deadlock.
class RecordingCapturer final : public WindowCapturer {
 public:
  bool post_capture(std::filesystem::path dir, std::string name, std::function<void()> done) override {
    {
      std::lock_guard lk(mu);
      calls.push_back(dir.string() + "|" + name);
    }
    done();
    return true;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Only makes a name, from process id and clock, so parallel runs do not collide. Creating the
// directory is left to the caller.
inline std::filesystem::path fresh_dir(const char* tag) {
  auto base = std::filesystem::temp_directory_path() /
              ("orbilune-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  return base;
}

// A missing file reads as "", so expecting "1" also proves that the file exists.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The eval_mirror callback holds this, so a rig must stay where it was built. Tests set
// mirror_open to false to act as if no mirror window were there.
struct CtlRig {
  explicit CtlRig(testing::RigOptions o = {}) : rig(std::move(o)), path(fresh_dir("ctl")) {
    auto d = CtlDir::open(path);
    if (!d) ADD_FAILURE() << d.error();
    dir.emplace(std::move(*d));
    tools.capturer = capturer;
    tools.eval_mirror = [this](const std::string& s) {
      scripts.push_back(s);
      return mirror_open;
    };
  }
  ~CtlRig() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  Shared& shared() { return *rig.shared; }
  // Reads and clears, so each call returns just the lines since the previous one.
  std::vector<std::string> take() {
    auto l = rig.transcript->lines();
    rig.transcript->clear();
    return l;
  }
  void batch(std::string_view text) { run_ctl_batch(shared(), tools, *dir, text); }

  testing::Rig rig;
  std::filesystem::path path;
  std::optional<CtlDir> dir;
  std::shared_ptr<RecordingCapturer> capturer = std::make_shared<RecordingCapturer>();
  DevCtlTools tools;
  std::vector<std::string> scripts;
  bool mirror_open = true;
};

}  // namespace orbilune::test
