/*
 * Runs the preference and placement functions directly against a store and checks both their
 * results and the rows they leave. The preference test feeds the updatedAt of one result into the
 * next write, as the optimistic check requires. The placement test saves twice, then marks the
 * profile deleted and expects read, forget and save to be refused.
 */
#include "windowlayout/window_store.h"

#include <gtest/gtest.h>

#include "core/profiles.h"
#include "core/store_test_support.h"

namespace halvestra {
namespace {

class WindowStoreTest : public StoreTest {};

// With the clock frozen, time alone cannot separate two writes, so the stamps have to rise by
// themselves. Equal stamps would let a caller holding an old one pass the expectedUpdatedAt check.
TEST_F(WindowStoreTest, PreferenceStampsRiseWithinOneClockTick) {
  freezeClock();
  auto first = windowLayoutPreferences(*store);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->mode, "grid");
  EXPECT_EQ(first->diagonalStep, 48);
  EXPECT_EQ(first->order, "list");
  EXPECT_FALSE(first->shortcutsEnabled);
  EXPECT_EQ(first->savedShortcut, "Control+Alt+K");
  auto a = putWindowLayoutPreferences(*store, "diagonal", "", 16, "reverse", true, "Control+Alt+1", "Control+Alt+2",
                                      first->updatedAt);
  ASSERT_TRUE(a) << a.error().message();
  auto b = putWindowLayoutPreferences(*store, "grid", "", 96, "list", false, "Control+Alt+1", "Control+Alt+2",
                                      a->updatedAt);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(compareStamps(a->updatedAt, first->updatedAt), std::strong_ordering::greater);
  EXPECT_EQ(compareStamps(b->updatedAt, a->updatedAt), std::strong_ordering::greater);
  // first->updatedAt is two writes old by now, so this put must fail, leaving two audit rows and
  // b's stamp in place.
  auto again = putWindowLayoutPreferences(*store, "diagonal", "", 16, "reverse", true, "Control+Alt+1",
                                          "Control+Alt+2", first->updatedAt);
  ASSERT_FALSE(again);
  EXPECT_EQ(findApiError(again.error())->Message, "窗口排列偏好已变化，请重新打开后重试");
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE entity_type='window_layout_preferences'"), 2);
  EXPECT_EQ(text("SELECT updated_at FROM window_layout_preferences WHERE id=1"), b->updatedAt);
}

TEST_F(WindowStoreTest, MemoryOfAProfileInTheRecycleBin) {
  ProfileInput in;
  in.name = "m";
  auto p = saveProfile(*store, "", in);
  ASSERT_TRUE(p) << p.error().message();
  WindowPlacement placement{p->id, newID(), "screen", "normal", {0, 0, 800, 600}, std::nullopt, false};
  ASSERT_TRUE(saveWindowMemory(*store, placement));
  // A second save for the same profile replaces its row, giving one memory row but two audit rows.
  placement.Bounds.X = 10;
  ASSERT_TRUE(saveWindowMemory(*store, placement));
  EXPECT_EQ(count("SELECT count(*) FROM profile_window_memory"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action='remember_position'"), 2);
  auto read = windowMemory(*store, p->id);
  // The outer test covers the Result, the inner one the optional, which may be empty without an
  // error.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->Bounds.X, 10);

  // Only deleted_at is set, so the memory row stays and the last count can show that the refused
  // forget did not remove it.
  exec("UPDATE profiles SET deleted_at='2026-01-01T00:00:00Z' WHERE id=?", {p->id});
  const int64_t audits = auditCount();
  auto notFound = [](const Error& e) { return findApiError(e) != nullptr && findApiError(e)->Status == 404; };
  auto read2 = windowMemory(*store, p->id);
  ASSERT_FALSE(read2);
  EXPECT_TRUE(notFound(read2.error()));
  auto forgot = forgetWindowMemory(*store, p->id);
  ASSERT_FALSE(forgot);
  EXPECT_TRUE(notFound(forgot.error()));
  auto saved = saveWindowMemory(*store, placement);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(notFound(saved.error()));
  EXPECT_EQ(auditCount(), audits);
  EXPECT_EQ(count("SELECT count(*) FROM profile_window_memory"), 1);
}

}  // namespace
}  // namespace halvestra
