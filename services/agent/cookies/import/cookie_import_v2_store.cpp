// The store steps of version 2 import jobs: creation by request key, reads, the begin, the
// sealed input, the plan record and the execution read, and the schema step 38 hooks.
#include <chrono>

#include "cookies/documents/cookie_task_v2_codec.h"
#include "cookies/documents/cookie_task_v2_labels.h"
#include "cookies/import/cookie_import_store.h"
#include "cookies/import/cookie_import_v2_store.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/store.h"
#include "internal/base/fault_point.h"

namespace halvestra {

using namespace cookietaskv2;

namespace {

// Moves version 2 import jobs through their stored states, each change inside a transaction
// together with its audit entry. A job is created as queued, taken to running by the begin step
// and given its plan once; after that the execution read returns the input and the chosen
// candidates. Before a stored row is used it passes validateCookieImportV2Row, so a row whose
// columns disagree stops the step with an error. State changes are guarded again in the UPDATE's
// WHERE clause. The schema hooks near the end run the same row check without its decision part.
Error cancelled() { return Error::fromApi(apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"}); }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

const Blob* blobOf(const SqlValue& v) { return std::get_if<Blob>(&v); }

// Reads without the row check, for callers that run the check themselves in the same transaction;
// readCheckedV2 below does both.
Result<cookieImportJob> readV2(Database& db, const std::string& id) {
  const SqlValue args[] = {id};
  auto row = db.queryRow(
      std::string("SELECT ") + cookieImportJobColumns + " FROM cookie_import_jobs WHERE id=? AND input_version=2", args);
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(notFound());
  return scanCookieImportJob(**row);
}

Result<cookieImportJob> readCheckedV2(Database& db, const std::string& id) {
  auto job = readV2(db, id);
  if (!job) return fail(job.error());
  if (auto checked = validateCookieImportV2Row(db, *job); !checked) return fail(checked.error());
  return job;
}

// The two sealed columns of a row.
struct sealedColumns {
  // Blobs copied out of a row are wiped when the struct goes out of scope, so the early error
  // returns of its users need no cleanup of their own.
  Blob first;
  Blob second;
  ~sealedColumns() {
    wipeBlob(first);
    wipeBlob(second);
  }
};

// The statement must select two columns; callers that need one select NULL as the second. A value
// that is not a blob leaves its member empty instead of failing here, and the later opening of the
// secret has to deal with it.
Result<sealedColumns> readSealed(Database& db, std::string_view sql, const std::string& id) {
  const SqlValue args[] = {id};
  auto row = db.queryRow(sql, args);
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(notFound());
  sealedColumns out;
  if (const Blob* a = blobOf((**row)[0])) out.first = *a;
  if (const Blob* b = blobOf((**row)[1])) out.second = *b;
  return out;
}

// Must map scopes as cookieImportV2Identity does, because the plan step compares an identity built
// from this result with one built there.
std::string_view identityScopeOf(std::string_view publicScope) {
  return publicScope == cookieTaskV2InternalScope ? std::string_view() : publicScope;
}

}  // namespace

Result<std::pair<cookieImportJob, bool>> createCookieImportJobV2Scope(Store& store, std::string_view scope,
                                                                      const cookieTaskV2Input& input) {
  auto canonical = canonicalCookieTaskV2Input(0, input);
  if (!canonical || (scope != cookieTaskV2InternalScope && scope != cookieTaskV2LocalScope))
    return fail(cookieTaskV2Error());
  // The digest is taken over the canonical bytes, and a repeated request is recognised by
  // comparing it with the digest in the stored credential.
  const std::string inputDigest = cookieTaskV2Digest(cookieTaskV2InputLabel, canonical->bytes.view());
  const cookieTaskV2Input& in = canonical->input;
  return store.withConnection([&](Database& db) -> Result<std::pair<cookieImportJob, bool>> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    // The lookup does not filter on input_version, so a key already used by another import version
    // is found and refused as a conflict.
    const SqlValue keyArgs[] = {in.requestKey};
    auto existing = db.queryRow(
        std::string("SELECT ") + cookieImportJobColumns + " FROM cookie_import_jobs WHERE request_key=?", keyArgs);
    if (!existing) return fail(dbErr(existing.error()));
    // A repeat is answered before the profile is looked at, so a client that asks again gets its
    // job even if the profile has changed or been deleted since.
    if (*existing) {
      cookieImportJob row = scanCookieImportJob(**existing);
      if (row.inputVersion != 2 || row.publicScope != scope) {
        return fail(conflict("请求键已用于不同的导入版本或入口"));
      }
      auto credential = validateCookieImportV2Row(db, row);
      if (!credential) return fail(credential.error());
      if (row.profileId == in.profileId && row.conflictPolicy == in.conflictPolicy &&
          credential->inputDigest == inputDigest) {
        // False tells the caller that the job already existed. Nothing was written, so there is no
        // commit.
        return std::make_pair(row, false);
      }
      return fail(conflict("请求键已用于不同的导入输入或策略"));
    }
    const SqlValue profileArgs[] = {in.profileId};
    auto profile = db.queryRow("SELECT updated_at,deleted_at FROM profiles WHERE id=?", profileArgs);
    if (!profile) return fail(dbErr(profile.error()));
    if (!*profile) return fail(notFound());
    // The update time is compared as text with the one the client previewed; any difference, or a
    // deletion mark, asks for a new preview.
    if (!std::holds_alternative<std::monostate>((**profile)[1]) || textOf((**profile)[0]) != in.expectedUpdatedAt) {
      return fail(conflict("环境已变化或在回收站，请重新预览"));
    }
    // The profile id is bound twice, once for rehearsal jobs and once for imports. Imports also
    // block while cleanup_pending is 1: a job in commit_cleanup has state succeeded but still
    // holds the profile until its cleanup is done.
    const SqlValue countArgs[] = {in.profileId, in.profileId};
    auto open = db.queryRow(
        "SELECT (SELECT COUNT(*) FROM cookie_rehearsal_jobs WHERE profile_id=? AND state IN "
        "('queued','running','cancelling'))+(SELECT COUNT(*) FROM cookie_import_jobs WHERE profile_id=? AND (state IN "
        "('queued','running','cancelling','needs_attention') OR cleanup_pending=1))",
        countArgs);
    if (!open) return fail(open.error());
    if (*open && intOf((**open)[0]) > 0) return fail(conflict("此环境有未完成的 Cookie 任务或待清理提交"));
    const std::string at = now();
    // The id is made before sealing because protectCookieTaskV2InputScope takes it, and the row
    // must be stored under that same id.
    const std::string id = newID();
    auto sealed = protectCookieTaskV2InputScope(id, scope, in);
    if (!sealed) return fail(cookieTaskV2Error());
    const int64_t count = static_cast<int64_t>(in.source.cookies.size());
    // The order must match the column list of the INSERT below: twelve bound values, with
    // input_version written as the literal 2. The first sealed part is the payload, the second the
    // request fingerprint.
    const SqlValue row[] = {id,
                            in.requestKey,
                            in.profileId,
                            count,
                            std::string("queued"),
                            std::string("queued"),
                            at,
                            at,
                            Blob(sealed->first),
                            Blob(sealed->second),
                            in.conflictPolicy,
                            std::string(scope)};
    wipeBlob(sealed->first);
    wipeBlob(sealed->second);
    auto inserted = db.execute(
        "INSERT INTO cookie_import_jobs(id,request_key,profile_id,cookie_count,state,stage,created_at,updated_at,"
        "payload,request_fingerprint,conflict_policy,public_scope,input_version) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,2)",
        row);
    for (const SqlValue& v : row) {
      if (const Blob* b = blobOf(v)) secureWipe(const_cast<uint8_t*>(b->data()), b->size());
    }
    if (!inserted) return fail(dbErr(inserted.error()));
    // Written in the same transaction, so a failed audit leaves no queued job behind.
    if (auto audited = auditTx(db, "cookies_import_v2_queued", "profile", in.profileId,
                               "已保存 Cookie v2 持久任务；来源加密，不记录 Cookie 内容");
        !audited) {
      return fail(audited.error());
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    // The returned job is built from the inserted values and not read back, so a column added to
    // the INSERT needs its field set here too.
    cookieImportJob fresh;
    fresh.id = id;
    fresh.requestKey = in.requestKey;
    fresh.profileId = in.profileId;
    fresh.cookieCount = count;
    fresh.state = fresh.stage = "queued";
    fresh.createdAt = fresh.updatedAt = at;
    fresh.conflictPolicy = in.conflictPolicy;
    fresh.publicScope = std::string(scope);
    fresh.inputVersion = 2;
    return std::make_pair(fresh, true);
  });
}

Result<cookieImportJob> getCookieImportJobV2(Store& store, const std::string& id) {
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  return store.withConnection([&](Database& db) { return readCheckedV2(db, id); });
}

Result<std::vector<cookieImportJob>> listCookieImportJobsV2(Store& store, const std::string& profileId, int64_t limit,
                                                            std::string_view scope) {
  // The scope fills the one placeholder of the filter, which keeps rows of other scopes out of the
  // list. Each row handed to the callback gets the full check on the same connection.
  return listCookieImportRows(store, profileId, limit, "input_version=2 AND public_scope=?", {std::string(scope)},
                              [](Database& db, const cookieImportJob& job) -> Result<void> {
                                if (auto checked = validateCookieImportV2Row(db, job); !checked) {
                                  return fail(checked.error());
                                }
                                return {};
                              });
}

// True means that this call moved the job to running. A job in another state gives false and no
// error, so a second begin of the same job does not start it twice.
Result<bool> beginCookieImportJobV2(Store& store, const std::string& id) {
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  return store.withConnection([&](Database& db) -> Result<bool> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto job = readCheckedV2(db, id);
    if (!job) return fail(job.error());
    if (job->state != "queued") return false;
    const SqlValue args[] = {now(), id};
    // The state is tested again in the WHERE clause; a row count other than 1 means the job was
    // not moved, and the function leaves without an audit entry or a commit.
    auto changed = db.execute(
        "UPDATE cookie_import_jobs SET state='running',stage='validating',updated_at=? WHERE id=? AND state='queued' "
        "AND input_version=2",
        args);
    if (!changed) return fail(changed.error());
    if (*changed != 1) return false;
    if (auto audited = auditTx(db, "cookies_import_v2_started", "profile", job->profileId,
                               "内部 Cookie v2 任务已开始校验；尚未执行浏览器或发布，不记录 Cookie 内容");
        !audited) {
      return fail(audited.error());
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return true;
  });
}

Result<cookieTaskV2Input> cookieImportPayloadV2Row(Database& reader, int64_t time, const cookieImportJob& job) {
  // Only a running job gives out its input. A cancelling job still has a payload, but it is
  // refused here, which keeps a cancelled worker from starting another step with it.
  if (job.inputVersion != 2 || job.state != "running") return fail(cookieTaskV2Error());
  if (auto checked = validateCookieImportV2Row(reader, job); !checked) return fail(checked.error());
  auto sealed = readSealed(
      reader,
      "SELECT payload,request_fingerprint FROM cookie_import_jobs WHERE id=? AND state='running' AND input_version=2",
      job.id);
  if (!sealed) return fail(sealed.error());
  return unprotectCookieTaskV2Input(sealed->first, sealed->second, time, cookieImportV2Identity(job));
}

Result<cookieTaskV2Input> cookieImportPayloadV2(Store& store, const std::string& id, int64_t time) {
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  return store.withConnection([&](Database& db) -> Result<cookieTaskV2Input> {
    // The row, its check and the sealed columns are read in one transaction, so they describe the
    // same state of the job.
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto job = readV2(db, id);
    if (!job) return fail(job.error());
    auto input = cookieImportPayloadV2Row(db, time, *job);
    if (!input) return fail(input.error());
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return input;
  });
}

Result<void> recordCookieImportPlanV2Context(Store& store, const Context& ctx, const std::string& id,
                                             const std::vector<int64_t>& indices, const cookieTaskV2Input& input) {
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  if (ctx.done()) return fail(cancelled());
  // The input is checked against the current time here, unlike at creation, which passes 0.
  auto canonical = canonicalCookieTaskV2Input(unixNow(), input);
  if (!canonical) return fail(cookieTaskV2Error());
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto job = readV2(db, id);
    if (!job) return fail(job.error());
    auto credential = validateCookieImportV2Row(db, *job);
    if (!credential) return fail(credential.error());
    const cookieTaskV2Identity identity = cookieImportV2Identity(*job);
    // The caller's input must be the one the job was created with: both its identity and its
    // digest have to match, otherwise a plan could be bound to different cookies.
    if (job->state != "running" ||
        identityOf(job->id, canonical->input, identityScopeOf(job->publicScope)) != identity ||
        cookieTaskV2Digest(cookieTaskV2InputLabel, canonical->bytes.view()) != credential->inputDigest)
      return fail(cookieTaskV2Error());
    auto sealed = protectCookieTaskV2PlanScope(id, indices, job->publicScope, canonical->input);
    if (!sealed) return fail(cookieTaskV2Error());
    if (!job->planReady) {
      const int64_t candidates = static_cast<int64_t>(indices.size());
      // Indices count the cookies to write and the rest are skipped: 10 cookies with 7 indices
      // give 7 and 3. The sealed pair is bound in reverse, since its second part is the plan
      // receipt and its first the new fingerprint, which now includes the plan digest.
      const SqlValue args[] = {candidates, job->cookieCount - candidates, Blob(sealed->second), Blob(sealed->first),
                               now(), id};
      wipeBlob(sealed->first);
      wipeBlob(sealed->second);
      // plan_ready=0 in the WHERE clause lets a plan be recorded once; a later call takes the
      // comparison below instead.
      auto changed = db.execute(
          "UPDATE cookie_import_jobs SET plan_ready=1,candidate_count=?,skipped_count=?,plan_receipt=?,"
          "request_fingerprint=?,stage='planned',updated_at=? WHERE id=? AND state='running' AND plan_ready=0 AND "
          "input_version=2",
          args);
      if (!changed) return fail(changed.error());
      if (*changed != 1) return fail(conflict("Cookie v2 私有任务状态已变化"));
      faultPoint("cookie_v2_after_plan_record");
      if (auto audited = auditTx(db, "cookies_import_v2_planned", "profile", job->profileId,
                                 "内部 Cookie v2 有序选择计划已加密绑定；未执行浏览器或提交，不记录 Cookie 内容");
          !audited) {
        return fail(audited.error());
      }
      // Cancellation is tested again right before the commit, so a worker stopped during this step
      // leaves neither plan nor audit entry.
      if (ctx.done()) return fail(cancelled());
      return tx->commit();
    }
    // Recording the same plan again succeeds without a write. The opened plan texts are compared,
    // not the sealed blobs, and a different plan is a conflict.
    auto stored = readSealed(db, "SELECT plan_receipt,NULL FROM cookie_import_jobs WHERE id=? AND input_version=2", id);
    if (!stored) return fail(stored.error());
    auto before = openCookieTaskV2Secret(stored->first, cookieTaskV2PlanLimit);
    if (!before) return fail(cookieTaskV2Error());
    auto again = openCookieTaskV2Secret(sealed->second, cookieTaskV2PlanLimit);
    wipeBlob(sealed->first);
    wipeBlob(sealed->second);
    if (!again || again->view() != before->view()) return fail(conflict("Cookie v2 私有任务计划不可更改"));
    if (ctx.done()) return fail(cancelled());
    return tx->commit();
  });
}

Result<cookieImportExecutionV2> cookieImportExecutionV2Context(Store& store, const Context& ctx, const std::string& id,
                                                               int64_t time) {
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  if (ctx.done()) return fail(cancelled());
  return store.withConnection([&](Database& db) -> Result<cookieImportExecutionV2> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto job = readV2(db, id);
    if (!job) return fail(job.error());
    // Execution needs a recorded plan. The payload read that follows adds the demand that the job
    // is running, and runs the row check.
    if (!job->planReady) return fail(cookieTaskV2Error());
    auto input = cookieImportPayloadV2Row(db, time, *job);
    if (!input) return fail(input.error());
    // The fingerprint comes first here and the plan second, as unprotectCookieTaskV2Plan expects
    // them; the payload read has the fingerprint second.
    auto sealed =
        readSealed(db, "SELECT request_fingerprint,plan_receipt FROM cookie_import_jobs WHERE id=? AND input_version=2", id);
    if (!sealed) return fail(sealed.error());
    auto candidates = unprotectCookieTaskV2Plan(sealed->first, sealed->second, time, *input, cookieImportV2Identity(*job));
    if (!candidates) return fail(candidates.error());
    if (ctx.done()) return fail(cancelled());
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return cookieImportExecutionV2{std::move(*candidates), std::move(*input)};
  });
}

// Gives an empty optional when no backup has been recorded. It asks for no particular state, so
// the binding of a finished job can be read too, since the row check requires the fingerprint in
// every row.
Result<std::optional<cookieTaskV2BackupBinding>> cookieImportBackupV2Context(Store& store, const Context& ctx,
                                                                             const std::string& id) {
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  if (ctx.done()) return fail(cancelled());
  return store.withConnection([&](Database& db) -> Result<std::optional<cookieTaskV2BackupBinding>> {
    auto job = readCheckedV2(db, id);
    if (!job) return fail(job.error());
    auto sealed = readSealed(db, "SELECT request_fingerprint,NULL FROM cookie_import_jobs WHERE id=? AND input_version=2", id);
    if (!sealed) return fail(sealed.error());
    auto slot = openCookieTaskV2Secret(sealed->first, cookieTaskV2CredentialLimit);
    if (!slot) return fail(cookieTaskV2Error());
    auto stored = decodeCookieTaskV2StoredCredential(slot->view(), cookieImportV2Identity(*job));
    if (!stored) return fail(cookieTaskV2Error());
    return stored->binding;
  });
}

// ---- Schema step 38 -----------------------------------------------------------------------------

Result<CookieImportBackupStateV2> cookieImportBackupV2LegacyState(const Context& ctx, Database& conn,
                                                                  const std::string& id) {
  if (ctx.done()) return fail(cancelled());
  // The row as step 37 holds it: the two backup columns do not exist yet.
  std::string columns = cookieImportJobColumns;
  // Cuts the list at the first backup column and puts two empty strings in place of both, so
  // scanCookieImportJob still finds each value at its position. This holds only while the backup
  // columns are the last two in cookieImportJobColumns.
  columns = columns.substr(0, columns.rfind(",backup_snapshot_id")) + ",'',''";
  const SqlValue args[] = {id};
  auto row = conn.queryRow("SELECT " + columns + " FROM cookie_import_jobs WHERE id=? AND input_version=2", args);
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(notFound());
  cookieImportJob job = scanCookieImportJob(**row);
  auto sealed = readSealed(conn, "SELECT request_fingerprint,NULL FROM cookie_import_jobs WHERE id=? AND input_version=2", id);
  if (!sealed) return fail(sealed.error());
  auto slot = openCookieTaskV2Secret(sealed->first, cookieTaskV2CredentialLimit);
  if (!slot) return fail(cookieTaskV2Error());
  const cookieTaskV2Identity identity = cookieImportV2Identity(job);
  auto stored = decodeCookieTaskV2StoredCredential(slot->view(), identity);
  if (!stored) return fail(cookieTaskV2Error());
  CookieImportBackupStateV2 state;
  // The snapshot id comes out of the sealed binding, and the digest is computed from it with the
  // credential and identity. Without a binding both stay empty, which the row check accepts as no
  // backup.
  if (stored->binding) {
    auto digest = cookieTaskV2BackupDigest(stored->credential, *stored->binding, identity);
    if (!digest) return fail(cookieTaskV2Error());
    state.backupSnapshotId = stored->binding->snapshotId;
    state.backupDigest = *digest;
  }
  // The values are put into the job before the check, so the row is judged as it will look once
  // the new columns are filled. With false the decision and commit columns are not queried.
  job.backupSnapshotId = state.backupSnapshotId;
  job.backupDigest = state.backupDigest;
  if (auto checked = validateCookieImportV2Row(conn, job, false); !checked) return fail(checked.error());
  return state;
}

Result<void> validateCookieImportV2Rows(const Context& ctx, Database& conn) {
  auto rows = conn.query(std::string("SELECT ") + cookieImportJobColumns +
                         " FROM cookie_import_jobs WHERE input_version=2 ORDER BY id");
  if (!rows) return fail(dbErr(rows.error()));
  // Stops at the first row that fails or when the context ends. One bad row therefore fails the
  // whole pass, and the order by id makes it the same row each time.
  for (const Row& r : *rows) {
    if (auto err = ctx.err()) return fail(*err);
    if (auto checked = validateCookieImportV2Row(conn, scanCookieImportJob(r), false); !checked)
      return fail(checked.error());
  }
  return {};
}

bool sameCookieImportV2Candidates(const std::vector<cookieNativeCandidate>& a,
                                  const std::vector<cookieNativeCandidate>& b) {
  if (a.size() != b.size()) return false;
  // Compares by position, so the same cookies in another order count as different. Each listed
  // field must match, including the two SameSite values that lie outside the record.
  for (size_t i = 0; i < a.size(); ++i) {
    const cookieInputRecord& x = a[i].Record;
    const cookieInputRecord& y = b[i].Record;
    if (x.domain != y.domain || x.includeSubdomains != y.includeSubdomains || x.path != y.path ||
        x.secure != y.secure || x.httpOnly != y.httpOnly || x.expiresUnix != y.expiresUnix || x.name != y.name ||
        x.value != y.value || a[i].SameSite != b[i].SameSite || a[i].VerifySameSite != b[i].VerifySameSite)
      return false;
  }
  return true;
}

bool sameCookieTaskV2Input(const cookieTaskV2Input& a, const cookieTaskV2Input& b) {
  // Compares the encoded forms, so fields covered by encode need no list here. The buffers are
  // SecureBuffer because the encoded input contains cookie values.
  SecureBuffer x = encode(a);
  SecureBuffer y = encode(b);
  return x.view() == y.view();
}

}  // namespace halvestra
