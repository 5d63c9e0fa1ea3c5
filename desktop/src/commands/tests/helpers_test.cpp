/*
 * Checks small pieces the commands rely on: strict base64, screenshot file names, host facts, and
 * the pairing link with its QR code and JSON. Most cases compare a pure function with fixed text.
 * The QR case goes further: it writes the SVG to a temporary folder, has external programs
 * rasterise and read it, and expects the same link back. That last part is skipped where the
 * programs are missing.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "orbilune/commands/base64.hpp"
#include "orbilune/commands/host.hpp"
#include "orbilune/commands/pair_info.hpp"
#include "orbilune/commands/screenshot.hpp"
#include "test_time.hpp"

namespace orbilune {
namespace {

namespace fs = std::filesystem;

TEST(Base64Strict, AcceptsCanonicalText) {
  struct Case {
    const char* in;
    // A std::string, so results compare as raw bytes: "+/+/" is 62, 63, 62, 63 in six-bit groups,
    // which regroup to fb ff bf.
    std::string out;
  } ok[] = {{"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"}};
  for (const auto& c : ok) {
    auto r = base64_decode_strict(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(std::string(r->begin(), r->end()), c.out) << c.in;
  }
}

TEST(Base64Strict, RefusesLooseText) {
  // Length and alphabet are not enough: "Zh==" has both right, but "h" is 33 (100001) and its low
  // four bits belong to no byte. Only "Zg==", with those bits zero, may stand for "f".
  for (const char* bad : {"Zg", "Zg=", "Zm8", "Zm 9v", "Zm9v\n", "Zg==Zg==", "Z===", "====", "Zh==", "Zm9=",
                          "Zm-v", "Zm_v", "Zm9v=", "Z\0==", "Zm9v\xc3\xa9"}) {
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
  }
  // Four characters long, so the length is fine and the error must point at the space, index 2.
  auto e = base64_decode_strict("Zm 9");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("offset 2"), std::string::npos) << e.error();
}

TEST(ScreenshotName, ReplacesPathCharacters) {
  const std::tm t = test::local_tm(2026, 3, 3, 14, 5, 9);
  EXPECT_EQ(screenshot_file_name("Pixel 8 / Work: 2", t), "Pixel 8 - Work- 2 2026-03-03 at 14.05.09.png");
  EXPECT_EQ(screenshot_file_name("Phone", t), "Phone 2026-03-03 at 14.05.09.png");
  // NUL and control characters would cut or bend the path: they become "-".
  EXPECT_EQ(sanitize_file_name(std::string("a\0b\nc\x7f" "d", 7)), "a-b-c-d");
  // Dots stay; with the slashes gone, ".." is no longer a path step.
  EXPECT_EQ(sanitize_file_name("../../etc"), "..-..-etc");
  EXPECT_EQ(sanitize_file_name("Téléphone \"q\" \\x"), "Téléphone \"q\" \\x");
}

TEST(HostHelpers, DevOsAndAddress) {
  EXPECT_EQ(dev_os_word(std::nullopt), "mac");
  EXPECT_EQ(dev_os_word("windows"), "windows");
  EXPECT_EQ(dev_os_word("mac"), "mac");
  // The match is exact, including case; anything unrecognised falls back to "mac".
  EXPECT_EQ(dev_os_word("Windows"), "mac");
  EXPECT_EQ(dev_os_word("linux"), "mac");
  EXPECT_EQ(dev_os_word(""), "mac");
  const std::string ip = local_ipv4();
  // Checks the shape only, since the address depends on the machine running the test.
  EXPECT_TRUE(std::regex_match(ip, std::regex(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})"))) << ip;
}

// Returns what the command printed. The status is the raw wait status from pclose, or -1 if the
// pipe could not be opened, so only zero means success.
std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

TEST(PairQr, LinkSizesAndRealDecode) {
  const std::string url = pairing_link("192.168.1.20", 47000, "abcdefghijkl");
  EXPECT_EQ(url, "orbilune://pair?h=192.168.1.20&p=47000&k=abcdefghijkl");
  const std::string svg = qr_svg(url);
  ASSERT_FALSE(svg.empty());
  // Version 4 at level M: 33 modules, 5 px each, no quiet zone.
  EXPECT_NE(svg.find("width=\"165\" height=\"165\" viewBox=\"0 0 165 165\""), std::string::npos) << svg.substr(0, 300);
  EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#ffffff\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#000000\""), std::string::npos);
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);

  // Shortest and longest links of this form stay at 165 px.
  EXPECT_NE(qr_svg(pairing_link("1.1.1.1", 0, "abcdefghijkl")).find("width=\"165\""), std::string::npos);
  // These links run from 44 to 56 bytes. Level M holds 42 bytes at version 3 and 62 at version 4,
  // so both ends need version 4.
  EXPECT_NE(qr_svg(pairing_link("255.255.255.255", 65535, "abcdefghijkl")).find("width=\"165\""), std::string::npos);
  // Far too long for any version: refused, not raised to another level.
  EXPECT_EQ(qr_svg(std::string(4000, 'x')), "");

  if (std::system("command -v rsvg-convert >/dev/null && command -v zbarimg >/dev/null") != 0)
    GTEST_SKIP() << "rsvg-convert or zbarimg missing";
  const fs::path dir = fs::temp_directory_path() / ("orbilune-qr-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // converter opens it.
    std::ofstream(dir / "qr.svg") << svg;
  }
  // The symbol has no quiet zone of its own; the reader needs one, so the
  // page around it is white.
  int st = 0;
  // A margin of 20 px is four 5 px modules, and 165 + 2 * 20 gives the 205 px page.
  run("rsvg-convert -b white --page-width 205 --page-height 205 --left 20 --top 20 -o '" + (dir / "qr.png").string() +
          "' '" + (dir / "qr.svg").string() + "' 2>&1",
      &st);
  ASSERT_EQ(st, 0);
  const std::string decoded = run("zbarimg --quiet --raw '" + (dir / "qr.png").string() + "' 2>/dev/null", &st);
  EXPECT_EQ(st, 0) << decoded;
  EXPECT_EQ(decoded, url + "\n");
  fs::remove_all(dir);
}

TEST(PairQr, JsonForm) {
  PairInfo p{"orbilune://pair?h=1.2.3.4&p=0&k=", "", "1.2.3.4", 0, "", "Desk"};
  // Compared as text because key order counts; empty strings are written, not left out.
  EXPECT_EQ(serialize_pair_info(p),
            R"({"url":"orbilune://pair?h=1.2.3.4&p=0&k=","qrSvg":"","ip":"1.2.3.4","port":0,"peerId":"","computerName":"Desk"})");
}

}  // namespace
}  // namespace orbilune
