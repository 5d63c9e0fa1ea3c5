/*
 * Runs one TrayKeeper through a list of statuses and compares what reaches a recording backend.
 * Each row gives the expected call, or none, and the key held afterwards. Rows build on each
 * other, because whether a call is made depends on the key left by the row before.
 */
#include <orbilune/tray/keeper.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace orbilune::tray {
namespace {

// One recorded call; the defaulted comparison lets a row check all three arguments at once.
struct Applied {
  TrayImage image;
  bool template_image;
  std::string tooltip;
  bool operator==(const Applied&) const = default;
};

class Recorder final : public TrayBackend {
 public:
  std::vector<Applied> applied;
  void apply(const TrayImage& image, bool template_image, const std::string& tooltip) override {
    applied.push_back({image, template_image, tooltip});
  }
};

TEST(TrayKeeper, AppliesOnlyWhenTheKeyChanges) {
  auto rec = std::make_shared<Recorder>();
  // Made without a key, the keeper acts as if idle were already showing, so the first two rows
  // apply nothing.
  TrayKeeper keeper(rec);
  struct Step {
    const char* status;  // nullptr: forget
    bool dark;
    std::optional<Applied> want;
    const char* key;
  };
  const TrayImage live_black{Glyph::filled, Badge::none, kBlackGlyph};
  const std::vector<Step> steps = {
      {"idle", false, std::nullopt, "idle"},
      {"connecting", false, std::nullopt, "idle"},
      {"live", false, Applied{live_black, true, "Orbilune — mirroring"}, "live"},
      {"live", true, std::nullopt, "live"},  // dark alone does not change a template key
      {"reconnecting", false, Applied{live_black, true, "Orbilune — reconnecting…"}, "reconnecting"},
      {"live", false, Applied{live_black, true, "Orbilune — mirroring"}, "live"},
      {"error", false, Applied{{Glyph::plain, Badge::red, kBlackGlyph}, false, "Orbilune — needs attention"}, "error-false"},
      {"error", true, Applied{{Glyph::plain, Badge::red, kWhiteGlyph}, false, "Orbilune — needs attention"}, "error-true"},
      {nullptr, false, std::nullopt, ""},
      {"error", true, Applied{{Glyph::plain, Badge::red, kWhiteGlyph}, false, "Orbilune — needs attention"}, "error-true"},
      {"live", true, Applied{{Glyph::filled, Badge::none, kWhiteGlyph}, true, "Orbilune — mirroring"}, "live"},
      {nullptr, false, std::nullopt, ""},
      {"live", false, Applied{live_black, true, "Orbilune — mirroring"}, "live"},
      {"request", false, Applied{{Glyph::plain, Badge::orange, kBlackGlyph}, false, "Orbilune — connection request"},
       "request-false"},
      {"whatever", false, Applied{{Glyph::plain, Badge::none, kBlackGlyph}, true, "Orbilune"}, "idle"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE(i);
    size_t before = rec->applied.size();
    if (s.status) {
      keeper.update(s.status, s.dark);
    } else {
      // Forgetting empties the key, which no choice matches, so the next update is applied even
      // when its status has not changed.
      keeper.forget();
    }
    if (s.want) {
      // Asserted, not just expected, because back() on an empty vector would be undefined.
      ASSERT_EQ(rec->applied.size(), before + 1);
      EXPECT_EQ(rec->applied.back(), *s.want);
    } else {
      EXPECT_EQ(rec->applied.size(), before);
    }
    EXPECT_EQ(keeper.last_key(), s.key);
  }
}

}  // namespace
}  // namespace orbilune::tray
