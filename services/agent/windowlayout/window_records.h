// The records of the window layout: rectangles, displays, placements, arrangement results and
// preferences, each with its member order on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace halvestra {

// A rectangle in physical pixels of the virtual screen.
struct WindowRect {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  bool operator==(const WindowRect&) const = default;
  template <class F>
  void fields(F&& f) {
    f("x", X);
    f("y", Y);
    f("width", Width);
    f("height", Height);
  }
};

// One monitor as the client sees it.
struct WindowDisplay {
  std::string ID;
  bool Primary = false;
  WindowRect Bounds;
  WindowRect WorkArea;
  template <class F>
  void fields(F&& f) {
    f("id", ID);
    f("primary", Primary);
    f("bounds", Bounds);
    f("workArea", WorkArea);
  }
};

// Where a run's main window stands; bound to the run it was captured in.
struct WindowPlacement {
  std::string ProfileID;
  std::string RunID;
  std::string DisplayID;
  std::string State;
  WindowRect Bounds;
  std::optional<WindowRect> NormalPosition;
  bool RestoreToMaximized = false;
  template <class F>
  void fields(F&& f) {
    f("profileId", ProfileID);
    f("runId", RunID);
    f("displayId", DisplayID);
    f("state", State);
    f("bounds", Bounds);
    f("normalPosition", NormalPosition, json::omitEmpty);
    f("restoreToMaximized", RestoreToMaximized, json::omitEmpty);
  }
};

struct WindowMoveRequest {
  std::string DisplayID;
  WindowRect Bounds;
  template <class F>
  void fields(F&& f) {
    f("displayId", DisplayID);
    f("bounds", Bounds);
  }
};

// The body of the arrangement routes; the mode comes from the route.
struct WindowArrangeRequest {
  std::vector<std::string> ProfileIDs;
  std::string DisplayID;
  std::optional<int64_t> DiagonalStep;
  std::string Order;
  template <class F>
  void fields(F&& f) {
    f("profileIds", ProfileIDs);
    f("displayId", DisplayID);
    f("diagonalStep", DiagonalStep);
    f("order", Order);
  }
};

struct WindowGridItem {
  std::string ProfileID;
  bool Moved = false;
  std::optional<WindowRect> Bounds;
  std::string Error;
  template <class F>
  void fields(F&& f) {
    f("profileId", ProfileID);
    f("moved", Moved);
    f("bounds", Bounds, json::omitEmpty);
    f("error", Error, json::omitEmpty);
  }
};

struct WindowGridResult {
  std::string Mode;
  std::string AppliedMode;
  int64_t DiagonalStep = 0;
  std::string Order;
  std::string DisplayID;
  bool Primary = false;
  WindowRect WorkArea;
  std::vector<WindowGridItem> Items;
  int64_t Moved = 0;
  int64_t Failed = 0;
  template <class F>
  void fields(F&& f) {
    f("mode", Mode);
    f("appliedMode", AppliedMode);
    f("diagonalStep", DiagonalStep);
    f("order", Order);
    f("displayId", DisplayID);
    f("primary", Primary);
    f("workArea", WorkArea);
    f("items", Items);
    f("moved", Moved);
    f("failed", Failed);
  }
};

struct WindowLayoutPreferences {
  std::string mode;
  std::string displayId;
  int64_t diagonalStep = 0;
  std::string order;
  bool shortcutsEnabled = false;
  std::string autoShortcut;
  std::string savedShortcut;
  std::string updatedAt;
  template <class F>
  void fields(F&& f) {
    f("mode", mode);
    f("displayId", displayId);
    f("diagonalStep", diagonalStep);
    f("order", order);
    f("shortcutsEnabled", shortcutsEnabled);
    f("autoShortcut", autoShortcut);
    f("savedShortcut", savedShortcut);
    f("updatedAt", updatedAt);
  }
};

}  // namespace halvestra
