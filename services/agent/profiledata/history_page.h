// Paging, export and search of a closed profile's Chromium history, read strictly read-only
// under the data-task gate, newest visit first, by key (visit time, visit id) with one
// look-ahead row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace halvestra {

struct historyPageItem {
  std::string title;
  std::string url;
  int64_t visitCount = 0;
  std::string visitedAt;

  template <class F>
  void fields(F&& f) {
    f("title", title);
    f("url", url);
    f("visitCount", visitCount);
    f("visitedAt", visitedAt);
  }
};

struct historyPage {
  std::vector<historyPageItem> items;
  std::string nextCursor;
  int64_t pageSize = 0;

  template <class F>
  void fields(F&& f) {
    f("items", items);
    f("nextCursor", nextCursor);
    f("pageSize", pageSize);
  }
};

struct historySearchResult {
  std::vector<historyPageItem> items;
  int64_t searchedCount = 0;
  int64_t matchingCount = 0;
  bool hasOlder = false;

  template <class F>
  void fields(F&& f) {
    f("items", items);
    f("searchedCount", searchedCount);
    f("matchingCount", matchingCount);
    f("hasOlder", hasOlder);
  }
};

inline constexpr int64_t kHistoryDefaultPageSize = 50;
inline constexpr int64_t kHistoryMaxPageSize = 100;
inline constexpr int64_t kHistoryExportSize = 1000;
// The last instant with an RFC 3339 form (9999-12-31T23:59:59.999999Z) in Chromium's clock.
inline constexpr int64_t kHistoryMaxVisitTime = 265046774399999999LL;

struct HistoryCursor {
  int64_t visitTime = 0;
  int64_t visitId = 0;
};

// Empty text is no cursor (both zero).
Result<HistoryCursor> decodeHistoryCursor(std::string_view text);
std::string encodeHistoryCursor(int64_t visitTime, int64_t visitId);

// The RFC 3339 form (whole seconds, zone Z) of a Chromium visit time, floored to seconds;
// empty outside years 1601..9999.
std::string historyVisitedAt(int64_t visitTime);

// The search query after trimming Unicode white space, or the 400 refusal.
Result<std::string> normalizeHistoryQuery(std::string_view query);

}  // namespace halvestra
