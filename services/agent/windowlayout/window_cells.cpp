/*
 * Divides a screen area into window rectangles, as a grid or as a diagonal cascade. The calls
 * check their input and fail rather than return cells below the minimum size. The automatic choice
 * scores the grid for each column count and turns to the cascade only when no grid fits.
 */
#include "windowlayout/window_cells.h"

#include <algorithm>
#include <cmath>

#include "core/ids.h"

namespace halvestra {

namespace {

constexpr int64_t minCellWidth = 640;
constexpr int64_t minCellHeight = 480;
constexpr const char* badCount = "窗口数量或屏幕区域无效";
constexpr const char* badStep = "对角错位间距须为 16–96 像素";
constexpr const char* tooSmall = "目标显示器可用空间不足；请减少窗口数量";

bool validCountAndArea(const WindowRect& a, int64_t n) { return n >= 1 && n <= 20 && a.Width > 0 && a.Height > 0; }

}  // namespace

bool validDiagonalStep(int64_t step) { return step >= 16 && step <= 96; }

bool validWindowLayoutOrder(const std::string& order) { return order == "list" || order == "reverse"; }

Result<std::vector<WindowRect>> gridCellsForColumns(const WindowRect& a, int64_t n, int64_t c) {
  if (!validCountAndArea(a, n)) return fail(bad(badCount));
  if (c < 1 || c > n) return fail(bad("窗口列数无效"));
  // Rounded up: 7 windows in 3 columns need (7 + 2) / 3 = 3 rows, the last one partly empty.
  const int64_t r = (n + c - 1) / c;
  if (a.Width / c < minCellWidth || a.Height / r < minCellHeight) return fail(bad(tooSmall));
  std::vector<WindowRect> cells;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t col = i % c, row = i / c;
    // Edges come from the full width, so neighbours meet without gaps: 1922 in 3 columns has edges
    // 0, 640, 1281 and 1922.
    const int64_t x0 = a.Width * col / c, x1 = a.Width * (col + 1) / c;
    const int64_t y0 = a.Height * row / r, y1 = a.Height * (row + 1) / r;
    cells.push_back({a.X + x0, a.Y + y0, x1 - x0, y1 - y0});
  }
  return cells;
}

Result<std::vector<WindowRect>> gridCells(const WindowRect& a, int64_t n) {
  // The smallest count whose square holds n: 5 windows get 3 columns.
  int64_t c = 1;
  while (c * c < n) ++c;
  return gridCellsForColumns(a, n, c);
}

Result<std::vector<WindowRect>> diagonalCellsWithStep(const WindowRect& a, int64_t n, int64_t step) {
  if (!validDiagonalStep(step)) return fail(bad(badStep));
  if (!validCountAndArea(a, n)) return fail(bad(badCount));
  // A single window fills the area and skips the size caps below.
  if (n == 1) return gridCellsForColumns(a, 1, 1);
  // Leaves room for the last offset: 5 windows at step 32 take 128 from 1920, and the remaining
  // 1792 is capped at 1200.
  const int64_t width = std::min<int64_t>(a.Width - step * (n - 1), 1200);
  const int64_t height = std::min<int64_t>(a.Height - step * (n - 1), 800);
  if (width < minCellWidth || height < minCellHeight) return fail(bad(tooSmall));
  std::vector<WindowRect> cells;
  for (int64_t i = 0; i < n; ++i) cells.push_back({a.X + step * i, a.Y + step * i, width, height});
  return cells;
}

Result<std::pair<std::vector<WindowRect>, std::string>> autoCellsWithStep(const WindowRect& a, int64_t n,
                                                                          int64_t step) {
  if (!validDiagonalStep(step)) return fail(bad(badStep));
  if (!validCountAndArea(a, n)) return fail(bad(badCount));
  std::vector<WindowRect> best;
  int64_t bestScore = -1;
  double bestDeviation = 0;
  for (int64_t c = 1; c <= n; ++c) {
    auto cells = gridCellsForColumns(a, n, c);
    if (!cells) continue;
    const WindowRect& first = cells->front();
    // Size beyond 1600x900 earns nothing. For 2 windows on 1920x1040, one column scores 1600 x 520
    // = 832000 and two score 960 x 900 = 864000, so two win.
    const int64_t score = std::min<int64_t>(first.Width, 1600) * std::min<int64_t>(first.Height, 900);
    const double deviation =
        std::abs(static_cast<double>(first.Width) / static_cast<double>(first.Height) - 1.7777777777777777);
    // Strictly better only: among equal scores and deviations the fewer columns stay.
    if (score > bestScore || (score == bestScore && deviation < bestDeviation)) {
      best = std::move(*cells);
      bestScore = score;
      bestDeviation = deviation;
    }
  }
  if (bestScore >= 0) return std::pair{std::move(best), std::string("grid")};
  auto cascade = diagonalCellsWithStep(a, n, step);
  if (!cascade) return fail(cascade.error());
  return std::pair{std::move(*cascade), std::string("diagonal")};
}

}  // namespace halvestra
