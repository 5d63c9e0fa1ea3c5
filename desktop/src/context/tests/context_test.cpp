/*
 * These tests fix the exact results of building the access list and the app context: which
 * operation each window may call, the text of each refusal, version parsing, the package identity
 * and the pixels of the default icon. Each test builds its own value and reads it back, so no test
 * depends on another or on run order. Checks that guard a later index or dereference use ASSERT,
 * which ends the test, while independent checks use EXPECT and carry on.
 */
#include <orbilune/context/app_context.hpp>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace orbilune {
namespace {

// The table is checked from two sides: the allowed map is counted by key prefix, and the group
// list is compared with the same expected numbers. They add up as 8+4+5+22+17+8+1+12+4+40 = 121,
// so adding an operation means changing its group here and every 121.
TEST(AccessList, TenGroupsOf121OperationsEachGrantedToTheFourWindows) {
  const std::map<std::string, std::size_t> expected = {
      {"app", 8},  {"event", 4},     {"image", 5}, {"menu", 22},    {"notification", 17},
      {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4},  {"window", 40}};
  auto list = build_access_list();
  std::map<std::string, std::size_t> counts;
  for (const auto& [name, grants] : list.allowed) {
    // Only the first bar splits the key. A second one would land in the operation part and fail
    // the character check below.
    auto bar = name.find('|');
    // Without this stop, npos + 1 would wrap to 0 and the whole key would pass for an operation.
    ASSERT_NE(bar, std::string::npos) << name;
    auto op = name.substr(bar + 1);
    ASSERT_FALSE(op.empty()) << name;
    for (char c : op) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << name;
    ++counts[name.substr(0, bar)];
    ASSERT_EQ(grants.size(), 1u) << name;
    // Vector equality depends on order, so the window labels must come out in exactly this
    // alphabetical order.
    EXPECT_EQ(grants[0].windows, (std::vector<std::string>{"mirror", "popover", "settings", "setup"})) << name;
    EXPECT_TRUE(grants[0].webviews.empty()) << name;
    EXPECT_FALSE(grants[0].scope) << name;
  }
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(list.allowed.size(), 121u);
  EXPECT_EQ(framework_operations().size(), 121u);
  EXPECT_TRUE(list.denied.empty());
  EXPECT_TRUE(list.command_scopes.empty());
  EXPECT_TRUE(list.global_scopes.empty());
  EXPECT_FALSE(list.app_manifest);

  // A group missing from the list would pass the loop unnoticed, and the total catches it. An
  // unknown group makes at() throw, which also fails the test.
  std::size_t total = 0;
  for (const auto& g : framework_operation_groups()) {
    EXPECT_EQ(g.count, expected.at(std::string(g.name)));
    total += g.count;
  }
  EXPECT_EQ(total, 121u);
}

TEST(AccessList, ThePagesOperationsAreAllowedInEveryWindow) {
  auto list = build_access_list();
  for (auto op : {"window|set_size", "window|outer_position", "window|scale_factor", "window|minimize",
                  "window|hide", "window|start_dragging", "event|listen", "event|unlisten", "app|name",
                  "app|version"})
    for (auto label : {"mirror", "popover", "settings", "setup"})
      EXPECT_TRUE(list.check(op, label).has_value()) << op << " from " << label;
}

// A known group with an unlisted operation or window is "not allowed by ACL", while an unknown
// group is "not found". So "window|" gets the first message and "|" the second. Labels and names
// must match exactly, including case and spaces.
TEST(AccessList, RefusalsNameTheOperation) {
  auto list = build_access_list();
  struct Case {
    const char* name;
    // A std::string can hold the six-byte label "setup\0". A plain C string would end at the zero
    // byte and equal the allowed "setup".
    std::string label;
    const char* error;  // nullptr: allowed
  };
  const Case cases[] = {
      {"window|set_size", "mirror", nullptr},
      {"window|set_size", "Mirror", "Command window|set_size not allowed by ACL"},
      {"window|set_size", "mirror ", "Command window|set_size not allowed by ACL"},
      {"window|set_size", " setup", "Command window|set_size not allowed by ACL"},
      {"window|set_size", "mirror2", "Command window|set_size not allowed by ACL"},
      {"window|set_size", "mirro", "Command window|set_size not allowed by ACL"},
      {"window|set_size", "", "Command window|set_size not allowed by ACL"},
      {"window|set_size", std::string("setup\0", 6), "Command window|set_size not allowed by ACL"},
      {"event|listen", "devtools", "Command event|listen not allowed by ACL"},
      {"window|set_title", "setup", "Command window|set_title not allowed by ACL"},
      {"window|", "setup", "Command window| not allowed by ACL"},
      {"Window|set_size", "setup", "Command Window|set_size not found"},
      {"window|SET_SIZE", "setup", "Command window|SET_SIZE not allowed by ACL"},
      {"shell|open", "setup", "Command shell|open not found"},
      {"|", "setup", "Command | not found"},
      {"get_state", "setup", "Command get_state not found"},
  };
  for (const auto& c : cases) {
    auto r = list.check(c.name, c.label);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name << " from '" << c.label << "'";
    } else {
      ASSERT_FALSE(r.has_value()) << c.name << " from '" << c.label << "'";
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_TRUE(is_framework_operation_name("window|hide"));
  EXPECT_FALSE(is_framework_operation_name("get_state"));
  EXPECT_EQ(command_not_found("nope"), "Command nope not found");
  EXPECT_EQ(command_not_allowed("window|set_title"), "Command window|set_title not allowed by ACL");
}

TEST(AccessList, AnEntryInTheDeniedMapWins) {
  auto list = build_access_list();
  // The entry stays in the allowed map too, so the operation is in both and the refusal can only
  // come from the denied map.
  list.denied["window|hide"] = list.allowed.at("window|hide");
  EXPECT_EQ(list.check("window|hide", "popover").error(), "Command window|hide not allowed by ACL");
  EXPECT_TRUE(list.check("window|show", "popover").has_value());
}

// Refused forms include leading zeros, empty parts, missing or extra numbers, surrounding text and
// a number too large for 64 bits. In "1.2.3+x-y" the hyphen follows the plus, so it belongs to the
// build part and the pre-release stays empty.
TEST(SemVer, ParsesAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
    SemVer v;
  };
  const Case cases[] = {
      {"0.1.0", true, {0, 1, 0, "", ""}},
      {"10.20.30", true, {10, 20, 30, "", ""}},
      {"1.2.3-rc.1+build.5", true, {1, 2, 3, "rc.1", "build.5"}},
      {"1.2.3+x-y", true, {1, 2, 3, "", "x-y"}},
      {"", false, {}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"01.2.3", false, {}},
      {"1.2.-3", false, {}},
      {"1..3", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3-a..b", false, {}},
      {"1.2.3+", false, {}},
      {"v1.2.3", false, {}},
      {"1.2.3 ", false, {}},
      {"99999999999999999999.0.0", false, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_semver(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.v) << c.text;
    }
  }
}

TEST(AppContext, IdentityAndPackage) {
  auto ctx = build_app_context();
  EXPECT_EQ(ctx.identifier, "app.orbilune.desktop");
  EXPECT_EQ(ctx.product_name, "Orbilune");
  EXPECT_EQ(ctx.version, "0.1.0");
  EXPECT_EQ(ctx.frontend_dist, "../ui");
  EXPECT_TRUE(ctx.declared_windows.empty());
  EXPECT_EQ(ctx.bundle_icons.size(), 6u);
  EXPECT_EQ(ctx.bundle_icons.front(), "icons/32x32.png");
  EXPECT_FALSE(ctx.content_security_policy);
  EXPECT_TRUE(ctx.global_page_api);
  // Compares addresses: the context must point at the table that ui_assets() returns, not at a
  // copy.
  EXPECT_EQ(ctx.assets, &ui_assets());
  EXPECT_EQ(ctx.package.name, "Orbilune");
  EXPECT_EQ(ctx.package.version, (SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(ctx.package.authors, "");
  EXPECT_EQ(ctx.package.description, "Orbilune for macOS and Windows: your Android phone on your computer");
  EXPECT_EQ(ctx.package.description.size(), 67u);
  EXPECT_EQ(ctx.package.package_name, "orbilune-desktop");
  EXPECT_EQ(ctx.access.allowed.size(), 121u);
  EXPECT_TRUE(ctx.global_page_scripts.empty());
}

TEST(WindowIcon, BlueRoundedSquareWithAWhiteCastSymbol) {
  auto icon = default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixels are stored row by row, four bytes each, so (16, 7) starts at byte (7*32+16)*4 = 960.
  // Nothing checks the range here, which is why the sizes are asserted first.
  auto px = [&](int x, int y) {
    const auto* p = &icon.rgba[(y * 32 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // Rounded corners are clear; the edge mid-points are opaque blue.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(px(x, y)[3], 0) << x << "," << y;
  for (auto [x, y] : {std::pair{16, 0}, {0, 16}, {31, 16}, {16, 31}}) {
    auto p = px(x, y);
    EXPECT_EQ(p[3], 255) << x << "," << y;
    EXPECT_GT(p[2], 200) << x << "," << y;
    EXPECT_LT(p[0], 80) << x << "," << y;
  }
  // The screen's top edge is white; its middle stays blue.
  EXPECT_EQ(px(16, 7), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(px(16, 8), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(px(16, 9), (std::array<int, 4>{0x25, 0x63, 0xeb, 255}));
  EXPECT_LT(px(18, 14)[0], 80);
  // The dot in the lower-left corner is white.
  EXPECT_EQ(px(5, 24), (std::array<int, 4>{255, 255, 255, 255}));
  // Anti-aliased: some edge pixels are partly covered.
  int partial_alpha = 0, mixed = 0;
  // Counts two kinds of blended pixel: partly transparent ones, and opaque ones whose red lies
  // between the blue's 37 and white's 255. A drawing with hard edges would leave both counts at
  // zero.
  for (int i = 0; i < 1024; ++i) {
    int a = icon.rgba[i * 4 + 3], r = icon.rgba[i * 4];
    partial_alpha += a > 0 && a < 255;
    mixed += a == 255 && r > 60 && r < 220;
  }
  EXPECT_GT(partial_alpha, 8);
  EXPECT_GT(mixed, 20);
}

}  // namespace
}  // namespace orbilune
