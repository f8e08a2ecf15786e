// The desktop's window manager: monitors and their work areas, the top-level windows of other
// processes, their state and rectangle, and the requests that move, maximize, minimize and
// restore them. Every coordinate is a physical pixel of the virtual screen.
//
// The calls mirror what the window layout needs one by one, so that its checks stay in its own
// code; each answers from the window system as it stands at the call. None of them waits for the
// window manager: the requests are asynchronous and their callers confirm the outcome.
//
// On Linux this is X11 with the EWMH conventions. The connection to DISPLAY is opened by
// startWindowSystem and tried again by every call while it is missing; a watcher of window
// events keeps, per window, the last rectangle it was seen with in the normal state, which X
// itself does not keep (the restore rectangle of a maximized or minimized window).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvestra::platform {

struct nativeWindowRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const nativeWindowRect&) const = default;
};

// One active monitor.
struct nativeMonitorInfo {
  nativeWindowRect monitor;
  nativeWindowRect work;
  // Bit 0: the primary monitor.
  uint32_t flags = 0;
  std::string device;
};

// Where a window stands and where it returns to.
struct nativeWindowPlacement {
  // Bit 1 (0x0002): a minimized window comes back maximized.
  uint32_t flags = 0;
  // 1 normal, 2 minimized, 3 maximized as read; 6 minimize or 3 maximize when written.
  uint32_t showCmd = 0;
  nativeWindowRect normalPosition;
};

constexpr uint32_t monitorPrimaryFlag = 0x0001;
constexpr uint32_t placementRestoreToMaximized = 0x0002;
constexpr uint32_t placementAsync = 0x0004;
constexpr int showMaximize = 3;
constexpr int showMinimize = 6;
constexpr int showRestore = 9;

using windowHandle = uint64_t;

// The processes of one run: the run's browser process and everything started below it. The
// start tick tells the process apart from a later one that got the same pid.
struct windowJob {
  int64_t pid = 0;
  uint64_t startTicks = 0;
};

// Opens the connection and starts the event watcher; its absence is no failure (every call
// tries again). stopWindowSystem ends the watcher (joined) and closes the connections.
void startWindowSystem();
void stopWindowSystem();

// Whether the window system can be reached now; when it cannot, no other call does anything.
bool windowSystemAvailable();

// The active monitors in the system's order, or none when they cannot be read.
std::optional<std::vector<nativeMonitorInfo>> enumDisplayMonitors();

// The managed top-level windows in the window manager's order, or none when they cannot be read.
std::optional<std::vector<windowHandle>> enumTopLevelWindows();

// Shown or minimized (not withdrawn).
bool isWindowVisible(windowHandle window);
// The window this one belongs to (a dialog's parent), 0 for none.
windowHandle windowOwner(windowHandle window);
// A main frame of a Chromium-family browser (its class and an ordinary window type).
bool isBrowserFrameWindow(windowHandle window);
// The process that created the window, as the window system records it; 0 when unknown, when the
// window is gone, or when the pid the window itself names is another one.
int64_t windowProcessId(windowHandle window);

// The job of a live process, or none.
std::optional<windowJob> jobOfProcess(int64_t pid);
// Whether the process lives inside the job.
bool processInJob(int64_t pid, const windowJob& job);

// Asks every top-level window of the job's processes to close, as a user's click on its close
// button would (WM_DELETE_WINDOW); whether any window was asked. Nothing is asked outside
// startWindowSystem .. stopWindowSystem.
bool requestJobWindowsClose(int64_t pid);

// The window's outer rectangle in root coordinates, or none when it is gone.
std::optional<nativeWindowRect> getWindowRect(windowHandle window);
bool isIconic(windowHandle window);
// Maximized and shown (a minimized window is not zoomed).
bool isZoomed(windowHandle window);
std::optional<nativeWindowPlacement> getWindowPlacement(windowHandle window);
// Minimizes (showCmd 6) or maximizes (showCmd 3) with the placement's restore rectangle.
bool setWindowPlacement(windowHandle window, const nativeWindowPlacement& placement);
// showRestore or showMaximize.
bool showWindowAsync(windowHandle window, int command);
// Asks for the outer rectangle (x, y, width, height).
bool setWindowPos(windowHandle window, int32_t x, int32_t y, int32_t width, int32_t height);
// How many events the watcher has seen for the window so far.
uint64_t windowEventCount(windowHandle window);
// Waits until the watcher has seen more events for the window than seen, or the time passed.
// Confirmations wait here between their tests, so a window that reached its target is noticed
// when its event arrives rather than at the end of a fixed pause.
void waitWindowEvent(windowHandle window, uint64_t seen, std::chrono::milliseconds timeout);

// The device name of the monitor the window overlaps most (a minimized one by its restore
// rectangle); none when it overlaps no monitor.
std::optional<std::string> monitorFromWindow(windowHandle window);

}  // namespace halvestra::platform
