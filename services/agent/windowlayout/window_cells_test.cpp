/*
 * Checks the layout arithmetic on plain rectangles and display records, without opening a window.
 * The cell tests feed a work area, a window count and, for the cascade, a step to the grid,
 * diagonal and automatic layouts, then compare the rectangles or the refusal text. The geometry
 * tests probe the limits for plausible and contained rectangles and pick the display that owns a
 * maximized window. The last test orders displays in place and then selects from the ordered list.
 * Refusals are compared by their API message, so a changed wording fails here.
 */
#include "windowlayout/window_cells.h"

#include <gtest/gtest.h>

#include "windowlayout/owned_window.h"

namespace halvestra {
namespace {

std::string message(const Error& e) {
  const apiError* a = findApiError(e);
  return a != nullptr ? a->Message : e.message();
}

const WindowRect hd{0, 0, 1920, 1040};
constexpr const char* tooSmall = "目标显示器可用空间不足；请减少窗口数量";

TEST(WindowCells, GridCells) {
  struct Case {
    WindowRect area;
    int64_t n;
    std::vector<WindowRect> want;
    std::string error;
  };
  // In 1920 x 1040, five windows take 3 columns and 2 rows of 640 x 520. Seven do not fit: 3
  // columns need 3 rows of about 346 pixels, and 4 columns are 480 wide. A width of 2560 splits
  // into 853, 853 and 854, so the last column takes the remainder.
  const Case cases[] = {
      {hd, 1, {{0, 0, 1920, 1040}}, ""},
      {hd, 3, {{0, 0, 960, 520}, {960, 0, 960, 520}, {0, 520, 960, 520}}, ""},
      {hd, 5, {{0, 0, 640, 520}, {640, 0, 640, 520}, {1280, 0, 640, 520}, {0, 520, 640, 520}, {640, 520, 640, 520}}, ""},
      {hd, 7, {}, tooSmall},
      {{0, 0, 2560, 1400}, 5, {{0, 0, 853, 700}, {853, 0, 853, 700}, {1706, 0, 854, 700}, {0, 700, 853, 700}, {853, 700, 853, 700}}, ""},
      {{1920, 56, 1280, 968}, 2, {{1920, 56, 640, 968}, {2560, 56, 640, 968}}, ""},
      {hd, 0, {}, "窗口数量或屏幕区域无效"},
      {hd, 21, {}, "窗口数量或屏幕区域无效"},
      {{0, 0, 0, 1040}, 1, {}, "窗口数量或屏幕区域无效"},
  };
  for (const auto& c : cases) {
    auto got = gridCells(c.area, c.n);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.n << ": " << message(got.error());
      EXPECT_EQ(*got, c.want) << c.n;
    } else {
      ASSERT_FALSE(got) << c.n;
      EXPECT_EQ(message(got.error()), c.error);
      EXPECT_EQ(findApiError(got.error())->Status, 400);
    }
  }
  // More columns than windows are refused, here four for three.
  auto columns = gridCellsForColumns(hd, 3, 4);
  ASSERT_FALSE(columns);
  EXPECT_EQ(message(columns.error()), "窗口列数无效");
}

TEST(WindowCells, DiagonalCells) {
  // Three steps of 48 use 144 pixels and leave 896 of the height, so the cells keep their full
  // 1200 x 800.
  auto four = diagonalCellsWithStep(hd, 4, 48);
  ASSERT_TRUE(four);
  EXPECT_EQ(*four, (std::vector<WindowRect>{{0, 0, 1200, 800}, {48, 48, 1200, 800}, {96, 96, 1200, 800}, {144, 144, 1200, 800}}));
  auto twelve = diagonalCellsWithStep(hd, 12, 48);
  ASSERT_TRUE(twelve);
  // Eleven steps use 528 pixels, so the height shrinks to 1040 - 528 = 512. A thirteenth window
  // would leave 464, under the minimum of 480.
  EXPECT_EQ(twelve->back(), (WindowRect{528, 528, 1200, 512}));
  auto thirteen = diagonalCellsWithStep(hd, 13, 48);
  ASSERT_FALSE(thirteen);
  EXPECT_EQ(message(thirteen.error()), tooSmall);
  auto one = diagonalCellsWithStep(hd, 1, 48);
  ASSERT_TRUE(one);
  // A single window gets the whole work area instead of 1200 x 800.
  EXPECT_EQ(*one, std::vector<WindowRect>{hd});
  for (int64_t step : {15, 97, 0}) {
    auto r = diagonalCellsWithStep(hd, 2, step);
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), "对角错位间距须为 16–96 像素");
  }
  EXPECT_TRUE(diagonalCellsWithStep(hd, 2, 16));
  EXPECT_TRUE(diagonalCellsWithStep(hd, 2, 96));
}

TEST(WindowCells, AutoCells) {
  struct Case {
    int64_t n;
    std::string applied;
    WindowRect first;
    size_t columns;  // cells in the first row
  };
  // Seven windows have no grid here, so the cascade steps in: six steps of 48 use 288 pixels and
  // leave 1040 - 288 = 752 of the height.
  const Case cases[] = {
      {2, "grid", {0, 0, 960, 1040}, 2},
      {3, "grid", {0, 0, 640, 1040}, 3},
      {4, "grid", {0, 0, 960, 520}, 2},
      {7, "diagonal", {0, 0, 1200, 752}, 7},
  };
  for (const auto& c : cases) {
    auto got = autoCellsWithStep(hd, c.n, 48);
    ASSERT_TRUE(got) << c.n;
    EXPECT_EQ(got->second, c.applied) << c.n;
    EXPECT_EQ(got->first.front(), c.first) << c.n;
    EXPECT_EQ(got->first.size(), static_cast<size_t>(c.n));
  }
  // The step is checked even though two windows would end up in a grid, which does not use it.
  auto badStep = autoCellsWithStep(hd, 2, 10);
  ASSERT_FALSE(badStep);
  EXPECT_EQ(message(badStep.error()), "对角错位间距须为 16–96 像素");
}

TEST(WindowGeometry, PlausibleAndWithin) {
  struct Case {
    WindowRect r;
    bool plausible;
  };
  // The limits are inclusive: 1000000 from the origin and 100000 in size pass, one more fails.
  const Case cases[] = {
      {{0, 0, 1, 1}, true},
      {{-1000000, 0, 100000, 100}, true},
      {{0, 1000000, 100, 100000}, true},
      {{0, 0, 100001, 100}, false},
      {{-1000001, 0, 100, 100}, false},
      {{0, 0, 0, 100}, false},
      {{0, 0, 100, -1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(plausibleWindowRect(c.r), c.plausible) << c.r.X << "," << c.r.Width;

  const WindowRect work{0, 0, 1920, 1040};
  struct Within {
    WindowRect outer, inner;
    bool want;
  };
  // Touching the far edges counts as inside: 1280 + 640 = 1920 and 560 + 480 = 1040.
  const Within within[] = {
      {work, {0, 0, 1920, 1040}, true},
      {work, {1280, 560, 640, 480}, true},
      {work, {1281, 560, 640, 480}, false},
      {work, {0, 561, 640, 480}, false},
      {work, {-1, 0, 640, 480}, false},
      {{0, 0, 0, 1040}, {0, 0, 1, 1}, false},
      {work, {0, 0, 0, 0}, false},
  };
  for (const auto& c : within) EXPECT_EQ(rectWithin(c.outer, c.inner), c.want) << c.inner.X << "," << c.inner.Y;
}

TEST(WindowGeometry, MaximizedDisplay) {
  const std::vector<WindowDisplay> two = {{"A", true, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}},
                                          {"B", false, {1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}}};
  struct Case {
    WindowRect r;
    std::string owner;
    std::string error;
  };
  // A maximized window may overhang its display by a frame of 8 pixels. With 960 of its 1920
  // pixels on either display, neither owns it.
  const Case cases[] = {
      {{0, 0, 1920, 1040}, "A", ""},
      {{1912, -8, 1936, 1096}, "B", ""},
      {{960, 0, 1920, 1080}, "", "窗口跨显示器且归属不明确"},
      {{0, 0, 1920, 100001}, "", "最大化窗口坐标无效"},
      {{5000, 0, 800, 600}, "", "最大化窗口未主要位于单个显示器"},
      // Less than half of it on any one display.
      {{-2000, 0, 3000, 1080}, "", "最大化窗口未主要位于单个显示器"},
  };
  for (const auto& c : cases) {
    auto got = maximizedDisplay(two, c.r);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << message(got.error());
      EXPECT_EQ(got->ID, c.owner);
    } else {
      ASSERT_FALSE(got) << c.r.X;
      EXPECT_EQ(message(got.error()), c.error);
    }
  }
}

TEST(WindowDisplays, OrderAndSelection) {
  std::vector<WindowDisplay> ds = {{"b", false, {}, {}}, {"z", true, {}, {}}, {"a", false, {}, {}}};
  ASSERT_TRUE(orderWindowDisplays(ds));
  EXPECT_EQ(ds[0].ID, "z");
  EXPECT_EQ(ds[1].ID, "a");
  EXPECT_EQ(ds[2].ID, "b");
  std::vector<WindowDisplay> dup = {{"a", false, {}, {}}, {"a", true, {}, {}}, {"a", false, {}, {}}};
  auto r = orderWindowDisplays(dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "显示器标识重复，请检查显示设置");

  std::vector<WindowDisplay> noPrimary = {{"a", false, {}, {}}, {"b", false, {}, {}}};
  auto none = selectWindowDisplay(noPrimary, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(message(none.error()), "未找到主显示器");
  // Identifiers match by exact case, so "A" does not find "a".
  auto gone = selectWindowDisplay(noPrimary, "A");
  ASSERT_FALSE(gone);
  EXPECT_EQ(message(gone.error()), "目标显示器已断开或不可用，请重新选择");
  EXPECT_EQ(selectWindowDisplay(ds, "")->ID, "z");
  EXPECT_EQ(selectWindowDisplay(noPrimary, "b")->ID, "b");
}

}  // namespace
}  // namespace halvestra
