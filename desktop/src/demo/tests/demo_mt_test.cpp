// Scenes applied at once from several threads: every snapshot shows one
// scene whole, never a mix.
#include <orbilune/app/snapshot.hpp>
#include <orbilune/app/testing/fakes.hpp>
#include <orbilune/demo/demo.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orbilune {
namespace {

// Four writers make 800 scene changes in all while one reader takes snapshots. The count of mixed
// ones is checked only at the end.
TEST(DemoConcurrency, EachSceneChangesItsFieldsTogether) {
  testing::Rig rig(testing::RigOptions::without_node());
  start_demo(*rig.shared, "idle");
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const AppState st = get_state(*rig.shared);
      const bool session = st.menu == Menu::Live || st.menu == Menu::Reconnecting;
      // The session scenes clear the code that a request sets, so a code seen here would mean two
      // scenes had run together.
      if (session && (!st.stats || !st.device || st.sas || !st.peer)) ++mixed;
      if (st.menu == Menu::Idle && (st.peer || st.stats || st.sas)) ++mixed;
      if (st.menu == Menu::Request && (!st.sas || !st.expiresAtMs || !st.incoming)) ++mixed;
    }
  });
  std::vector<std::thread> writers;
  for (const char* scene : {"live", "idle", "request", "reconnecting"}) {
    writers.emplace_back([&rig, scene] {
      for (int i = 0; i < 200; ++i) set_demo_scene(*rig.shared, scene);
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers are joined, so the reader keeps looking for as long as scenes
  // change.
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace orbilune
