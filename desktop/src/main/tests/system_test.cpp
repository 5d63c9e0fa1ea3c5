// The computer's facts and the child-process helper.
#include <orbilune/main/system.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace orbilune {
namespace {

// Only the whole words "win" and "windows" choose the Windows look, in upper or lower case.
// Nothing is trimmed or matched by its beginning, so " win" and "win32" fall back to "mac" like
// any unknown value.
TEST(StartupSystem, UiFlavourOfPlatformValue) {
  const std::pair<std::optional<std::string>, std::string> rows[] = {
      {std::nullopt, "mac"}, {"", "mac"},          {"win", "windows"}, {"WIN", "windows"}, {"Windows", "windows"},
      {"mac", "mac"},        {" win", "mac"},      {"win32", "mac"},   {"linux", "mac"},
  };
  for (const auto& [v, want] : rows) EXPECT_EQ(ui_flavour_of(v), want) << (v ? *v : "unset");
}

// Every kind of failure gives the same empty answer: a program that is not there, a non-zero exit
// even with output, no text after trimming, or bytes that are not UTF-8. A caller therefore cannot
// tell them apart.
TEST(StartupSystem, RunCaptureTakesTrimmedStdoutOfASuccessfulRun) {
  struct Row {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"printf", {"  Dark\n"}, "Dark"},
      {"printf", {" \n\t "}, std::nullopt},  // only white space
      {"true", {}, std::nullopt},            // nothing printed
      {"sh", {"-c", "echo out; exit 3"}, std::nullopt},
      {"printf", {"a\\377b"}, std::nullopt},  // not UTF-8
      {"/nonexistent/tool", {}, std::nullopt},
      // The arguments are a vector: no shell sees them.
      {"printf", {"%s", "$(echo hi); `id`"}, "$(echo hi); `id`"},
  };
  for (const auto& r : rows) EXPECT_EQ(run_capture(r.program, r.args), r.want) << r.program << " " << (r.args.empty() ? "" : r.args.back());
}

// A parent that read standard output to its end first would hang here: the child blocks once the
// error pipe is full and never gets to close its output.
TEST(StartupSystem, RunCaptureDrainsBothStreamsOfAChattyChild) {
  // Far more than a pipe holds on each stream, interleaved.
  const std::string script =
      "i=0; while [ $i -lt 2000 ]; do echo 'eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee' >&2;"
      " echo o; i=$((i+1)); done";
  auto out = run_capture("sh", {"-c", script});
  ASSERT_TRUE(out);
  // 2000 lines of "o" and a newline make 4000 bytes; trimming takes the last newline, leaving
  // 3999. Nothing from the error stream may be mixed in.
  EXPECT_EQ(out->size(), 2000u * 2 - 1);
}

// The value may stand in double quotes, single quotes or none, and \" inside double quotes becomes
// a plain quote. An empty name counts as no name, so the caller can fall back.
TEST(StartupSystem, PrettyHostnameFromMachineInfo) {
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"PRETTY_HOSTNAME=\"Ana's Laptop\"\n", "Ana's Laptop"},
      {"ICON_NAME=computer\nPRETTY_HOSTNAME='Desk 2'\nCHASSIS=desktop\n", "Desk 2"},
      {"PRETTY_HOSTNAME=plain", "plain"},
      {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"", "say \"hi\""},
      {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
      {"# PRETTY_HOSTNAME=commented\n", std::nullopt},
      {"CHASSIS=laptop\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"\xff\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(pretty_hostname_from(text), want) << text;
}

TEST(StartupSystem, NamesAndModelFromFiles) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "orbilune-system-test";
  std::filesystem::create_directories(dir);
  // Returns the path so that a file can be written and read in one expression. The stream is a
  // temporary, closed at the end of its statement, so the text is on disk before the path is used.
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  EXPECT_EQ(system_computer_name(write("mi", "PRETTY_HOSTNAME=\"Studio\"\n")), "Studio");
  // No pretty name: the host name, which every machine has.
  EXPECT_TRUE(system_computer_name(dir / "missing").has_value());
  // Set but empty is treated like a missing file. Only the presence of a name is checked, as the
  // host name differs from machine to machine.
  EXPECT_TRUE(system_computer_name(write("mi2", "PRETTY_HOSTNAME=\n")).has_value());

  EXPECT_EQ(hardware_model(write("pn", "ThinkPad X1 Carbon\n")), "ThinkPad X1 Carbon");
  // White space alone gives no model, which lets set-up put its general name in place of a blank
  // one.
  EXPECT_EQ(hardware_model(write("pn2", " \n")), std::nullopt);
  EXPECT_EQ(hardware_model(dir / "missing"), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orbilune
