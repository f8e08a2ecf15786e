// The window operations on a running profile and the arrangement of many windows.
//
// The running entries are read under the manager's mutex, which is released before any window
// call: a window poll can take seconds, and starts, stops and profile reads must not wait for
// it. Each change is preceded by a check that the run is still the one the operation began with.
#include <chrono>
#include <set>
#include <thread>

#include "core/audit.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "runtime/manager.h"
#include "windowlayout/owned_window.h"
#include "windowlayout/window_cells.h"
#include "windowlayout/window_layout_service.h"
#include "windowlayout/window_records.h"
#include "windowlayout/window_store.h"

namespace halvestra {

namespace {

constexpr const char* notRunning = "环境不在运行中，请刷新后重试";
constexpr const char* runChanged = "环境运行状态已变化，请重新操作";
constexpr const char* badPosition = "窗口位置参数无效";
// An arrangement starts no move after this long, so its reply stays inside the write window.
constexpr auto arrangementBudget = std::chrono::seconds(30);

// What a window operation needs from a run, taken out while mu is held so that polling can go on
// after the lock is released. The run ID is what sameRun compares later to tell whether the
// profile has been stopped or started again in between.
struct runningWindow {
  std::string runID;
  windowRunProcess process;
};

// The profile's running entry when it is running for the window layout: present, not stopping,
// with a browser process. The caller holds mu.
std::optional<runningWindow> runningWindowLocked(const Manager& m, const std::string& profileId) {
  const runningProfile* run = m.runLocked(profileId);
  if (run == nullptr || run->stopping || !run->process) return std::nullopt;
  const runningProfile& r = *run;
  return runningWindow{r.runID, windowRunProcess{r.process, r.process->pid(), r.startedAt, windowRunLock(r.runID)}};
}

// Takes mu itself, so it is called only after the caller's own lock scope has ended. A run that
// has gone, one that is stopping and one replaced by a newer start all give the same conflict. The
// answer holds for the moment of the lookup, which is why callers ask again shortly before each
// change instead of relying on the check made inside capture.
Result<void> sameRun(const Manager& m, const std::string& profileId, const std::string& runID) {
  std::lock_guard lock(m.mu);
  auto r = runningWindowLocked(m, profileId);
  if (!r || r->runID != runID) return fail(conflict(runChanged));
  return {};
}

// The callback changes no table, so the call serves only the audit entry. Callers write it before
// they touch the window: if it fails, the window is left alone, and an entry therefore records an
// attempted change, not a completed one.
Result<void> auditWindow(Store& store, std::string_view action, const std::string& entityId, const json::Value& detail) {
  return mutate(store, action, "window_layout", entityId, json::write(detail),
                [](Database&) -> Result<void> { return {}; });
}

// Bounds are added only where the target rectangle is known beforehand, as in a move or a return
// from maximized. The other callers pass nullopt and the member is left out.
json::Value runDetail(const std::optional<WindowRect>& bounds, const std::string& displayId, const std::string& runID) {
  json::Value d = json::Value::object();
  if (bounds) d.set("bounds", json::toValue(*bounds));
  d.set("displayId", displayId);
  d.set("runId", runID);
  return d;
}

// The capture with the process it was read from.
struct capturedWindow {
  WindowPlacement placement;
  // Kept so that the following change acts on the process the placement was read from, not on a
  // second lookup that could find a newer run.
  windowRunProcess process;
};

// Copies the running entry under mu, polls the window without it, and confirms the run at the end.
// The meaning of Bounds depends on State: for "normal" and "maximized" it is the rectangle the
// window has now, for "minimized" the one it will return to. Only a maximized capture fills
// NormalPosition, and only a minimized one can set RestoreToMaximized.
Result<capturedWindow> capture(Manager& m, const std::string& profileId) {
  if (!isID(profileId)) return fail(bad("环境 ID 无效"));
  std::optional<runningWindow> run;
  {
    std::lock_guard lock(m.mu);
    run = runningWindowLocked(m, profileId);
  }
  if (!run) return fail(conflict(notRunning));
  auto state = ownedMainWindowState(run->process);
  if (!state) return fail(state.error());
  auto displays = listWindowDisplays();
  if (!displays) return fail(displays.error());
  WindowPlacement p;
  if (state->minimized) {
    auto minimized = ownedMinimizedWindowPlacement(run->process);
    if (!minimized) return fail(minimized.error());
    // The display found is not used; the lookup is there so that a minimized window whose device
    // cannot be selected fails here and yields no placement.
    if (auto d = selectWindowDisplay(*displays, minimized->device); !d) return fail(d.error());
    p.State = "minimized";
    p.Bounds = minimized->rect;
    p.DisplayID = minimized->device;
    p.RestoreToMaximized = minimized->restoreToMaximized;
  } else if (state->maximized) {
    auto owner = maximizedDisplay(*displays, state->rect);
    if (!owner) return fail(owner.error());
    auto normal = ownedMaximizedNormalPosition(run->process);
    if (!normal) return fail(normal.error());
    p.State = "maximized";
    p.DisplayID = owner->ID;
    p.Bounds = state->rect;
    p.NormalPosition = *normal;
  } else {
    const WindowDisplay* holder = nullptr;
    // A normal window has to lie inside one work area as a whole. With a work area 1920 wide
    // starting at X 0, a window at X 1800 with width 800 reaches 2600, so that display does not
    // hold it; if no other does, the capture is refused.
    for (const auto& d : *displays) {
      if (rectWithin(d.WorkArea, state->rect)) {
        holder = &d;
        break;
      }
    }
    if (holder == nullptr) return fail(conflict("窗口不在单个显示器可用区域内，暂不能保留原位置"));
    p.State = "normal";
    p.DisplayID = holder->ID;
    p.Bounds = state->rect;
  }
  // The polls above may have taken long enough for the run to end, and without this check the
  // placement could be labelled with a run that is already over.
  if (auto r = sameRun(m, profileId, run->runID); !r) return fail(r.error());
  p.ProfileID = profileId;
  p.RunID = run->runID;
  return capturedWindow{std::move(p), std::move(run->process)};
}

}  // namespace

Result<WindowPlacement> WindowLayoutService::captureWindowPlacement(const std::string& profileId) {
  auto c = capture(manager, profileId);
  if (!c) return fail(c.error());
  return std::move(c->placement);
}

Result<WindowRect> WindowLayoutService::maximizeCurrentWindow(const std::string& profileId) {
  auto c = capture(manager, profileId);
  if (!c) return fail(c.error());
  const WindowPlacement& p = c->placement;
  if (p.State == "minimized") return fail(conflict("最小化窗口暂不能直接最大化，请先还原"));
  // Already in the wanted state, so the call succeeds with the current rectangle and leaves no
  // audit entry.
  if (p.State == "maximized") return p.Bounds;
  auto displays = listWindowDisplays();
  if (!displays) return fail(displays.error());
  auto display = selectWindowDisplay(*displays, p.DisplayID);
  if (!display) return fail(display.error());
  if (auto r = sameRun(manager, profileId, p.RunID); !r) return fail(r.error());
  // Read while the window is still in its normal state, because this rectangle is handed to the
  // maximize call as the position to come back to.
  auto restore = ownedNormalWindowPosition(c->process);
  if (!restore) return fail(restore.error());
  if (auto r = auditWindow(store, "maximize", profileId, runDetail(std::nullopt, display->ID, p.RunID)); !r) {
    return fail(r.error());
  }
  auto rect = maximizeOwnedMainWindow(c->process, display->WorkArea, *restore);
  if (!rect) return fail(rect.error());
  // The resulting rectangle must belong to the display the window started on. A conflict here
  // reports where the window ended up; it does not undo the maximizing.
  auto owner = maximizedDisplay(*displays, *rect);
  if (!owner || owner->ID != display->ID) return fail(conflict("浏览器已最大化，但没有位于原显示器"));
  return *rect;
}

Result<WindowRect> WindowLayoutService::minimizeCurrentWindow(const std::string& profileId) {
  auto c = capture(manager, profileId);
  if (!c) return fail(c.error());
  const WindowPlacement& p = c->placement;
  if (p.State == "minimized") return p.Bounds;
  if (auto r = sameRun(manager, profileId, p.RunID); !r) return fail(r.error());
  // The rectangle to return to comes from a different source for each state: the normal position
  // of a normal window, or the position stored behind a maximized one. Either is read again and
  // must equal the captured value exactly, so a window dragged since the capture gives a conflict
  // and not an outdated restore position.
  WindowRect restore;
  if (p.State == "normal") {
    auto normal = ownedNormalWindowPosition(c->process);
    if (!normal || *normal != p.Bounds) return fail(conflict("窗口位置已变化，请重试"));
    restore = *normal;
  } else {
    if (!p.NormalPosition) return fail(conflict("最大化窗口还原位置不可用"));
    auto normal = ownedMaximizedNormalPosition(c->process);
    if (!normal || *normal != *p.NormalPosition) return fail(conflict("窗口还原位置已变化，请重试"));
    restore = *normal;
  }
  if (auto r = auditWindow(store, "minimize", profileId, runDetail(std::nullopt, p.DisplayID, p.RunID)); !r) {
    return fail(r.error());
  }
  // The restore rectangle describes only the normal position, so whether the window was maximized
  // is passed separately.
  return minimizeOwnedMainWindow(c->process, restore, p.DisplayID, p.State == "maximized");
}

Result<WindowRect> WindowLayoutService::restoreMinimizedCurrentWindow(const std::string& profileId) {
  auto c = capture(manager, profileId);
  if (!c) return fail(c.error());
  const WindowPlacement& p = c->placement;
  if (p.State != "minimized") return p.Bounds;
  auto displays = listWindowDisplays();
  if (!displays) return fail(displays.error());
  auto display = selectWindowDisplay(*displays, p.DisplayID);
  if (!display) return fail(display.error());
  // For a minimized capture Bounds is the rectangle to return to, so this checks the destination
  // before the window is shown.
  if (!rectWithin(display->WorkArea, p.Bounds)) return fail(conflict("窗口还原位置已超出原显示器可用区域"));
  if (auto r = sameRun(manager, profileId, p.RunID); !r) return fail(r.error());
  if (auto r = auditWindow(store, "restore_minimized", profileId, runDetail(std::nullopt, display->ID, p.RunID)); !r) {
    return fail(r.error());
  }
  if (auto r = showOwnedMinimizedWindow(c->process, p); !r) return fail(r.error());
  // Showing the window may take effect with a delay, so its state is captured again up to 40 times
  // with 50 ms pauses, about 2 seconds plus the time of the captures. A failed capture counts as
  // not yet restored and is simply tried again, since the window may be between states.
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto again = capture(manager, profileId);
    if (again && again->placement.RunID == p.RunID && again->placement.DisplayID == p.DisplayID) {
      const WindowPlacement& q = again->placement;
      // A window that was maximized before it was minimized must be maximized again with the old
      // rectangle as its normal position; an absent NormalPosition compares unequal. Otherwise the
      // window must be normal and stand exactly at the old rectangle. In the first case the
      // returned bounds are the maximized ones, not those in p.
      if (p.RestoreToMaximized ? q.State == "maximized" && q.NormalPosition == p.Bounds
                               : q.State == "normal" && q.Bounds == p.Bounds) {
        return q.Bounds;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail(conflict("浏览器窗口未在限定时间内还原到原状态"));
}

Result<WindowRect> WindowLayoutService::restoreMaximizedCurrentWindow(const std::string& profileId) {
  auto c = capture(manager, profileId);
  if (!c) return fail(c.error());
  const WindowPlacement& p = c->placement;
  if (p.State == "minimized") return fail(conflict("最小化窗口请先还原显示"));
  if (p.State == "normal") return p.Bounds;
  if (!p.NormalPosition) return fail(conflict("最大化窗口还原位置不可用"));
  auto displays = listWindowDisplays();
  if (!displays) return fail(displays.error());
  auto display = selectWindowDisplay(*displays, p.DisplayID);
  if (!display) return fail(display.error());
  const WindowRect restore = *p.NormalPosition;
  if (!rectWithin(display->WorkArea, restore)) return fail(conflict("窗口还原位置已超出原显示器可用区域"));
  if (auto r = sameRun(manager, profileId, p.RunID); !r) return fail(r.error());
  // Compares the stored normal position once more with the captured one, so that the audit entry
  // and the move below both use a rectangle that is still current.
  auto normal = ownedMaximizedNormalPosition(c->process);
  if (!normal || *normal != restore) return fail(conflict("浏览器窗口还原位置已变化，请重试"));
  if (auto r = auditWindow(store, "restore_maximized", profileId, runDetail(restore, display->ID, p.RunID)); !r) {
    return fail(r.error());
  }
  // There is no separate call to leave the maximized state: moving the window to its normal
  // rectangle is the whole restore, and the capture that follows confirms it.
  if (auto r = moveOwnedMainWindow(c->process, restore); !r) return fail(r.error());
  auto after = capture(manager, profileId);
  // One capture decides here, without the retries used after a minimized window is shown. A
  // different run, state, display or rectangle each counts as not restored.
  if (!after || after->placement.RunID != p.RunID || after->placement.State != "normal" ||
      after->placement.DisplayID != display->ID || after->placement.Bounds != restore) {
    return fail(conflict("浏览器窗口未还原到原位置"));
  }
  return after->placement.Bounds;
}

Result<WindowRect> WindowLayoutService::moveCurrentWindow(const std::string& profileId, const std::string& displayId,
                                              const WindowRect& bounds) {
  // Plain limits on the numbers, with both ends allowed: a width of 640 passes and 639 does not.
  // They are checked before any display is listed; whether the rectangle fits the display is
  // decided by the work area test below.
  if (!isID(profileId) || displayId.empty() || displayId.size() > 128 || bounds.Width < 640 ||
      bounds.Width > 100000 || bounds.Height < 480 || bounds.Height > 100000 || bounds.X < -1000000 ||
      bounds.X > 1000000 || bounds.Y < -1000000 || bounds.Y > 1000000) {
    return fail(bad(badPosition));
  }
  auto displays = listWindowDisplays();
  if (!displays) return fail(displays.error());
  auto display = selectWindowDisplay(*displays, displayId);
  if (!display) return fail(display.error());
  if (!rectWithin(display->WorkArea, bounds)) return fail(conflict("目标位置超出显示器可用区域"));
  // Reads the entry directly and does not go through capture, which would refuse a normal window
  // that spans two displays. Such a window can still be moved from here.
  std::optional<runningWindow> run;
  {
    std::lock_guard lock(manager.mu);
    run = runningWindowLocked(manager, profileId);
  }
  if (!run) return fail(conflict(notRunning));
  auto state = ownedMainWindowState(run->process);
  if (!state) return fail(state.error());
  // Only a normal window can already be in place. A minimized or maximized one goes on to the move
  // even if its rectangle matches, because its state has to change as well.
  if (!state->minimized && !state->maximized && state->rect == bounds) return state->rect;
  if (auto r = sameRun(manager, profileId, run->runID); !r) return fail(r.error());
  if (auto r = auditWindow(store, "move", profileId, runDetail(bounds, displayId, run->runID)); !r) {
    return fail(r.error());
  }
  return moveOwnedMainWindow(run->process, bounds);
}

// Applies a placement captured in an earlier run to the profile's present run. The order is: check
// the record, check it against the displays attached now, show that the earlier run has ended, and
// only then audit and change the window.
Result<WindowRect> WindowLayoutService::restoreWindowPlacement(const std::string& profileId, const WindowPlacement& p) {
  // The optional members must agree with the state, as capture produces them: RestoreToMaximized
  // goes only with "minimized" and NormalPosition only with "maximized".
  const bool shapeOk = (p.State == "normal" || p.State == "maximized" || p.State == "minimized") &&
                       (!p.RestoreToMaximized || p.State == "minimized") &&
                       (!p.NormalPosition || p.State == "maximized");
  if (!isID(profileId) || p.ProfileID != profileId || !isID(p.RunID) || p.DisplayID.empty() ||
      p.DisplayID.size() > 128 || !shapeOk) {
    return fail(bad(badPosition));
  }
  auto displays = listWindowDisplays();
  if (!displays) return fail(displays.error());
  auto display = selectWindowDisplay(*displays, p.DisplayID);
  if (!display) return fail(display.error());
  // Each state has its own test. A normal rectangle must fit the work area, a maximized one must
  // still map to the same display, and a minimized one only has to be plausible, without being
  // compared with the work area.
  if (p.State == "normal") {
    if (!rectWithin(display->WorkArea, p.Bounds)) return fail(conflict("原窗口位置已超出目标显示器可用区域"));
  } else if (p.State == "maximized") {
    auto owner = maximizedDisplay(*displays, p.Bounds);
    if (!owner || owner->ID != display->ID) return fail(conflict("原最大化窗口不再属于目标显示器"));
    if (p.NormalPosition && !plausibleWindowRect(*p.NormalPosition)) return fail(conflict("原最大化窗口还原位置无效"));
  } else if (!plausibleWindowRect(p.Bounds)) {
    return fail(conflict("原最小化窗口位置无效"));
  }
  std::optional<runningWindow> run;
  {
    std::lock_guard lock(manager.mu);
    run = runningWindowLocked(manager, profileId);
  }
  // An equal run ID means the profile has not been started again since the capture, so there is no
  // new window to put in the old place.
  if (!run || run->runID == p.RunID) return fail(conflict("环境尚未完成新一轮启动，请刷新后重试"));
  const SqlValue args[] = {p.RunID, profileId};
  auto ended = store.withConnection([&](Database& db) {
    // The count is 1 only if the old run belongs to this profile and has a stop time. An unknown
    // run, another profile's run or one still open gives 0 and is refused.
    return db.queryRow("SELECT count(*) FROM run_history WHERE run_id=? AND profile_id=? AND stopped_at IS NOT NULL",
                       args);
  });
  if (!ended) return fail(ended.error());
  if (!*ended || intOf((**ended)[0]) != 1) return fail(conflict("原浏览器运行记录尚未正常结束，请核对状态"));
  // The state itself is not used; the call makes sure the main window can be read before an audit
  // entry is written.
  if (auto state = ownedMainWindowState(run->process); !state) return fail(state.error());
  if (auto r = sameRun(manager, profileId, run->runID); !r) return fail(r.error());
  if (auto r = auditWindow(store, "restore_position", profileId, json::toValue(p)); !r) return fail(r.error());
  if (p.State == "maximized") {
    auto rect = maximizeOwnedMainWindow(run->process, display->WorkArea, p.NormalPosition);
    if (!rect) return fail(rect.error());
    auto owner = maximizedDisplay(*displays, *rect);
    if (!owner || owner->ID != display->ID) return fail(conflict("浏览器已最大化，但没有位于原显示器"));
    return *rect;
  }
  if (p.State == "minimized") return minimizeOwnedMainWindow(run->process, p.Bounds, display->ID, p.RestoreToMaximized);
  return moveOwnedMainWindow(run->process, p.Bounds);
}

Result<WindowGridResult> WindowLayoutService::arrangeWindows(const std::vector<std::string>& profileIds,
                                                 const std::string& displayId, const std::string& mode, int64_t step,
                                                 const std::string& order) {
  // The clock starts before validation and display listing, so their time counts against the
  // arrangement budget too.
  const auto started = std::chrono::steady_clock::now();
  // The step is checked in every mode, also for "grid", whose cells do not use it, because it is
  // reported in the result and the audit entry.
  if (!validDiagonalStep(step)) return fail(bad("对角错位间距须为 16–96 像素"));
  if (!validWindowLayoutOrder(order)) return fail(bad("窗口排列顺序无效"));
  const int64_t n = static_cast<int64_t>(profileIds.size());
  if (n < 1 || n > 20) return fail(bad("每次须选择 1–20 个运行中的环境"));
  std::set<std::string> seen;
  for (const auto& id : profileIds) {
    // insert reports false for an ID already present. A repeated profile would otherwise take two
    // cells and have its window moved twice.
    if (!isID(id) || !seen.insert(id).second) return fail(bad("环境 ID 无效或重复"));
  }
  auto displays = listWindowDisplays();
  if (!displays) return fail(displays.error());
  auto display = selectWindowDisplay(*displays, displayId);
  if (!display) return fail(display.error());

  std::vector<WindowRect> cells;
  std::string applied = mode;
  if (mode == "grid") {
    auto c = gridCells(display->WorkArea, n);
    if (!c) return fail(c.error());
    cells = std::move(*c);
  } else if (mode == "diagonal") {
    auto c = diagonalCellsWithStep(display->WorkArea, n, step);
    if (!c) return fail(c.error());
    cells = std::move(*c);
  } else if (mode == "auto") {
    // The automatic mode returns the cells together with the name of the layout it chose, so this
    // is the one mode where AppliedMode can differ from Mode.
    auto c = autoCellsWithStep(display->WorkArea, n, step);
    if (!c) return fail(c.error());
    cells = std::move(c->first);
    applied = c->second;
  } else {
    return fail(bad("窗口排列模式无效"));
  }

  WindowGridResult result;
  result.Mode = mode;
  result.AppliedMode = applied;
  result.DiagonalStep = step;
  result.Order = order;
  result.DisplayID = display->ID;
  result.Primary = display->Primary;
  result.WorkArea = display->WorkArea;

  std::vector<runningWindow> runsToMove;
  {
    // The all-running check and the audit row are taken together, so the row names exactly the
    // runs the moves start from; nothing after them holds mu.
    std::lock_guard lock(manager.mu);
    for (const auto& id : profileIds) {
      auto r = runningWindowLocked(manager, id);
      // One profile that is not running refuses the whole request, before any window has moved.
      // From the loop below onwards, failures are counted per item instead.
      if (!r) return fail(conflict("所选环境不在运行中，请刷新后重试"));
      runsToMove.push_back(std::move(*r));
    }
    json::Value ids = json::Value::array();
    for (const auto& id : profileIds) ids.push(id);
    json::Value detail = json::Value::object();
    detail.set("mode", mode);
    detail.set("appliedMode", applied);
    detail.set("displayId", display->ID);
    detail.set("diagonalStep", step);
    detail.set("order", order);
    detail.set("profileIds", std::move(ids));
    // The entry covers several profiles, so its entity ID is empty and the profiles are listed in
    // the detail.
    if (auto r = auditWindow(store, "arrange", "", detail); !r) return fail(r.error());
  }

  for (int64_t k = 0; k < n; ++k) {
    // Order changes which cell a profile gets, not the order of the moves or of the result items.
    // With three profiles, "list" gives cells 0, 1, 2 and "reverse" gives 2, 1, 0.
    const WindowRect& cell = cells[static_cast<size_t>(order == "list" ? k : n - 1 - k)];
    WindowGridItem item;
    item.ProfileID = profileIds[static_cast<size_t>(k)];
    // This error stands if the budget is used up before the item's turn, so the remaining profiles
    // still appear in the result, each as failed.
    Result<WindowRect> moved = fail(conflict("浏览器窗口未在限定时间内到达目标位置"));
    // The budget limits only the start of a move: one begun after 29 seconds is not cut off by it,
    // and those after the 30 second mark are not begun.
    if (std::chrono::steady_clock::now() - started < arrangementBudget) {
      if (auto same = sameRun(manager, item.ProfileID, runsToMove[static_cast<size_t>(k)].runID); !same) {
        moved = fail(same.error());
      } else {
        moved = moveOwnedMainWindow(runsToMove[static_cast<size_t>(k)].process, cell);
      }
    }
    if (moved) {
      item.Moved = true;
      item.Bounds = *moved;
      ++result.Moved;
    } else {
      // An API error supplies its own message for the item; any other error falls back to its
      // general text.
      const apiError* e = findApiError(moved.error());
      item.Error = e != nullptr ? e->Message : moved.error().message();
      ++result.Failed;
    }
    result.Items.push_back(std::move(item));
  }
  return result;
}

// Saves only a placement that was captured completely, and returns that same placement. Its run ID
// is stored with it, which lets restoreWindowPlacement later tell the old run from the new one.
Result<WindowPlacement> WindowLayoutService::rememberCurrentWindow(const std::string& profileId) {
  auto placement = captureWindowPlacement(profileId);
  if (!placement) return fail(placement.error());
  if (auto r = saveWindowMemory(store, *placement); !r) return fail(r.error());
  return placement;
}

}  // namespace halvestra
