/*
 * Reads the displays and a run's main browser window, and changes that window by sending a request
 * and then watching for its effect. Each window action runs inside framed(), which takes the run's
 * lock, looks up the browser's job and searches the window afresh, so no handle is kept between
 * calls. Actions that must see their result hand confirm() a check, which is polled until it
 * holds, fails or runs out of time. Displays are listed, ordered and selected separately, without
 * a run lock.
 */
#include "windowlayout/owned_window.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "core/ids.h"
#include "internal/platform/process.h"

namespace halvestra {

namespace {

using platform::windowHandle;

// Enumerations of the same kind run one after another.
std::mutex displaySlotMu;
// Inside a framed call this is taken after the run's lock. Nothing done under it takes a run lock,
// so the two cannot wait for each other in a circle.
std::mutex windowSlotMu;

// Guards the map alone, and only for the short lookup; the run locks themselves are held without
// it.
std::mutex runLocksMu;
// Weak references: the map does not keep a lock alive, so an entry expires once its last holder
// lets go.
std::map<std::string, std::weak_ptr<std::mutex>> runLocks;

// Multiplied by the interval this gives the deadline, 40 x 50 ms = 2000 ms. It does not cap the
// tries, since window events can cut pauses short and lead to more checks.
constexpr int pollAttempts = 40;
constexpr auto pollInterval = std::chrono::milliseconds(50);

constexpr const char* browserExited = "环境浏览器已退出";
constexpr const char* stateChanged = "浏览器窗口状态已变化，请重试";

// Subtracts as unsigned because signed overflow is undefined. An edge pair of 2147483647 and -1
// wraps to -2147483648, a negative size that the callers' size checks can turn down.
int32_t wrappingDiff(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// The reverse of windowRect(): X 100 with Width 800 becomes left 100 and right 900. The casts
// narrow from 64 bits, so the origin and the far edges must fit 32 bits.
platform::nativeWindowRect nativeRect(const WindowRect& r) {
  return {static_cast<int32_t>(r.X), static_cast<int32_t>(r.Y), static_cast<int32_t>(r.X + r.Width),
          static_cast<int32_t>(r.Y + r.Height)};
}

// The job of the run's browser, while that browser is the process the run started.
std::optional<platform::windowJob> currentJob(const windowRunProcess& p) {
  // The record comes before the pid, because the system may give the pid of an exited process to
  // another one.
  if (p.owned && p.owned->isDone()) return std::nullopt;
  // A stamp that yields no time skips this check, and the job lookup below decides alone.
  if (auto started = stampTime(p.startedAt); started && !platform::processAliveSince(p.pid, *started)) {
    return std::nullopt;
  }
  return platform::jobOfProcess(p.pid);
}

// The window travels with its job so that a later step can ask again whether the handle still
// belongs to the run.
struct framedWindow {
  windowHandle window = 0;
  platform::windowJob job;
};

// The window call frame; fn runs with the run's window lock held.
template <class T, class F>
Result<T> framed(const windowRunProcess& p, const char* unavailable, F&& fn) {
  if (!platform::windowSystemAvailable()) return fail(conflict(unavailable));
  // Without a lock from the caller a fresh one is used, which excludes no other call. The lock is
  // not recursive, so fn must not start another framed call on the same run.
  std::shared_ptr<std::mutex> mu = p.mu ? p.mu : std::make_shared<std::mutex>();
  std::lock_guard lock(*mu);
  // Looked up only after the lock is held: the wait behind another action can last seconds, and
  // the browser may have exited meanwhile.
  auto job = currentJob(p);
  if (!job) return fail(conflict(browserExited));
  auto window = findOwnedMainWindow(*job);
  if (!window) return fail(window.error());
  return fn(framedWindow{*window, *job});
}

// The confirmation poll: reached() is tried again after each pause of at most 50 ms, for 40
// pauses' worth of time (about 2 seconds); a window that left the run ends it at once. A pause
// ends early when an event of the window arrives, so a window that got there is seen then.
template <class F>
Result<void> confirm(const framedWindow& fw, const char* closed, const char* timedOut, F&& reached) {
  // A steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + pollAttempts * pollInterval;
  for (;;) {
    // Read before the state is checked. An event that arrives between the check and the pause is
    // then newer than this count, and the pause need not run its full length.
    const uint64_t seen = platform::windowEventCount(fw.window);
    if (!windowBelongsToJob(fw.window, fw.job)) return fail(conflict(closed));
    // False means not yet and keeps the poll going; an error ends it at once and is passed on
    // unchanged.
    Result<bool> r = reached();
    if (!r) return fail(r.error());
    if (*r) return {};
    const auto left = deadline - std::chrono::steady_clock::now();
    // Tested after the state, so a window that arrives during the last pause still gets its check.
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // Rounding up keeps a short rest from becoming a zero wait: 0.4 ms left pauses for 1 ms, and
    // 30 ms left pauses for 30 rather than 50.
    platform::waitWindowEvent(fw.window, seen,
                              std::min(pollInterval, std::chrono::ceil<std::chrono::milliseconds>(left)));
  }
  return fail(conflict(timedOut));
}

// A rectangle that could not be read counts as not there yet, so a poll using this tries again.
bool sameRect(const std::optional<platform::nativeWindowRect>& got, const WindowRect& want) {
  return got && windowRect(*got) == want;
}

}  // namespace

// Drops expired entries on each call, so the map does not grow with every run ever seen. The
// caller must keep the returned pointer for as long as it needs the exclusion; after the last one
// is gone, the next call makes a new lock.
std::shared_ptr<std::mutex> windowRunLock(const std::string& runId) {
  std::lock_guard lock(runLocksMu);
  for (auto it = runLocks.begin(); it != runLocks.end();) {
    it = it->second.expired() ? runLocks.erase(it) : std::next(it);
  }
  auto& slot = runLocks[runId];
  // Empty for a new entry, and also when the last holder let go after the sweep above, since
  // holders release without taking runLocksMu.
  auto mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    slot = mu;
  }
  return mu;
}

WindowRect windowRect(const platform::nativeWindowRect& r) {
  return {r.left, r.top, wrappingDiff(r.right, r.left), wrappingDiff(r.bottom, r.top)};
}

// Negative origins are allowed, as displays can lie left of or above the primary one. The limits
// also keep the arithmetic small: the largest area, 100000 x 100000, fits easily in 64 bits.
bool plausibleWindowRect(const WindowRect& r) {
  return r.Width >= 1 && r.Width <= 100000 && r.Height >= 1 && r.Height <= 100000 && r.X >= -1000000 &&
         r.X <= 1000000 && r.Y >= -1000000 && r.Y <= 1000000;
}

// An inner rectangle at X 1280 with Width 640 fits an outer one from 0 to 1920, since 1920 <=
// 1920.
bool rectWithin(const WindowRect& outer, const WindowRect& inner) {
  return outer.Width > 0 && outer.Height > 0 && plausibleWindowRect(inner) && inner.X >= outer.X &&
         inner.Y >= outer.Y && inner.X + inner.Width <= outer.X + outer.Width &&
         inner.Y + inner.Height <= outer.Y + outer.Height;
}

// Measures the overlap with each display instead of asking for containment, because a maximized
// window may reach past the edges. For -8,-8 with 1936x1056 on a 1920x1080 display at 0,0 the
// overlap is 1920x1048, well over half, so that display is returned.
Result<WindowDisplay> maximizedDisplay(const std::vector<WindowDisplay>& displays, const WindowRect& rect) {
  if (!plausibleWindowRect(rect)) return fail(conflict("最大化窗口坐标无效"));
  int64_t best = 0;
  bool tie = false;
  const WindowDisplay* owner = nullptr;
  for (const auto& d : displays) {
    const WindowRect& b = d.Bounds;
    int64_t w = std::min(rect.X + rect.Width, b.X + b.Width) - std::max(rect.X, b.X);
    int64_t h = std::min(rect.Y + rect.Height, b.Y + b.Height) - std::max(rect.Y, b.Y);
    // Both sides must be positive: two negative ones, from a display apart in both directions,
    // would multiply to a positive area.
    int64_t area = w > 0 && h > 0 ? w * h : 0;
    if (area > best) {
      best = area;
      owner = &d;
      // A larger overlap cancels a tie found between smaller ones.
      tie = false;
    } else if (area == best && area > 0) {
      tie = true;
    }
  }
  if (tie) return fail(conflict("窗口跨显示器且归属不明确"));
  // Exactly half is enough. An empty display list also ends here with best at 0, so owner is set
  // once this line is passed.
  if (best == 0 || 2 * best < rect.Width * rect.Height) return fail(conflict("最大化窗口未主要位于单个显示器"));
  return *owner;
}

Result<void> orderWindowDisplays(std::vector<WindowDisplay>& displays) {
  std::sort(displays.begin(), displays.end(), [](const WindowDisplay& a, const WindowDisplay& b) {
    if (a.Primary != b.Primary) return a.Primary;
    return a.ID < b.ID;
  });
  for (size_t i = 1; i < displays.size(); ++i) {
    if (displays[i].ID == displays[i - 1].ID) return fail(conflict("显示器标识重复，请检查显示设置"));
  }
  return {};
}

Result<std::vector<WindowDisplay>> listWindowDisplays() {
  if (!platform::windowSystemAvailable()) return fail(conflict("Windows DPI 接口不可用，无法枚举显示器"));
  std::optional<std::vector<platform::nativeMonitorInfo>> monitors;
  {
    // Covers the enumeration only; the filtering and sorting work on local data.
    std::lock_guard slot(displaySlotMu);
    monitors = platform::enumDisplayMonitors();
  }
  std::vector<WindowDisplay> out;
  // A failed enumeration leaves the list empty and ends in the same error as having no usable
  // display.
  if (monitors) {
    for (const auto& m : *monitors) {
      WindowDisplay d{m.device, (m.flags & platform::monitorPrimaryFlag) != 0, windowRect(m.monitor),
                      windowRect(m.work)};
      // A monitor without a name or with an empty rectangle is left out, not an error.
      if (d.ID.empty() || d.Bounds.Width <= 0 || d.Bounds.Height <= 0 || d.WorkArea.Width <= 0 ||
          d.WorkArea.Height <= 0) {
        continue;
      }
      out.push_back(std::move(d));
    }
  }
  if (out.empty()) return fail(conflict("无法枚举当前 Windows 显示器"));
  if (auto r = orderWindowDisplays(out); !r) return fail(r.error());
  return out;
}

// An empty id asks for the primary display. An unknown id fails instead of falling back to the
// primary, so the caller learns that its display is gone.
Result<WindowDisplay> selectWindowDisplay(const std::vector<WindowDisplay>& displays, const std::string& id) {
  for (const auto& d : displays) {
    if (id.empty() ? d.Primary : d.ID == id) return d;
  }
  if (id.empty()) return fail(conflict("未找到主显示器"));
  return fail(conflict("目标显示器已断开或不可用，请重新选择"));
}

bool windowBelongsToJob(windowHandle window, const platform::windowJob& job) {
  int64_t pid = platform::windowProcessId(window);
  // No process id means the window has no process to test, so it counts as outside the job.
  if (pid == 0) return false;
  return platform::processInJob(pid, job);
}

// Picks the largest visible browser frame without an owner window among those of the job. Only a
// strictly larger area replaces the choice, so the first of equal windows stays and one with zero
// area is not chosen.
Result<windowHandle> findOwnedMainWindow(const platform::windowJob& job) {
  windowHandle chosen = 0;
  int64_t chosenArea = 0;
  bool listed = false;
  {
    std::lock_guard slot(windowSlotMu);
    auto windows = platform::enumTopLevelWindows();
    listed = windows.has_value();
    for (windowHandle w : windows.value_or(std::vector<windowHandle>{})) {
      if (!platform::isWindowVisible(w) || platform::windowOwner(w) != 0 || !platform::isBrowserFrameWindow(w) ||
          !windowBelongsToJob(w, job)) {
        continue;
      }
      auto rect = platform::getWindowRect(w);
      // A window may close during the scan; it is passed over and the search goes on.
      if (!rect) continue;
      // Widened before multiplying: 70000 x 40000 would not fit 32 bits.
      int64_t area = static_cast<int64_t>(wrappingDiff(rect->right, rect->left)) * wrappingDiff(rect->bottom, rect->top);
      if (area > chosenArea) {
        chosen = w;
        chosenArea = area;
      }
    }
  }
  // Ownership is asked once more because the chosen window may have closed while the rest were
  // scanned.
  if (!listed || chosen == 0 || !windowBelongsToJob(chosen, job)) {
    return fail(conflict("未找到该环境的可见浏览器主窗口"));
  }
  return chosen;
}

Result<std::string> monitorDeviceForWindow(windowHandle window) {
  auto device = platform::monitorFromWindow(window);
  if (!device) return fail(conflict("浏览器窗口不在任何显示器上"));
  if (device->empty()) return fail(conflict("浏览器窗口显示器读取失败"));
  return *device;
}

Result<platform::nativeWindowPlacement> readNativeWindowPlacement(windowHandle window) {
  auto p = platform::getWindowPlacement(window);
  if (!p) return fail(conflict("浏览器还原位置读取失败"));
  return *p;
}

// The rectangle is the current one, whatever the state; the position a window returns to is read
// by the two placement calls below.
Result<ownedWindowState> ownedMainWindowState(const windowRunProcess& process) {
  return framed<ownedWindowState>(process, "Windows DPI 接口不可用，无法读取窗口位置",
                                  [](const framedWindow& fw) -> Result<ownedWindowState> {
                                    auto rect = platform::getWindowRect(fw.window);
                                    if (!rect) return fail(conflict("浏览器窗口位置读取失败"));
                                    return ownedWindowState{windowRect(*rect), platform::isIconic(fw.window),
                                                            platform::isZoomed(fw.window)};
                                  });
}

Result<WindowRect> ownedWindowNormalPosition(const windowRunProcess& process, bool maximized) {
  return framed<WindowRect>(process, "Windows DPI 接口不可用，无法读取窗口还原位置",
                            [maximized](const framedWindow& fw) -> Result<WindowRect> {
                              bool iconic = platform::isIconic(fw.window);
                              bool zoomed = platform::isZoomed(fw.window);
                              // A minimized window is refused for either value of maximized, and
                              // otherwise its state must match the one the caller expects.
                              if (iconic || zoomed != maximized) return fail(conflict(stateChanged));
                              auto p = readNativeWindowPlacement(fw.window);
                              if (!p) return fail(p.error());
                              WindowRect r = windowRect(p->normalPosition);
                              if (!plausibleWindowRect(r)) return fail(conflict("窗口还原位置无效"));
                              return r;
                            });
}

Result<ownedMinimizedPlacement> ownedMinimizedWindowPlacement(const windowRunProcess& process) {
  return framed<ownedMinimizedPlacement>(
      process, "Windows DPI 接口不可用，无法读取最小化窗口",
      [](const framedWindow& fw) -> Result<ownedMinimizedPlacement> {
        if (!platform::isIconic(fw.window)) return fail(conflict(stateChanged));
        auto p = readNativeWindowPlacement(fw.window);
        if (!p) return fail(p.error());
        WindowRect r = windowRect(p->normalPosition);
        if (!plausibleWindowRect(r)) return fail(conflict("最小化窗口还原位置无效"));
        auto device = monitorDeviceForWindow(fw.window);
        if (!device) return fail(device.error());
        return ownedMinimizedPlacement{r, *device, (p->flags & platform::placementRestoreToMaximized) != 0};
      });
}

// Sets the restore position and minimizes in one request, then waits until both can be read back.
// The rectangle returned is the requested one, which the poll has found equal to the window's own.
Result<WindowRect> minimizeOwnedMainWindow(const windowRunProcess& process, const WindowRect& rect,
                                           const std::string& displayId, bool restoreToMaximized) {
  return framed<WindowRect>(
      process, "Windows DPI 接口不可用，无法最小化窗口", [&](const framedWindow& fw) -> Result<WindowRect> {
        // Starting from the present record keeps the values of the fields that are not set below.
        auto placement = readNativeWindowPlacement(fw.window);
        if (!placement) return fail(placement.error());
        // Replaces the flags just read, so the caller's choice holds and not what the window had
        // before.
        placement->flags = restoreToMaximized ? 0x0006 : 0x0004;
        placement->showCmd = platform::showMinimize;
        placement->normalPosition = nativeRect(rect);
        if (!platform::setWindowPlacement(fw.window, *placement)) {
          return fail(conflict("浏览器窗口还原位置或最小化设置失败"));
        }
        bool offDisplay = false;
        auto r = confirm(fw, "浏览器窗口在最小化期间已关闭", "浏览器窗口未在限定时间内恢复还原位置并最小化",
                         [&]() -> Result<bool> {
                           bool iconic = platform::isIconic(fw.window);
                           auto now = platform::getWindowPlacement(fw.window);
                           auto device = monitorDeviceForWindow(fw.window);
                           if (!iconic || !now || windowRect(now->normalPosition) != rect ||
                               ((now->flags & platform::placementRestoreToMaximized) != 0) != restoreToMaximized) {
                             return false;
                           }
                           // A wrong display ends the poll as reached, with the finding kept
                           // aside, so the caller gets that message at once and not a timeout two
                           // seconds later.
                           offDisplay = !device || *device != displayId;
                           return true;
                         });
        if (!r) return fail(r.error());
        if (offDisplay) return fail(conflict("浏览器已最小化，但没有位于原显示器"));
        return rect;
      });
}

Result<void> showOwnedMinimizedWindow(const windowRunProcess& process, const WindowPlacement& expected) {
  return framed<void>(process, "Windows DPI 接口不可用，无法还原窗口", [&](const framedWindow& fw) -> Result<void> {
    if (!platform::isIconic(fw.window)) return fail(conflict(stateChanged));
    auto p = readNativeWindowPlacement(fw.window);
    if (!p) return fail(p.error());
    auto device = monitorDeviceForWindow(fw.window);
    if (!device) return fail(device.error());
    // Compares with what the caller last saw, so a window whose restore position, display or
    // restore mode has since changed is left as it is.
    if (expected.Bounds != windowRect(p->normalPosition) ||
        expected.RestoreToMaximized != ((p->flags & platform::placementRestoreToMaximized) != 0) ||
        expected.DisplayID != *device) {
      return fail(conflict("浏览器窗口还原位置已变化，请重试"));
    }
    (void)platform::showWindowAsync(fw.window, platform::showRestore);
    // Success means that the checks passed and the request was made; no poll follows.
    return {};
  });
}

// Brings the window to its normal state first, then places it and waits for exactly this
// rectangle. A window that settles at another size ends in the timeout error.
Result<WindowRect> moveOwnedMainWindow(const windowRunProcess& process, const WindowRect& rect) {
  return framed<WindowRect>(
      process, "Windows DPI 接口不可用，已取消排列", [&](const framedWindow& fw) -> Result<WindowRect> {
        if (platform::isIconic(fw.window) || platform::isZoomed(fw.window)) {
          if (!platform::showWindowAsync(fw.window, platform::showRestore)) return fail(conflict("浏览器窗口还原失败"));
          bool secondSent = false;
          Result<void> second;
          auto r = confirm(fw, "浏览器窗口在还原期间已关闭", "浏览器窗口未在限定时间内还原", [&]() -> Result<bool> {
            bool iconic = platform::isIconic(fw.window);
            bool zoomed = platform::isZoomed(fw.window);
            if (!iconic && !zoomed) return true;
            // A window minimized from the maximized state comes back maximized first.
            if (!iconic && zoomed && !secondSent) {
              // Set before sending, so later polls that still find the window maximized do not
              // send the request again.
              secondSent = true;
              if (!platform::showWindowAsync(fw.window, platform::showRestore)) {
                return fail(conflict("浏览器窗口从最大化还原失败"));
              }
            }
            return false;
          });
          if (!r) return fail(r.error());
        }
        if (!platform::setWindowPos(fw.window, static_cast<int32_t>(rect.X), static_cast<int32_t>(rect.Y),
                                    static_cast<int32_t>(rect.Width), static_cast<int32_t>(rect.Height))) {
          return fail(conflict("浏览器窗口移动失败"));
        }
        // An accepted request is not taken as proof; the rectangle has to be read back.
        auto r = confirm(fw, "浏览器窗口在排列期间已关闭", "浏览器窗口未在限定时间内到达目标位置",
                         [&]() -> Result<bool> { return sameRect(platform::getWindowRect(fw.window), rect); });
        if (!r) return fail(r.error());
        return rect;
      });
}

Result<WindowRect> maximizeOwnedMainWindow(const windowRunProcess& process, const WindowRect& workArea,
                                           const std::optional<WindowRect>& restore) {
  // Moving first puts the window on the target display before it is maximized. The move has its
  // own frame and must finish before the next one starts, because both take the run's lock;
  // another action on the run may come in between.
  if (auto moved = moveOwnedMainWindow(process, workArea); !moved) return fail(moved.error());
  return framed<WindowRect>(
      process, "Windows DPI 接口不可用，无法最大化窗口", [&](const framedWindow& fw) -> Result<WindowRect> {
        if (restore) {
          auto placement = readNativeWindowPlacement(fw.window);
          if (!placement) return fail(placement.error());
          placement->flags = platform::placementAsync;
          placement->showCmd = platform::showMaximize;
          // The restore position travels with the maximize request, replacing the work area
          // position from the move.
          placement->normalPosition = nativeRect(*restore);
          if (!platform::setWindowPlacement(fw.window, *placement)) {
            return fail(conflict("浏览器窗口最大化及还原位置设置失败"));
          }
        } else {
          (void)platform::showWindowAsync(fw.window, platform::showMaximize);
        }
        // The final rectangle is chosen by the window manager, so it is taken from the poll and
        // not from the request.
        WindowRect reached;
        auto r = confirm(fw, "浏览器窗口在最大化期间已关闭", "浏览器窗口未在限定时间内最大化", [&]() -> Result<bool> {
          if (!platform::isZoomed(fw.window)) return false;
          auto rect = platform::getWindowRect(fw.window);
          if (!rect) return false;
          // Maximized alone is not enough when a restore position was asked for; that must have
          // arrived too.
          if (restore) {
            auto p = platform::getWindowPlacement(fw.window);
            if (!p || windowRect(p->normalPosition) != *restore) return false;
          }
          reached = windowRect(*rect);
          return true;
        });
        if (!r) return fail(r.error());
        return reached;
      });
}

}  // namespace halvestra
