// The candidate decision and the commit records of version 2 import rows: each written once by a
// guarded update in its own transaction and read back with its sealed receipt.
#include <chrono>

#include "cookies/documents/cookie_task_v2_codec.h"
#include "cookies/documents/cookie_task_v2_labels.h"
#include "cookies/import/cookie_import_store.h"
#include "cookies/import/cookie_import_v2_store.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {

using namespace cookietaskv2;

namespace {

// Stores the sealed commit receipt of an import row and moves the row through its publication
// stages. A decision is recorded first, then read back as a held value, and the later steps prove
// that the row still carries exactly that value before they write. The normal path runs from
// planned to publication_intent, commit_exchanging, commit_cleanup and commit_succeeded; an
// exchange that did not commit ends as commit_cancelled or commit_interrupted. Proof, update and
// audit entry share one transaction, so a step that fails before its commit leaves the row where
// it was.
Error cancelled() { return Error::fromApi(apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"}); }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

// Runs on the caller's connection, so inside a transaction it sees the same state as the reads
// around it. A row of another input version counts as not found.
Result<cookieImportJob> readRow(Database& db, const std::string& id) {
  const SqlValue args[] = {id};
  auto row = db.queryRow(
      std::string("SELECT ") + cookieImportJobColumns + " FROM cookie_import_jobs WHERE id=? AND input_version=2", args);
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(notFound());
  return scanCookieImportJob(**row);
}

// The identity the receipt's backup credential names.
cookieTaskV2Identity receiptIdentity(const cookieTaskV2CommitReceipt& r) {
  // The internal scope is written as an empty string in an identity, while other scopes are
  // carried over unchanged; the commit digest is computed with this form.
  const cookieTaskV2Credential& c = r.backup.credential;
  return {c.jobId, c.profileId, c.requestKey, c.conflictPolicy, c.sourceCount,
          c.scope == cookieTaskV2InternalScope ? std::string() : c.scope};
}

// The sealed bytes are compared too, so the same receipt sealed afresh does not count as the held
// decision.
bool sameHeld(const cookieImportCandidateDecisionV2& a, const cookieImportCandidateDecisionV2& b) {
  return a.decision.publication == b.decision.publication && a.decision.digest == b.decision.digest &&
         a.profileId == b.profileId && a.cipher == b.cipher;
}

// Returns a copy of the blob, which the caller wipes after use. A missing row and a column that
// holds no blob give the same error.
Result<Blob> fingerprintOf(Database& db, const std::string& id) {
  const SqlValue args[] = {id};
  auto row = db.queryRow("SELECT request_fingerprint FROM cookie_import_jobs WHERE id=? AND input_version=2", args);
  if (!row) return fail(dbErr(row.error()));
  if (!*row || !std::get_if<Blob>(&(**row)[0])) return fail(cookieTaskV2Error());
  return std::get<Blob>((**row)[0]);
}

}  // namespace

cookieImportCandidateDecisionV2::~cookieImportCandidateDecisionV2() { wipeBlob(cipher); }

// Opens a sealed receipt with the row's own fingerprint and identity, after showing that the
// payload and the plan still open and agree with the row. The bytes may come from a caller before
// the decision is stored, or from the row itself afterwards. It writes nothing and expects to run
// inside the caller's transaction.
Result<cookieTaskV2CommitReceipt> cookieImportCommitV2Row(const Context& ctx, Database& tx, const std::string& id,
                                                          std::span<const uint8_t> sealedReceipt) {
  // The size limits are applied before any database or unsealing work. A row without a stored
  // receipt also ends here, since its cipher is passed in empty.
  if (ctx.done() || !isID(id) || sealedReceipt.empty() || sealedReceipt.size() > cookieTaskV2SealedCommitLimit)
    return fail(cookieTaskV2Error());
  auto job = readRow(tx, id);
  if (!job) return fail(job.error());
  // A commit needs a finished plan with at least one candidate and a backup to return to.
  if (!job->planReady || job->candidateCount <= 0 || job->backupSnapshotId.empty()) return fail(cookieTaskV2Error());
  // One clock reading serves both the payload and the plan, so the two are judged at the same
  // moment.
  const int64_t at = unixNow();
  auto input = cookieImportPayloadV2Row(tx, at, *job);
  if (!input) return fail(input.error());
  const SqlValue args[] = {id};
  auto sealed =
      tx.queryRow("SELECT request_fingerprint,plan_receipt FROM cookie_import_jobs WHERE id=? AND input_version=2", args);
  if (!sealed) return fail(dbErr(sealed.error()));
  // A NULL column gives a null pointer here and is refused below.
  const Blob* fingerprint = *sealed ? std::get_if<Blob>(&(**sealed)[0]) : nullptr;
  const Blob* plan = *sealed ? std::get_if<Blob>(&(**sealed)[1]) : nullptr;
  if (!fingerprint || !plan) return fail(cookieTaskV2Error());
  const cookieTaskV2Identity identity = cookieImportV2Identity(*job);
  auto candidates = unprotectCookieTaskV2Plan(*fingerprint, *plan, at, *input, identity);
  // The plan has to hold as many positions as the row counts; a plan of three against a count of
  // two is refused.
  if (!candidates || static_cast<int64_t>(candidates->size()) != job->candidateCount) return fail(cookieTaskV2Error());
  auto receipt = unprotectCookieTaskV2CommitReceipt(sealedReceipt, *fingerprint, identity);
  // A receipt that opens correctly can still belong to another backup, so both the backup digest
  // and the snapshot id must be this row's.
  if (!receipt || receipt->publication.backupDigest != job->backupDigest ||
      receipt->backup.binding.snapshotId != job->backupSnapshotId)
    return fail(cookieTaskV2Error());
  return receipt;
}

Result<cookieTaskV2PublicationBinding> validateCookieImportCommitV2Context(Store& store, const Context& ctx,
                                                                           const std::string& id,
                                                                           std::span<const uint8_t> sealedReceipt) {
  if (ctx.done()) return fail(cancelled());
  if (!isID(id) || sealedReceipt.empty() || sealedReceipt.size() > cookieTaskV2SealedCommitLimit)
    return fail(cookieTaskV2Error());
  return store.withConnection([&](Database& db) -> Result<cookieTaskV2PublicationBinding> {
    // Nothing is written; the transaction gives the several reads of the check one consistent view
    // of the row.
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto receipt = cookieImportCommitV2Row(ctx, db, id, sealedReceipt);
    if (!receipt) return fail(receipt.error());
    if (auto c = tx->commit(); !c) return fail(c.error());
    // A stop that arrived during the check wins over its result.
    if (ctx.done()) return fail(cancelled());
    return receipt->publication;
  });
}

// Shows that the profile is still the one that was backed up: not deleted, with the same update
// time, and with profile and runtime digests recomputed from the current rows. A profile without a
// runtime version row is refused.
Result<void> cookieImportDecisionV2TargetRow(const Context&, Database& tx, const cookieTaskV2CommitReceipt& receipt) {
  const cookieTaskV2BackupBinding& b = receipt.backup.binding;
  auto profile = getProfileTx(tx, receipt.backup.credential.profileId);
  if (!profile || profile->deletedAt || profile->updatedAt != b.expectedUpdatedAt) return fail(cookieTaskV2Error());
  const SqlValue args[] = {profile->id};
  auto row = tx.queryRow(
      "SELECT browser_product,browser_version,data_format_version,last_used_at FROM profile_runtime_versions "
      "WHERE profile_id=?",
      args);
  if (!row || !*row) return fail(cookieTaskV2Error());
  const ProfileRuntimeVersion runtime{textOf((**row)[0]), textOf((**row)[1]), intOf((**row)[2]), textOf((**row)[3])};
  auto profileDigest = cookieImportBackupV2Digest(cookieTaskV2ProfileKind, *profile);
  if (!profileDigest || *profileDigest != b.profileSHA256) return fail(cookieTaskV2Error());
  auto runtimeDigest = cookieImportBackupV2Digest(cookieTaskV2RuntimeKind, runtime);
  if (!runtimeDigest || *runtimeDigest != b.runtimeSHA256) return fail(cookieTaskV2Error());
  return {};
}

Result<void> recordCookieImportDecisionV2Context(Store& store, const Context& ctx, const std::string& id,
                                                 std::span<const uint8_t> sealedReceipt,
                                                 const cookieTaskV2PublicationBinding& publication) {
  if (ctx.done()) return fail(cancelled());
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto receipt = cookieImportCommitV2Row(ctx, db, id, sealedReceipt);
    // The caller's publication must equal the one inside the sealed receipt, otherwise the plain
    // columns and the receipt could tell different stories.
    if (!receipt || !(receipt->publication == publication)) return fail(cookieTaskV2Error());
    if (auto t = cookieImportDecisionV2TargetRow(ctx, db, *receipt); !t) return fail(t.error());
    auto digest = cookieTaskV2CommitDigest(*receipt, receiptIdentity(*receipt));
    if (!digest) return fail(cookieTaskV2Error());
    const SqlValue idArgs[] = {id};
    auto recorded = db.queryRow(
        "SELECT decision_publication_id,decision_digest FROM cookie_import_jobs WHERE id=? AND input_version=2", idArgs);
    if (!recorded || !*recorded) return fail(cookieTaskV2Error());
    // Recording the same decision twice succeeds without a second update or audit entry. The
    // comparison uses the publication id and the digest, so a receipt sealed afresh with the same
    // content passes and the bytes stored first remain. A different decision is refused and never
    // replaces the first.
    if (!textOf((**recorded)[0]).empty()) {
      if (textOf((**recorded)[0]) != publication.publicationId || textOf((**recorded)[1]) != *digest)
        return fail(cookieTaskV2Error());
      return tx->commit();
    }
    const SqlValue args[] = {publication.publicationId, *digest,
                             Blob(sealedReceipt.begin(), sealedReceipt.end()), id};
    // The guard repeats the state and requires both decision fields to be unset, so a row that has
    // left running, for instance to be cancelled, changes zero rows and fails below.
    auto changed = db.execute(
        "UPDATE cookie_import_jobs SET decision_publication_id=?,decision_digest=?,decision_receipt=? WHERE id=? AND "
        "input_version=2 AND state='running' AND decision_publication_id='' AND decision_receipt IS NULL",
        args);
    if (!changed || *changed != 1) return fail(cookieTaskV2Error());
    if (auto a = auditTx(db, "cookies_import_v2_candidate_decided", "profile", receipt->backup.credential.profileId,
                         "已持久记录验证时刻的内部 Cookie v2 候选决定；原环境未提交，不记录 Cookie 内容");
        !a)
      return fail(a.error());
    return tx->commit();
  });
}

// Reads the decision with the row's general validation and does not go through
// cookieImportCommitV2Row, so it does not itself ask for an open payload or plan. Start-up
// recovery uses it and has to test the result with empty().
Result<cookieImportDecisionV2> cookieImportDecisionV2Context(Store& store, const Context& ctx, const std::string& id) {
  if (ctx.done()) return fail(cancelled());
  if (!isID(id)) return fail(cookieTaskV2Error());
  return store.withConnection([&](Database& db) -> Result<cookieImportDecisionV2> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto job = readRow(db, id);
    if (!job) return fail(cookieTaskV2Error());
    if (auto checked = validateCookieImportV2Row(db, *job); !checked) return fail(checked.error());
    auto fingerprint = fingerprintOf(db, id);
    if (!fingerprint) return fail(fingerprint.error());
    auto decision = cookieImportDecisionV2Row(db, *fingerprint, *job);
    // Wiped before the result is looked at, so the failing path leaves no copy behind either.
    wipeBlob(*fingerprint);
    if (!decision) return fail(decision.error());
    if (auto c = tx->commit(); !c) return fail(c.error());
    return decision;
  });
}

// Rebuilds the decision from the sealed receipt instead of believing the plain columns: the id and
// the digest beside it must both follow from the opened receipt, and the profile must still match
// its backup. The returned value carries the exact sealed bytes, which later updates use as a
// guard.
Result<cookieImportCandidateDecisionV2> cookieImportCandidateDecisionV2Row(const Context& ctx, Database& tx,
                                                                           const std::string& id) {
  const SqlValue args[] = {id};
  auto row = tx.queryRow(
      "SELECT decision_publication_id,decision_digest,decision_receipt FROM cookie_import_jobs WHERE id=? AND "
      "input_version=2",
      args);
  if (!row || !*row) return fail(cookieTaskV2Error());
  cookieImportCandidateDecisionV2 out;
  if (const Blob* b = std::get_if<Blob>(&(**row)[2])) out.cipher = *b;
  const std::string publicationId = textOf((**row)[0]);
  const std::string digest = textOf((**row)[1]);
  // A row that has not been decided has empty columns and is refused, not returned as an empty
  // decision.
  if (publicationId.empty() || digest.empty()) return fail(cookieTaskV2Error());
  auto receipt = cookieImportCommitV2Row(ctx, tx, id, out.cipher);
  if (!receipt || receipt->publication.publicationId != publicationId) return fail(cookieTaskV2Error());
  // The digest is computed anew from the opened receipt, so a changed column is noticed even
  // though the receipt still opens.
  auto recomputed = cookieTaskV2CommitDigest(*receipt, receiptIdentity(*receipt));
  if (!recomputed || *recomputed != digest) return fail(cookieTaskV2Error());
  if (!cookieImportDecisionV2TargetRow(ctx, tx, *receipt)) return fail(cookieTaskV2Error());
  out.decision = {receipt->publication, digest};
  out.profileId = receipt->backup.credential.profileId;
  return out;
}

Result<cookieImportCandidateDecisionV2> cookieImportCandidateDecisionV2Context(Store& store, const Context& ctx,
                                                                               const std::string& id) {
  if (ctx.done()) return fail(cancelled());
  if (!isID(id)) return fail(cookieTaskV2Error());
  auto out = store.withConnection([&](Database& db) -> Result<cookieImportCandidateDecisionV2> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(cookieTaskV2Error());
    auto decision = cookieImportCandidateDecisionV2Row(ctx, db, id);
    if (!decision) return fail(decision.error());
    if (!tx->commit()) return fail(cookieTaskV2Error());
    return decision;
  });
  // A decision read while the request was being stopped is not handed out.
  if (out && ctx.done()) return fail(cancelled());
  return out;
}

// Repeats the full proof in a new transaction and compares it with what the caller holds. It
// changes nothing, so it tells only how the row stood at that moment.
Result<void> recheckCookieImportCandidateDecisionV2Context(Store& store, const Context& ctx, const std::string& id,
                                                           const cookieImportCandidateDecisionV2& held) {
  auto again = cookieImportCandidateDecisionV2Context(store, ctx, id);
  if (!again || !sameHeld(*again, held)) return fail(cookieTaskV2Error());
  return {};
}

Result<void> recordCookieImportIntentV2Context(Store& store, const Context& ctx, const std::string& id,
                                               const cookieImportCandidateDecisionV2& held) {
  if (ctx.done()) return fail(cancelled());
  if (!isID(id)) return fail(cookieTaskV2Error());
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    // The proof is repeated inside the transaction that writes, so it and the update rest on the
    // same row.
    auto current = cookieImportCandidateDecisionV2Row(ctx, db, id);
    if (!current || !sameHeld(*current, held)) return fail(cookieTaskV2Error());
    const SqlValue idArgs[] = {id};
    auto stage = db.queryRow("SELECT stage FROM cookie_import_jobs WHERE id=? AND input_version=2 AND state='running'",
                             idArgs);
    if (!stage || !*stage) return fail(cookieTaskV2Error());
    const std::string s = textOf((**stage)[0]);
    // A repeated call finds the intent already recorded and succeeds without a second audit entry.
    // Only planned may move on; a row that has reached the exchange is refused.
    if (s == "publication_intent") return tx->commit();
    if (s != "planned") return fail(cookieTaskV2Error());
    const SqlValue args[] = {now(), id, held.cipher};
    // Binding the held cipher in the condition ties the stage change to the very receipt that was
    // just proven.
    auto changed = db.execute(
        "UPDATE cookie_import_jobs SET stage='publication_intent',updated_at=? WHERE id=? AND input_version=2 AND "
        "state='running' AND stage='planned' AND decision_receipt=?",
        args);
    if (!changed) return fail(changed.error());
    if (*changed != 1) return fail(cookieTaskV2Error());
    if (auto a = auditTx(db, "cookies_import_v2_publication_intent", "profile", held.profileId,
                         "已记录内部 Cookie v2 发布准备意图；原环境未交换，重启不会重放，不记录 Cookie 内容");
        !a)
      return fail(a.error());
    // The last point at which a stop still leaves the row in planned; once the commit succeeds the
    // intent stands.
    if (ctx.done()) return fail(cancelled());
    return tx->commit();
  });
}

// Moves publication_intent to commit_exchanging and stores a sealed authority for the exchange.
// Unlike recording the intent, this cannot be repeated: after the first success the stage has
// moved on and commit_receipt is set, so a second call changes no row and fails.
Result<void> beginCookieImportCommitV2(Store& store, const Context& ctx, const std::string& id,
                                       const cookieImportCandidateDecisionV2& held) {
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto current = cookieImportCandidateDecisionV2Row(ctx, db, id);
    if (!current || !sameHeld(*current, held)) return fail(cookieTaskV2Error());
    // The authority is built from the job id, the sealed decision, the publication and its digest,
    // so it belongs to this one decision.
    std::string authority = cookieImportV2CommitAuthority(id, held.cipher, held.decision.publication, held.decision.digest);
    auto sealed = sealText(authority, 1024 + 65536);
    // The plain text is wiped before the sealing result is checked, so it does not outlive a
    // failure.
    wipeText(authority);
    if (!sealed) return fail(cookieTaskV2Error());
    const SqlValue args[] = {Blob(*sealed), now(), id, held.cipher};
    // The argument list already holds its own copy, so the local buffer can go.
    wipeBlob(*sealed);
    auto changed = db.execute(
        "UPDATE cookie_import_jobs SET stage='commit_exchanging',commit_receipt=?,updated_at=? WHERE id=? AND "
        "input_version=2 AND state='running' AND stage='publication_intent' AND decision_receipt=? AND "
        "commit_receipt IS NULL",
        args);
    if (!changed) return fail(changed.error());
    if (*changed != 1) return fail(cookieTaskV2Error());
    if (auto a = auditTx(db, "cookies_import_v2_commit_started", "profile", held.profileId,
                         "Cookie v2 正式目录交换开始；成功以认证磁盘标记为准");
        !a)
      return fail(a.error());
    return tx->commit();
  });
}

// Records a commit that the caller has already proven on disk; nothing here looks at the disk.
// Calling it for an exchange that is not proven would erase the source and mark the row as
// succeeded.
Result<void> markCookieImportCommitV2(Store& store, const std::string& id) {
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto job = readRow(db, id);
    if (!job) return fail(cookieTaskV2Error());
    if (auto checked = validateCookieImportV2Row(db, *job); !checked) return fail(checked.error());
    // A second call is harmless, so recovery may hand in rows whose commit was recorded before a
    // restart.
    if (job->stage == "commit_cleanup") return tx->commit();
    // The cancelling stage is accepted as well: once the disk shows a commit, a cancel that came
    // too late no longer decides the outcome.
    if (job->stage != "commit_exchanging" && job->stage != "commit_cancelling") return fail(cookieTaskV2Error());
    const std::string at = now();
    const SqlValue args[] = {at, at, id};
    // The payload is erased in the same update that reports success. cleanup_pending stays set
    // until finishCookieImportCommitV2 closes the row.
    auto changed = db.execute(
        "UPDATE cookie_import_jobs SET state='succeeded',stage='commit_cleanup',committed=1,cleanup_pending=1,"
        "updated_at=?,finished_at=?,payload=NULL WHERE id=? AND input_version=2",
        args);
    if (!changed) return fail(changed.error());
    if (auto a = auditTx(db, "cookies_import_v2_committed", "profile", job->profileId,
                         "Cookie v2 认证磁盘提交已记录；来源已清除，旧目录待清理");
        !a)
      return fail(a.error());
    return tx->commit();
  });
}

// Closes a row once the disk is settled, and the row's stage picks the ending. commit_cleanup
// becomes commit_succeeded and ignores restored; the two exchange stages end as not committed. A
// row that is already closed is in none of these stages and is refused.
Result<void> finishCookieImportCommitV2(Store& store, const std::string& id, bool restored) {
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto job = readRow(db, id);
    if (!job) return fail(cookieTaskV2Error());
    if (auto checked = validateCookieImportV2Row(db, *job); !checked) return fail(checked.error());
    if (job->stage == "commit_cleanup") {
      const SqlValue args[] = {now(), id};
      auto changed =
          db.execute("UPDATE cookie_import_jobs SET stage='commit_succeeded',cleanup_pending=0,updated_at=? WHERE id=?",
                     args);
      if (!changed) return fail(changed.error());
      return tx->commit();
    }
    if (job->stage != "commit_exchanging" && job->stage != "commit_cancelling") return fail(cookieTaskV2Error());
    // The ending follows the state and not the stage: cancelling gives "cancelled" and
    // "commit_cancelled", while running gives "interrupted" and "commit_interrupted".
    const std::string end = job->state == "cancelling" ? "cancelled" : "interrupted";
    const std::string at = now();
    // restored only sets the rolled_back column; the state, the stage and the message are the same
    // either way.
    const SqlValue args[] = {end, "commit_" + end, int64_t{restored ? 1 : 0}, at, at, id};
    auto changed = db.execute(
        "UPDATE cookie_import_jobs SET state=?,stage=?,rolled_back=?,updated_at=?,finished_at=?,payload=NULL,"
        "error_code='cookie_v2_not_committed',error_message='Cookie v2 未提交；原环境已恢复，不会自动重放' WHERE id=?",
        args);
    if (!changed) return fail(changed.error());
    if (auto a = auditTx(db, "cookies_import_v2_not_committed", "profile", job->profileId,
                         "Cookie v2 原环境已恢复；未提交且不会重放");
        !a)
      return fail(a.error());
    return tx->commit();
  });
}

}  // namespace halvestra
