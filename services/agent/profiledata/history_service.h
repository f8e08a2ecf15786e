// The browsing history of a closed profile, read under the data-task gate: pages and search.
// Each successful read writes one audit row; none names what was read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "runtime/manager.h"

namespace halvestra {

struct historyPage;
struct historySearchResult;

class HistoryService {
 public:
  explicit HistoryService(Manager& manager) : manager(manager), store(manager.store), root(manager.root) {}
  HistoryService(const HistoryService&) = delete;
  HistoryService& operator=(const HistoryService&) = delete;

  // Defined in profiledata/history_page.cpp.
  Result<historyPage> readProfileHistory(const std::string& profileId, const std::string& cursor, int64_t pageSize,
                                         int64_t maxPageSize, std::string_view action);
  Result<historySearchResult> searchProfileHistory(const std::string& profileId, std::string_view query);

  Manager& manager;
  Store& store;
  const std::string& root;
};

}  // namespace halvestra
