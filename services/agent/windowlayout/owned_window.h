// The displays and a run's main browser window: reading them, and the window actions that wait
// until the window manager shows exactly the requested state.
//
// Every call on a run's window runs in one frame: the window system must be reachable, the run's
// window lock is held for the whole call (two actions on one run wait for each other, actions on
// different runs go in parallel), the run's browser must still be the process the run started,
// and the main window is searched again. No caller holds the runtime manager's mutex here.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browsers/owned_process.h"
#include "internal/base/error.h"
#include "internal/platform/window_manager.h"
#include "windowlayout/window_records.h"

namespace halvestra {

// The browser process of a run as the window calls see it.
struct windowRunProcess {
  // The run's record; once it has retired, the run's browser has exited.
  std::shared_ptr<const ownedProcess> owned;
  int64_t pid = 0;
  // The run's start stamp: a process with the pid that started later is another program.
  std::string startedAt;
  // Held by every framed call on the run.
  std::shared_ptr<std::mutex> mu;
};

// The window lock of a run, the same object for every caller while anyone holds it.
std::shared_ptr<std::mutex> windowRunLock(const std::string& runId);

WindowRect windowRect(const platform::nativeWindowRect& r);
bool plausibleWindowRect(const WindowRect& r);
// Inner lies inside outer (edges may touch) and is plausible; outer must not be empty.
bool rectWithin(const WindowRect& outer, const WindowRect& inner);
// The display that holds most of a maximized window's rectangle.
Result<WindowDisplay> maximizedDisplay(const std::vector<WindowDisplay>& displays, const WindowRect& rect);

// Primary first, then identifiers in byte order; a repeated identifier fails.
Result<void> orderWindowDisplays(std::vector<WindowDisplay>& displays);
Result<std::vector<WindowDisplay>> listWindowDisplays();
Result<WindowDisplay> selectWindowDisplay(const std::vector<WindowDisplay>& displays, const std::string& id);

bool windowBelongsToJob(platform::windowHandle window, const platform::windowJob& job);
Result<platform::windowHandle> findOwnedMainWindow(const platform::windowJob& job);
Result<std::string> monitorDeviceForWindow(platform::windowHandle window);
Result<platform::nativeWindowPlacement> readNativeWindowPlacement(platform::windowHandle window);

struct ownedWindowState {
  WindowRect rect;
  bool minimized = false;
  bool maximized = false;
};
Result<ownedWindowState> ownedMainWindowState(const windowRunProcess& process);
Result<WindowRect> ownedWindowNormalPosition(const windowRunProcess& process, bool maximized);
inline Result<WindowRect> ownedNormalWindowPosition(const windowRunProcess& p) { return ownedWindowNormalPosition(p, false); }
inline Result<WindowRect> ownedMaximizedNormalPosition(const windowRunProcess& p) { return ownedWindowNormalPosition(p, true); }

struct ownedMinimizedPlacement {
  WindowRect rect;
  std::string device;
  bool restoreToMaximized = false;
};
Result<ownedMinimizedPlacement> ownedMinimizedWindowPlacement(const windowRunProcess& process);

Result<WindowRect> minimizeOwnedMainWindow(const windowRunProcess& process, const WindowRect& rect,
                                           const std::string& displayId, bool restoreToMaximized);
Result<void> showOwnedMinimizedWindow(const windowRunProcess& process, const WindowPlacement& expected);
Result<WindowRect> moveOwnedMainWindow(const windowRunProcess& process, const WindowRect& rect);
Result<WindowRect> maximizeOwnedMainWindow(const windowRunProcess& process, const WindowRect& workArea,
                                           const std::optional<WindowRect>& restore);

}  // namespace halvestra
