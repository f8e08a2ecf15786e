/*
 * Decides whether a recovery request is well formed and whether a recovery binding still holds. A
 * request is parsed strictly and then checked as a pair of action and confirmations. The binding
 * check reads the parent publication record from the bound bytes and compares it, target by target
 * and by index, with what was measured on disk. It changes nothing and answers only true or false,
 * so the caller learns no reason. A binding is good for a limited window, so the answer holds only
 * for the time passed in.
 */
#include "cookiebatch/recovery/batch_recovery_contract.h"

#include "cookiebatch/recovery/batch_recovery_parent.h"
#include "core/ids.h"
#include "core/strict_json.h"
#include "internal/base/json.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

// Overwrites the bytes before clearing, because clear() on a vector or string only drops the
// length and may leave the old contents in memory.
void batchRecoveryBinding::clear() {
  secureWipe(Record.data(), Record.size());
  Record.clear();
  for (auto& c : Current) {
    for (std::string* s : {&c.ProfileID, &c.UpdatedAt, &c.ConfigSHA256, &c.Directory, &c.Executable,
                           &c.ExecutableSHA256, &c.TreeSHA256, &c.CookieSHA256})
      secureWipe(s->data(), s->size());
  }
  Current.clear();
  Root.clear();
  Request = {};
  Created = Expires = 0;
}

Error batchRecoveryIntentError() {
  return Error::fromApi(apiError{422, "cookie_batch_recovery_intent_invalid",
                                 "批量发布清理恢复意图无效；请保留原数据、备份与全部目标门禁"});
}

bool batchRecoveryRequestValid(const batchRecoveryRequestWire& r) {
  if (r.Format != "halvestra.cookie-batch-recovery-intent-request" || r.Version != 1) return false;
  // The operation id must differ from the task id, so one id cannot serve as both.
  if (!isID(r.TaskID) || !isID(r.OperationID) || r.TaskID == r.OperationID) return false;
  if (!r.ConfirmCleanup) return false;
  // The restore confirmation must agree with the action in both directions: cleanup_only with the
  // restore confirmed is refused, just like a restore without it.
  if (r.Action == "cleanup_only") return !r.ConfirmRestore;
  if (r.Action == "restore_original_per_target") return r.ConfirmRestore;
  return false;
}

Result<batchRecoveryRequestWire> parseBatchRecoveryRequest(std::string_view bytes) {
  if (!cookieTaskV2JSONValid(bytes, 4096,
                             {"format", "version", "taskId", "operationId", "action", "confirmCleanup",
                              "confirmPerTargetRestore"}))
    return fail(batchRecoveryIntentError());
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(batchRecoveryIntentError());
  batchRecoveryRequestWire r;
  if (!json::decodeInto(*parsed, r) || !batchRecoveryRequestValid(r)) return fail(batchRecoveryIntentError());
  std::string again = json::write(json::toValue(r));
  const bool fits = again.size() <= 4096;
  // The encoded copy is wiped before the size result is acted on, so both outcomes leave it
  // erased.
  secureWipe(again.data(), again.size());
  if (!fits) return fail(batchRecoveryIntentError());
  return r;
}

// Example: two targets, both with cleanup pending, one published, compensated and preserved, the
// other never published, give true. If neither was ever published the result is false, since no
// original was put back.
bool batchRecoveryParentRestoredByRecovery(const batchPublicationTaskEnvelope& p) {
  const auto& m = p.Metadata;
  if (m.State != "cleanup_pending" || m.ErrorCode != "cookie_batch_publication_cleanup_pending" || m.Targets.empty())
    return false;
  bool restored = false;
  for (const batchPublicationTaskFact& f : m.Targets) {
    if (!f.CleanupPending || (f.PublicationAttempted && !f.CompensationVerified)) return false;
    restored = restored ||
               (f.PublicationAttempted && f.CompensationAttempted && f.CompensationVerified && f.OriginalPreserved);
  }
  return restored;
}

bool batchRecoveryBindingValid(const Context& ctx, int64_t now, const batchRecoveryBinding& b) {
  if (ctx.done()) return false;
  if (!batchRecoveryRequestValid(b.Request)) return false;
  // With Created 1000 and Expires 1120 the binding holds for now from 1000 to 1119. The upper
  // limit on Created keeps Created + 120 within 253402300799.
  if (b.Created < 1 || b.Created > 253402300679 || b.Created > now || now >= b.Expires || b.Expires != b.Created + 120)
    return false;
  if (!cleanAbsolutePath(b.Root)) return false;
  auto parent = readBatchRecoveryParent(b.Record, batchRecoveryIntentError());
  if (!parent) return false;
  const batchPublicationTaskEnvelope& p = parent->record;
  const std::string& state = p.Metadata.State;
  if (p.Root != b.Root || p.Metadata.ID != b.Request.TaskID) return false;
  if (p.Input.Targets.size() != b.Current.size() || p.Bindings.size() != b.Current.size()) return false;
  // Only a parent in one of these three states can be recovered, and the next test also demands
  // that its data is still blocked.
  if (state != "cleanup_pending" && state != "failed" && state != "cancelled") return false;
  if (!batchPublicationTaskDataBlocked(p)) return false;
  const bool restore = b.Request.Action == "restore_original_per_target";
  // Resources may be absent from the parent. This flag must be true before p.Resources[i] is read
  // below.
  const bool resourced = p.Resources.size() == b.Current.size();
  bool anyUncompensated = false;
  for (size_t i = 0; i < b.Current.size(); ++i) {
    const batchCookieTarget& t = p.Input.Targets[i];
    const batchPublicationTaskFact& f = p.Metadata.Targets[i];
    const batchCookieBackupBinding& bb = p.Bindings[i];
    const batchRecoveryCurrent& c = b.Current[i];
    if (c.Sequence != t.sequence || c.ProfileID != t.profileId || c.UpdatedAt != t.updatedAt) return false;
    if (c.ConfigSHA256 != bb.profileSHA256 || c.BrowserProduct != bb.browser.ID) return false;
    if ((c.BrowserProduct != "chrome" && c.BrowserProduct != "edge") || c.BrowserVersion != t.browserVersion)
      return false;
    if (c.DataFormat != 1 || c.Directory != bb.directory) return false;
    // The directory is rebuilt from the root and the profile id, so a directory that matches the
    // parent's binding but lies elsewhere under the root is still refused.
    if (c.Directory != b.Root + "/profiles/" + c.ProfileID + "/user-data" || c.Executable != bb.browser.Path)
      return false;
    if (!cleanAbsolutePath(c.Executable) || c.ExecutableSHA256 != bb.executableSHA256) return false;
    if (!lowerHex(c.ConfigSHA256, 64) || !lowerHex(c.ExecutableSHA256, 64) || !lowerHex(c.TreeSHA256, 64) ||
        !lowerHex(c.CookieSHA256, 64))
      return false;
    // A publication was attempted and its undoing never verified. Such a target needs the restore
    // action; cleanup_only is refused as soon as one is found.
    const bool uncompensated = f.PublicationAttempted && !f.CompensationVerified;
    if (uncompensated && !restore) return false;
    anyUncompensated = anyUncompensated || uncompensated;
    // An original layout must hash to the tree and cookies from before the publication. A
    // published layout must match the published tree and the candidate's cookies, and is accepted
    // only on an uncompensated target under the restore action.
    if (c.Layout == "original") {
      if (c.TreeSHA256 != bb.treeSHA256 || c.CookieSHA256 != t.cookieSHA256) return false;
    } else if (c.Layout == "published") {
      if (!restore || !uncompensated || !resourced || c.TreeSHA256 != f.PublicationTreeSHA256 ||
          c.CookieSHA256 != p.Resources[i].Candidate.CookieSHA256)
        return false;
    } else {
      return false;
    }
    // Applies to either layout: restoring needs a verified snapshot with the planned id, its
    // archive and manifest hashes, and a verified restart.
    if (uncompensated) {
      if (!resourced || !f.Verified || f.SnapshotID.empty() || f.SnapshotID != f.PlannedSnapshotID ||
          f.ArchiveSHA256.empty() || f.ManifestSHA256.empty() || !f.RestartVerified)
        return false;
      // The original recorded with the resources must describe the same profile, browser and
      // directory as the backup binding.
      const batchPublicationOriginalBinding& r = p.Resources[i].Original;
      if (r.configSHA256 != bb.profileSHA256 || r.browserProduct != bb.browser.ID || r.dataFormatVersion != 1 ||
          r.directory != bb.directory || r.executable != bb.browser.Path || r.executableSHA256 != bb.executableSHA256)
        return false;
    }
  }
  // A restore with nothing left to restore is refused, except where an earlier recovery already
  // did the work.
  if (restore && !anyUncompensated && !batchRecoveryParentRestoredByRecovery(p)) return false;
  return !ctx.done();
}

}  // namespace halvestra
