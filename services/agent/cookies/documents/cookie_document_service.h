// The cookie documents family's operations on a profile: the conflict preview of a closed
// profile's cookie database for a file of the user's own.
#pragma once

#include <string>
#include <vector>

#include "cookies/documents/cookie_conflicts.h"
#include "internal/base/error.h"

namespace halvestra {

class Manager;

class CookieDocumentService {
 public:
  explicit CookieDocumentService(Manager& manager) : manager_(manager) {}

  // Counts which of the keys the profile's cookie database holds. Refuses bad keys before it
  // looks at the profile; then holds the profile's data-task gate (taking the manager's mutex
  // only inside the gate's own calls) through the inspection and the one audit row of the
  // answer, and releases it on every path. Writes nothing to the profile.
  Result<cookieConflictPreview> previewCookieConflicts(const std::string& profileId,
                                                       const std::vector<cookieConflictKey>& keys);

 private:
  Manager& manager_;
};

}  // namespace halvestra
