/*
 * Stores the single row of arrangement preferences and one remembered window placement per
 * profile, and turns the rows back into records. Preferences are guarded by their updated_at
 * stamp: a writer sends the stamp it last read, and the change is committed together with its
 * audit entry only if that stamp is still current. Placements are kept as JSON text, which is
 * decoded and matched against the profile on reading, so damaged text gives an integrity error and
 * not a placement. Reading, saving and forgetting a placement all consult the profiles table and
 * leave out profiles marked as deleted.
 */
#include "windowlayout/window_store.h"

#include <array>
#include <string_view>

#include "core/audit.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "windowlayout/owned_window.h"

namespace halvestra {

namespace {

// The complete set of accepted shortcuts. Comparison is by exact text, so another letter case or
// another order of the modifier keys is refused.
constexpr std::array<std::string_view, 8> shortcuts = {
    "Control+Alt+J",       "Control+Alt+K",       "Control+Alt+1",       "Control+Alt+2",
    "Control+Alt+Shift+J", "Control+Alt+Shift+K", "Control+Alt+Shift+1", "Control+Alt+Shift+2"};

bool validShortcut(const std::string& s) {
  for (auto v : shortcuts) {
    if (s == v) return true;
  }
  return false;
}

// Columns are taken by position, so their order here must match the SELECT in
// windowLayoutPreferences. A new column has to be added in both places and to the expected count
// of 8.
Result<WindowLayoutPreferences> scanPreferences(const Row& row) {
  if (row.size() != 8) return fail("window layout preferences row has the wrong shape");
  WindowLayoutPreferences p;
  p.mode = textOf(row[0]);
  p.displayId = textOf(row[1]);
  p.diagonalStep = intOf(row[2]);
  p.order = textOf(row[3]);
  p.shortcutsEnabled = intOf(row[4]) != 0;
  p.autoShortcut = textOf(row[5]);
  p.savedShortcut = textOf(row[6]);
  p.updatedAt = textOf(row[7]);
  return p;
}

// One error for all the ways a stored placement can be unusable. It carries a database integrity
// code because the fault lies in the stored data, not in the caller's request.
Error unreadableMemory() {
  return Error::fromStartup(StartupError{"database_integrity_failed", "已保存的窗口位置记录无效"});
}

// The stored text as a placement; members the record does not know are dropped.
Result<WindowPlacement> decodeStoredPlacement(const std::string& text, const std::string& profileId) {
  auto value = json::parse(text);
  if (!value || !value->isObject()) return fail(unreadableMemory());
  // These names must match those in WindowPlacement::fields. A member added there but not here
  // would be written by saveWindowMemory and lost again on reading.
  static constexpr std::array<std::string_view, 7> known = {"profileId", "runId", "displayId", "state",
                                                            "bounds", "normalPosition", "restoreToMaximized"};
  json::Value kept = json::Value::object();
  for (const auto& [name, member] : value->members()) {
    for (auto k : known) {
      if (name == k) kept.set(name, member);
    }
  }
  WindowPlacement p;
  if (auto r = json::decodeInto(kept, p); !r) return fail(unreadableMemory());
  // The text repeats the profile ID of its row, and a mismatch means it belongs elsewhere. State
  // and rectangles are not judged here; restoreWindowPlacement does that against the displays
  // attached at the time.
  if (p.ProfileID != profileId || !isID(p.RunID)) return fail(unreadableMemory());
  return p;
}

}  // namespace

Result<WindowLayoutPreferences> windowLayoutPreferences(Store& store) {
  auto row = store.withConnection([](Database& db) {
    return db.queryRow(
        "SELECT mode,display_id,diagonal_step,layout_order,shortcuts_enabled,auto_shortcut,saved_shortcut,updated_at "
        "FROM window_layout_preferences WHERE id=1");
  });
  auto r = requireRow(std::move(row));
  if (!r) return fail(dbErr(r.error()));
  return scanPreferences(*r);
}

// Saves all the preferences at once if nobody has changed them since the caller read them. If two
// editors both load stamp A and the first one saves, the row gets a new stamp; the second still
// sends A and receives a conflict, so it does not overwrite the first.
Result<WindowLayoutPreferences> putWindowLayoutPreferences(Store& store, const std::string& mode,
                                                           const std::string& displayId, int64_t diagonalStep,
                                                           const std::string& order, bool shortcutsEnabled,
                                                           const std::string& autoShortcut,
                                                           const std::string& savedShortcut,
                                                           const std::string& expectedUpdatedAt) {
  // The diagonal step may be 16 to 96 with both ends included, and the two shortcuts must differ,
  // as one key combination cannot stand for two actions. An empty display ID passes, but an empty
  // stamp does not.
  const bool valid = (mode == "grid" || mode == "diagonal" || mode == "auto") && !expectedUpdatedAt.empty() &&
                     displayId.size() <= 128 && diagonalStep >= 16 && diagonalStep <= 96 &&
                     (order == "list" || order == "reverse") && validShortcut(autoShortcut) &&
                     validShortcut(savedShortcut) && autoShortcut != savedShortcut;
  if (!valid) return fail(bad("窗口排列偏好无效"));
  // A named display must be attached at the time of saving, while an empty ID is stored without a
  // lookup. The displays are listed before the transaction begins, so it is not held open during
  // that call.
  if (!displayId.empty()) {
    auto displays = listWindowDisplays();
    if (!displays) return fail(displays.error());
    bool attached = false;
    for (const auto& d : *displays) attached = attached || d.ID == displayId;
    if (!attached) return fail(conflict("目标显示器已断开或不可用，请重新选择"));
  }
  return store.withConnection([&](Database& db) -> Result<WindowLayoutPreferences> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    auto stored = requireRow(db.queryRow("SELECT updated_at FROM window_layout_preferences WHERE id=1"));
    if (!stored) return fail(dbErr(stored.error()));
    const std::string previous = textOf((*stored)[0]);
    if (previous != expectedUpdatedAt) return fail(conflict("窗口排列偏好已变化，请重新打开后重试"));
    WindowLayoutPreferences p{mode,         displayId,     diagonalStep, order, shortcutsEnabled,
                              autoShortcut, savedShortcut, nextRevisionStamp(previous)};
    const SqlValue args[] = {p.mode,         p.displayId,     p.diagonalStep, p.order, int64_t{p.shortcutsEnabled ? 1 : 0},
                             p.autoShortcut, p.savedShortcut, p.updatedAt,    previous};
    // The last argument repeats the stamp compared above, so the row is changed only from the
    // state that was checked. The new stamp is written in the same statement as the values it
    // covers.
    if (auto r = affected(db.execute("UPDATE window_layout_preferences SET mode=?,display_id=?,diagonal_step=?,"
                                     "layout_order=?,shortcuts_enabled=?,auto_shortcut=?,saved_shortcut=?,"
                                     "updated_at=? WHERE id=1 AND updated_at=?",
                                     args));
        !r) {
      return fail(dbErr(r.error()));
    }
    json::Value detail = json::Value::object();
    detail.set("mode", p.mode);
    detail.set("displayId", p.displayId);
    detail.set("diagonalStep", p.diagonalStep);
    detail.set("order", p.order);
    detail.set("shortcutsEnabled", p.shortcutsEnabled);
    detail.set("autoShortcut", p.autoShortcut);
    detail.set("savedShortcut", p.savedShortcut);
    // Written inside the open transaction, so the new preferences and their audit entry are
    // committed together. A failure here returns before the commit.
    if (auto r = auditTx(db, "update", "window_layout_preferences", "local", json::write(detail)); !r) {
      return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return p;
  });
}

// The LEFT JOIN keeps two cases apart. A missing or deleted profile yields no row and is an error;
// an existing profile without a remembered placement yields a row holding NULL, which becomes an
// empty optional.
Result<std::optional<WindowPlacement>> windowMemory(Store& store, const std::string& profileId) {
  if (!isID(profileId)) return fail(bad("环境 ID 无效"));
  const SqlValue args[] = {profileId};
  auto row = requireRow(store.withConnection([&](Database& db) {
    return db.queryRow(
        "SELECT memory.placement_json FROM profiles AS profile LEFT JOIN profile_window_memory AS memory "
        "ON memory.profile_id=profile.id WHERE profile.id=? AND profile.deleted_at IS NULL",
        args);
  }));
  if (!row) return fail(dbErr(row.error()));
  if (std::holds_alternative<std::monostate>((*row)[0])) return std::optional<WindowPlacement>();
  const auto* text = std::get_if<std::string>(&(*row)[0]);
  if (text == nullptr) return fail(unreadableMemory());
  auto p = decodeStoredPlacement(*text, profileId);
  if (!p) return fail(p.error());
  return std::optional<WindowPlacement>(std::move(*p));
}

// The same JSON text serves as the audit detail and as the stored value. The profile is looked up
// within the same mutate call as the write, and the upsert keeps one row per profile, so a later
// placement replaces the earlier one.
Result<void> saveWindowMemory(Store& store, const WindowPlacement& placement) {
  const std::string text = json::write(json::toValue(placement));
  return mutate(store, "remember_position", "window_layout", placement.ProfileID, text, [&](Database& tx) -> Result<void> {
    const SqlValue id[] = {placement.ProfileID};
    auto exists = requireRow(tx.queryRow("SELECT 1 FROM profiles WHERE id=? AND deleted_at IS NULL", id));
    if (!exists) return fail(exists.error());
    const SqlValue args[] = {placement.ProfileID, text, now()};
    auto r = tx.execute(
        "INSERT INTO profile_window_memory(profile_id,placement_json,updated_at) VALUES(?,?,?) "
        "ON CONFLICT(profile_id) DO UPDATE SET placement_json=excluded.placement_json,updated_at=excluded.updated_at",
        args);
    if (!r) return fail(r.error());
    return {};
  });
}

Result<void> forgetWindowMemory(Store& store, const std::string& profileId) {
  if (!isID(profileId)) return fail(bad("环境 ID 无效"));
  return mutate(store, "forget_position", "window_layout", profileId, "{}", [&](Database& tx) -> Result<void> {
    // The ID is bound twice, once for the memory row and once for the test that the profile is not
    // deleted.
    const SqlValue args[] = {profileId, profileId};
    return affected(tx.execute(
        "DELETE FROM profile_window_memory WHERE profile_id=? AND EXISTS(SELECT 1 FROM profiles WHERE id=? AND "
        "deleted_at IS NULL)",
        args));
  });
}

}  // namespace halvestra
