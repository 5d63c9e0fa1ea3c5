/*
 * Assembles the application's fixed configuration into one AppContext and holds the version parser
 * this needs. build_app_context parses kAppVersion first and stops the process if that fails, then
 * copies the constants in and adds the page table, icon and access list from their own functions.
 * parse_semver works from the right: build metadata is cut off, then the pre-release, and the
 * three numbers are what remains.
 */
#include <orbilune/context/app_context.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace orbilune {
namespace {

// Takes digits only: "0" passes, "01" and "-1" do not, and a value too large for 64 bits fails
// through ec. The end check rejects trailing text such as "3x".
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t run = 0;
  for (char c : s) {
    if (c == '.') {
      if (run == 0) return false;
      run = 0;
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-') {
      ++run;
    } else {
      return false;
    }
  }
  return run > 0;
}

}  // namespace

orbilune_base::Expected<SemVer, std::string> parse_semver(std::string_view text) {
  auto fail = [&] { return orbilune_base::unexpected(fmt::format("not a semantic version: {:?}", text)); };
  SemVer v;
  std::string_view core = text;
  // The '+' is cut first because build metadata may hold hyphens: in "1.0.0+a-b", cutting at '-'
  // first would take "b" as the pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build)) return fail();
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return fail();
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return fail();
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch))
    return fail();
  return v;
}

AppContext build_app_context() {
  auto version = parse_semver(kAppVersion);
  if (!version) {
    std::fprintf(stderr, "orbilune: %s\n", version.error().c_str());
    std::abort();
  }
  AppContext ctx;
  ctx.identifier = std::string(kAppIdentifier);
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(kAppVersion);
  ctx.frontend_dist = std::string(kFrontendDist);
  for (auto icon : kBundleIcons) ctx.bundle_icons.emplace_back(icon);
  ctx.content_security_policy = std::nullopt;
  ctx.global_page_api = true;
  // Just the address is kept, so the table must outlive the context.
  ctx.assets = &ui_assets();
  ctx.default_window_icon = default_window_icon();
  ctx.package = PackageInfo{std::string(kProductName), *version, "", std::string(kPackageDescription),
                            std::string(kPackageName)};
  ctx.access = build_access_list();
  return ctx;
}

}  // namespace orbilune
