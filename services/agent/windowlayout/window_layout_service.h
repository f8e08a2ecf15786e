// The window layout: the main window of a running profile, and arrangements of many. Each
// operation reads its running entries under the manager's mu and releases it before any window
// call, so no poll of a window ever holds mu. Defined in windowlayout/window_operations.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "runtime/manager.h"

namespace halvestra {

struct WindowRect;
struct WindowPlacement;
struct WindowGridResult;

class WindowLayoutService {
 public:
  explicit WindowLayoutService(Manager& manager) : manager(manager), store(manager.store) {}
  WindowLayoutService(const WindowLayoutService&) = delete;
  WindowLayoutService& operator=(const WindowLayoutService&) = delete;

  Result<WindowPlacement> captureWindowPlacement(const std::string& profileId);
  Result<WindowRect> maximizeCurrentWindow(const std::string& profileId);
  Result<WindowRect> minimizeCurrentWindow(const std::string& profileId);
  Result<WindowRect> restoreMinimizedCurrentWindow(const std::string& profileId);
  Result<WindowRect> restoreMaximizedCurrentWindow(const std::string& profileId);
  Result<WindowRect> moveCurrentWindow(const std::string& profileId, const std::string& displayId,
                                       const WindowRect& bounds);
  Result<WindowRect> restoreWindowPlacement(const std::string& profileId, const WindowPlacement& placement);
  Result<WindowGridResult> arrangeWindows(const std::vector<std::string>& profileIds, const std::string& displayId,
                                          const std::string& mode, int64_t step, const std::string& order);
  Result<WindowPlacement> rememberCurrentWindow(const std::string& profileId);

  Manager& manager;
  Store& store;
};

}  // namespace halvestra
