/*
 * Drives HostChoice through tables of events and checks, after each one, both the step it returns
 * and the icon it says is shown. The events are an XEmbed tray reading, the bus name, a watcher,
 * the answer to a registration, and a host. The rows of a table share one HostChoice, so their
 * order is part of each test and a row means little on its own.
 */
#include <orbilune/tray/host_choice.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace orbilune::tray {
namespace {

// The first flag says a tray exists, the second that a proxy owns it.
constexpr XembedTray kNoTray{false, false};
constexpr XembedTray kTray{true, false};
constexpr XembedTray kProxy{true, true};
constexpr auto kXembed = ShownIcon::xembed;
constexpr auto kItem = ShownIcon::item;

// `want` left as {} means the event must ask for nothing, while `shown` is the state expected
// after it, whether or not it changed.
struct Step {
  const char* what;
  std::function<HostStep(HostChoice&)> input;
  HostStep want;
  std::optional<ShownIcon> shown;
};

HostStep reg() {
  HostStep s;
  s.register_item = true;
  return s;
}
HostStep ask() {
  HostStep s;
  s.ask_host = true;
  return s;
}
// A nullopt icon with a note describes a step that changes no icon but still reports a reason.
HostStep show(std::optional<ShownIcon> icon, HostNote note = HostNote::none) {
  HostStep s;
  s.show = icon;
  s.note = note;
  return s;
}

void run(const std::vector<Step>& steps) {
  HostChoice c;
  for (size_t i = 0; i < steps.size(); ++i) {
    // Puts the row's index and text into a failure message; the EXPECT checks let later rows run
    // after one fails.
    SCOPED_TRACE(testing::Message() << i << ": " << steps[i].what);
    EXPECT_EQ(steps[i].input(c), steps[i].want);
    EXPECT_EQ(c.shown(), steps[i].shown);
  }
}

// These helpers capture their argument by value, because the closure runs later, inside run.
auto tray(XembedTray t) {
  return [t](HostChoice& c) { return c.xembed_tray(t); };
}
auto name(bool owned) {
  return [owned](HostChoice& c) { return c.name(owned); };
}
auto watcher(bool present) {
  return [present](HostChoice& c) { return c.watcher(present); };
}
auto registered(bool ok) {
  return [ok](HostChoice& c) { return c.registered(ok); };
}
auto host(bool shown) {
  return [shown](HostChoice& c) { return c.host(shown); };
}
HostStep host_signal(HostChoice& c) { return c.host_registered(); }

// Registration needs both the name and a watcher, and the item shows only once a host is
// confirmed. A tray that turns up later does not displace the item, but once the watcher has gone,
// that tray holds back a new registration until it goes too. Reading "no tray" a second time must
// not register twice.
TEST(HostChoice, ItemWhereAWatcherHasAHost) {
  run({
      {"no tray at start", tray(kNoTray), {}, std::nullopt},
      {"the name first", name(true), {}, std::nullopt},
      {"a watcher", watcher(true), reg(), std::nullopt},
      {"taken", registered(true), ask(), std::nullopt},
      {"a host", host(true), show(kItem), kItem},
      {"the host again", host_signal, {}, kItem},
      {"an XEmbed tray comes later: the item stays", tray(kTray), {}, kItem},
      {"the watcher goes", watcher(false), show(kXembed, HostNote::no_watcher), kXembed},
      {"and comes back beside the tray", watcher(true), show(std::nullopt, HostNote::xembed_tray), kXembed},
      {"still there", watcher(true), {}, kXembed},
      {"the tray goes", tray(kNoTray), reg(), kXembed},
      {"read again", tray(kNoTray), {}, kXembed},
      {"taken", registered(true), ask(), kXembed},
      {"shown", host(true), show(kItem), kItem},
  });
}

// The XEmbed icon stays up through the whole handshake and gives way only when a host shows the
// item. A host signal leads to a question only while registered, so after the name is lost it does
// nothing. A refusal is not final: a new watcher brings another attempt.
TEST(HostChoice, XembedIconWhileNoHostShowsTheItem) {
  run({
      {"no tray", tray(kNoTray), {}, std::nullopt},
      {"no watcher", watcher(false), show(kXembed, HostNote::no_watcher), kXembed},
      {"again: said once", watcher(false), {}, kXembed},
      {"a watcher before the name", watcher(true), {}, kXembed},
      {"the name", name(true), reg(), kXembed},
      {"taken", registered(true), ask(), kXembed},
      {"no host yet", host(false), {}, kXembed},
      {"a host comes", host_signal, ask(), kXembed},
      {"shown", host(true), show(kItem), kItem},
      {"the name lost", name(false), show(kXembed), kXembed},
      {"a host signal now asks nothing", host_signal, {}, kXembed},
      {"owned again", name(true), reg(), kXembed},
      {"refused", registered(false), {}, kXembed},
      {"a new watcher", watcher(true), reg(), kXembed},
      {"refused at first answer", registered(false), {}, kXembed},
  });
}

// Nothing is shown yet when the refusal comes, so it has to bring up the XEmbed icon itself; in
// the test above that icon was already there and a refusal returned an empty step.
TEST(HostChoice, RefusalBeforeAnyAnswerShowsTheXembedIcon) {
  run({
      {"no tray", tray(kNoTray), {}, std::nullopt},
      {"name", name(true), {}, std::nullopt},
      {"watcher", watcher(true), reg(), std::nullopt},
      {"refused", registered(false), show(kXembed), kXembed},
  });
}

TEST(HostChoice, AnXembedTrayKeepsTheXembedIcon) {
  run({
      {"a tray", tray(kTray), {}, std::nullopt},
      {"name", name(true), {}, std::nullopt},
      {"a watcher: the item waits", watcher(true), show(kXembed, HostNote::xembed_tray), kXembed},
      {"the tray read again", tray(kTray), {}, kXembed},
      {"a host signal", host_signal, {}, kXembed},
  });
  // A tray alone, with no word yet about a watcher, asks for nothing.
  EXPECT_TRUE(HostChoice().xembed_tray(kTray) == HostStep{});
}

TEST(HostChoice, AProxysTrayCountsAsNone) {
  run({
      {"a proxy owns the tray", tray(kProxy), {}, std::nullopt},
      {"name", name(true), {}, std::nullopt},
      {"a watcher: registered at once", watcher(true), reg(), std::nullopt},
      {"taken", registered(true), ask(), std::nullopt},
      {"a host", host(true), show(kItem), kItem},
      {"the proxy replaced by a real tray: the item stays", tray(kTray), {}, kItem},
      {"the watcher goes", watcher(false), show(kXembed, HostNote::no_watcher), kXembed},
      {"a proxy again", tray(kProxy), {}, kXembed},
      {"a watcher", watcher(true), reg(), kXembed},
  });
  // A proxy's tray is not usable for the XEmbed icon, and a real tray taking its place makes it
  // so.
  HostChoice c;
  c.xembed_tray(kProxy);
  EXPECT_FALSE(c.xembed_usable());
  c.xembed_tray(kTray);
  EXPECT_TRUE(c.xembed_usable());
}

}  // namespace
}  // namespace orbilune::tray
