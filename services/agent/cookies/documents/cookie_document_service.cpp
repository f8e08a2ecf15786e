/*
 * Answers a conflict preview in a fixed sequence: check the keys, reserve the profile's snapshot
 * data, resolve its path, inspect the database, record the request, then release the reservation.
 * A step that fails ends the call with its own error, so counts are not returned when the audit
 * entry could not be made.
 */
#include "cookies/documents/cookie_document_service.h"

#include "core/audit.h"
#include "core/data_root.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"

namespace halvestra {

Result<cookieConflictPreview> CookieDocumentService::previewCookieConflicts(const std::string& profileId,
                                                                            const std::vector<cookieConflictKey>& keys) {
  {
    // Both results are dropped at the end of this block; the pass exists to refuse bad keys, and
    // the inspection below receives the original list.
    cookieConflictPresence set;
    cookieConflictPreview counts;
    if (auto n = normalizeCookieConflictKeys(keys, set, counts); !n) return fail(n.error());
  }
  auto reservation = manager_.reserveSnapshotData(profileId);
  if (!reservation) return fail(reservation.error());
  auto userData = profileDataPath(manager_.dataRoot(), profileId);
  if (!userData) return fail(userData.error());
  // Only the inspection's own limit applies, not the request's.
  auto preview = inspectCookieConflictsWithPresence(Context::background(), *userData, keys);
  if (!preview) return fail(preview.error());
  if (auto audited = mutate(manager_.store, "cookies_conflict_preview_requested", "profile", profileId,
                            "用户对照自有 Cookie 文件与本地库的唯一键数量；不记录站点、名称、路径或 Cookie 值",
                            [](Database&) -> Result<void> { return {}; });
      !audited) {
    return fail(audited.error());
  }
  reservation->release();
  return preview;
}

}  // namespace halvestra
