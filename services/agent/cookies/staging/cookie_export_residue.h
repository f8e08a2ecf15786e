// What the export family leaves for the families below it to read: the refusal of an export
// record, and the test that none of an export's staged copies is left beside a profile's
// user-data, which the rehearsal tasks' start-up pass also runs before it closes a task.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace halvestra {

// 422 "cookie_export_task_invalid".
Error cookieExportTaskInvalid();
// 409 while the profile's folder holds a ".restore-" or ".rollback-" entry.
Result<void> ensureNoCookieExportResidue(const std::string& dataRoot, const std::string& profileId);

}  // namespace halvestra
