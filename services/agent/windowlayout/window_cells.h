// The cells of a window arrangement inside a display's work area: a grid, a diagonal cascade,
// or the best grid chosen automatically. Every cell is at least 640 x 480.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "windowlayout/window_records.h"

namespace halvestra {

bool validDiagonalStep(int64_t step);
bool validWindowLayoutOrder(const std::string& order);

Result<std::vector<WindowRect>> gridCellsForColumns(const WindowRect& workArea, int64_t n, int64_t columns);
Result<std::vector<WindowRect>> gridCells(const WindowRect& workArea, int64_t n);
Result<std::vector<WindowRect>> diagonalCellsWithStep(const WindowRect& workArea, int64_t n, int64_t step);
// The cells and the layout used: "grid" or "diagonal".
Result<std::pair<std::vector<WindowRect>, std::string>> autoCellsWithStep(const WindowRect& workArea, int64_t n,
                                                                          int64_t step);

}  // namespace halvestra
