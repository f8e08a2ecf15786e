/*
 * Refuses work on a profile while its folder still holds a staged or rolled-back directory,
 * judging by entry names alone.
 */
#include "cookies/staging/cookie_export_residue.h"

#include "core/ids.h"
#include "internal/platform/directory_names.h"
#include "profiledata/profile_paths.h"

namespace halvestra {

Error cookieExportTaskInvalid() {
  return Error::fromApi(apiError{422, "cookie_export_task_invalid", "Cookie 导出任务凭据无效；请保留原数据"});
}

Result<void> ensureNoCookieExportResidue(const std::string& dataRoot,
                                         const std::string& profileId) {
  auto base = restoreParent(dataRoot, profileId);
  if (!base) return fail(base.error());
  auto names = platform::sortedEntryNames(*base);
  if (!names) {
    // Only an absent folder counts as having no residue. A path that is not a directory, or a
    // listing that fails otherwise, is refused with the 422, since nothing was proved.
    const platform::DirectoryMissing* missing = platform::directoryMissing(names.error());
    if (missing && !missing->notDirectory) return {};
    return fail(cookieExportTaskInvalid());
  }
  bool residue = false;
  for (const std::string& name : *names) {
    if (name.starts_with(".restore-") || name.starts_with(".rollback-")) residue = true;
  }
  if (residue) return fail(conflict("Cookie导出副本仍待清理"));
  return {};
}

}  // namespace halvestra

