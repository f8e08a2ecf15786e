// The metadata rule and the row check of version 2 import rows, with the readers of the
// decision and commit columns that the check runs.
#include <algorithm>
#include <array>

#include "cookies/documents/cookie_task_v2_codec.h"
#include "cookies/documents/cookie_task_v2_labels.h"
#include "cookies/import/cookie_import_store.h"
#include "cookies/import/cookie_import_v2_store.h"
#include "core/audit.h"
#include "core/ids.h"
#include "internal/base/codec.h"
#include "internal/base/digest.h"

namespace halvestra {

using namespace cookietaskv2;

namespace {

// Judges whether a stored version 2 import row agrees with itself, so that the store steps can
// refuse a row before acting on it. validateCookieImportV2Row starts with the plain columns
// through cookieImportV2MetadataValid, then opens the sealed credential, plan and payload and
// compares them with those columns. On request it goes on to the recorded decision and passes that
// to the commit receipt check. This list of stages is shared by those steps: it picks the metadata
// rule and tells whether a commit receipt must exist. The checks write nothing to the database.
constexpr std::array<std::string_view, 6> commitStages = {"commit_exchanging", "commit_cancelling", "commit_succeeded",
                                                          "commit_cleanup",    "commit_cancelled",  "commit_interrupted"};

// A new commit stage has to join the list as well as get a branch in
// cookieImportV2CommitMetadataValid; left out of the list, its rows fall to the general rule,
// which refuses stages it does not name.
bool inCommitStage(const cookieImportJob& j) {
  return std::find(commitStages.begin(), commitStages.end(), j.stage) != commitStages.end();
}

bool noError(const cookieImportJob& j) { return j.errorCode.empty() && j.errorMessage.empty(); }

bool isError(const cookieImportJob& j, std::string_view code, std::string_view message) {
  return j.errorCode == code && j.errorMessage == message;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Gives null for SQL NULL and for a value of another type, so callers test the pointer first. It
// points into the row and must not outlive it.
const Blob* blobOf(const SqlValue& v) { return std::get_if<Blob>(&v); }

}  // namespace

bool cookieImportV2TimestampValid(std::string_view text) { return cookieTaskV2BackupTimestampValid(text); }

bool cookieImportV2BackupStateValid(const cookieImportJob& j) {
  if (j.backupSnapshotId.empty() && j.backupDigest.empty()) return true;
  // Reached when at least one of the two fields is filled, so an id without a digest is judged as
  // a full pair. A backup also needs a plan with at least one candidate.
  return j.planReady && j.candidateCount > 0 && taskId(j.backupSnapshotId) && lowerHex64(j.backupDigest);
}

cookieTaskV2Identity cookieImportV2Identity(const cookieImportJob& j) {
  // Internal jobs carry an empty scope in their identity, not the stored scope word.
  // identityScopeOf in the store makes the same mapping; if the two drifted apart,
  // recordCookieImportPlanV2Context would refuse internal jobs when it compares identities.
  return {j.id, j.profileId, j.requestKey, j.conflictPolicy, j.cookieCount,
          j.publicScope == cookieTaskV2InternalScope ? std::string() : j.publicScope};
}

bool cookieImportV2CommitMetadataValid(const cookieImportJob& j) {
  if (!j.planReady || j.candidateCount <= 0 || j.backupSnapshotId.empty() || j.auditPending || j.noOp ||
      !j.beforeSnapshotId.empty())
    return false;
  const bool finished = j.finishedAt && cookieImportV2TimestampValid(*j.finishedAt);
  if (j.stage == "commit_exchanging" || j.stage == "commit_cancelling") {
    // State follows stage: commit_exchanging goes with running, commit_cancelling with cancelling.
    // Nothing counts as imported yet and no end time may be set.
    return j.state == (j.stage == "commit_exchanging" ? "running" : "cancelling") && !j.committed && !j.rolledBack &&
           !j.cleanupPending && j.importedCount == 0 && !j.finishedAt && noError(j);
  }
  if (j.stage == "commit_cleanup" || j.stage == "commit_succeeded") {
    // With 7 candidates importedCount must be 7; a partial import is no success. cleanupPending
    // separates the two stages: true for commit_cleanup, false for commit_succeeded.
    return j.state == "succeeded" && j.committed && !j.rolledBack && j.importedCount == j.candidateCount &&
           j.cleanupPending == (j.stage == "commit_cleanup") && finished && noError(j);
  }
  if (j.stage == "commit_interrupted" || j.stage == "commit_cancelled") {
    // Dropping 7 characters, the length of "commit_", leaves the expected state:
    // commit_interrupted needs interrupted. rolledBack is not tested in this branch, so either
    // value passes.
    return j.state == j.stage.substr(7) && !j.committed && !j.cleanupPending && j.importedCount == 0 && finished &&
           isError(j, "cookie_v2_not_committed", "Cookie v2 未提交；原环境已恢复，不会自动重放");
  }
  return false;
}

bool cookieImportV2MetadataValid(const cookieImportJob& j) {
  if (j.inputVersion != 2 || (j.publicScope != cookieTaskV2InternalScope && j.publicScope != cookieTaskV2LocalScope) ||
      !cookieTaskV2IdentityValid(cookieImportV2Identity(j)))
    return false;
  if (!cookieImportV2BackupStateValid(j)) return false;
  if (!cookieImportV2TimestampValid(j.createdAt) || !cookieImportV2TimestampValid(j.updatedAt)) return false;
  // Commit stages leave here because the next test refuses committed and cleanupPending, which a
  // successful commit sets.
  if (inCommitStage(j)) return cookieImportV2CommitMetadataValid(j);
  if (j.committed || j.rolledBack || j.cleanupPending || j.auditPending || !j.beforeSnapshotId.empty()) return false;
  const bool active = oneOf(j.state, {"queued", "running", "cancelling"});
  // An active job has no end time at all, not even a valid one; a finished job needs one that
  // passes the timestamp check.
  if (active ? j.finishedAt.has_value() : !(j.finishedAt && cookieImportV2TimestampValid(*j.finishedAt))) return false;
  const std::string& st = j.state;
  const std::string& sg = j.stage;
  const bool planned = j.planReady;
  if (st == "queued") return sg == "queued" && !planned && noError(j);
  if (st == "running") {
    if (sg == "validating") return !planned && noError(j);
    return oneOf(sg, {"planned", "worker_cleanup", "publication_intent", "publication_exchanging"}) && planned &&
           noError(j);
  }
  if (st == "cancelling") {
    // This stage takes a job with or without a plan, since a job at validating has none yet. The
    // stages on the next line need one.
    if (sg == "cancelling") return noError(j);
    return oneOf(sg, {"worker_cleanup", "publication_cancelling", "exchange_cancelling"}) && planned && noError(j);
  }
  if (st == "no_op") {
    // Example: 5 cookies with none left to write need candidateCount 0 and skippedCount 5. Only
    // skip_existing can end this way, as reject demands a plan that selects each cookie.
    return sg == "no_op" && j.conflictPolicy == "skip_existing" && planned && j.candidateCount == 0 &&
           j.skippedCount == j.cookieCount && j.backupSnapshotId.empty() && j.backupDigest.empty() && noError(j);
  }
  if (st == "failed") {
    if (sg == "worker_failed") return isError(j, cookieImportV2FailedCode, cookieImportV2FailedMessage);
    if (sg == "failed") return isError(j, "cookie_task_v2_invalid", "Cookie v2 私有任务输入或凭据无效，请保留原数据");
    return false;
  }
  if (st == "cancelled") {
    if (sg == "worker_cancelled") return isError(j, "request_cancelled", cookieImportV2CancelledMessage);
    if (sg == "exchange_cancelled") {
      return planned && j.candidateCount > 0 && !j.backupSnapshotId.empty() &&
             isError(j, "request_cancelled", "Cookie v2 目录交换在提交前取消；已恢复原环境且不会重放");
    }
    if (sg == "cancelled") return isError(j, "request_cancelled", "Cookie 导入在执行前取消");
    return false;
  }
  if (st == "interrupted") {
    if (sg == "publication_compensated") {
      return planned &&
             isError(j, "cookie_exchange_trial_complete", "Cookie v2 目录交换试验已补偿；未提交导入且不会重放");
    }
    if (sg == "interrupted") return isError(j, "agent_restarted", cookieImportV2RestartedMessage);
    if (oneOf(sg, {"publication_interrupted", "exchange_interrupted"})) {
      // These two stages need a plan, while the plain interrupted stage above accepts a job that
      // never got one.
      return planned && isError(j, "agent_restarted", cookieImportV2RestartedMessage);
    }
    return false;
  }
  // A state without a branch above is refused, and so is succeeded outside the commit stages.
  return false;
}

std::string cookieImportV2CommitAuthority(std::string_view jobId, std::span<const uint8_t> decisionReceipt,
                                          const cookieTaskV2PublicationBinding& publication, std::string_view digest) {
  // The receipt is hashed as it stands in the column, still sealed, so a change to the stored
  // bytes changes the authority text.
  auto receiptDigest = sha256(std::string_view(reinterpret_cast<const char*>(decisionReceipt.data()), decisionReceipt.size()));
  std::string out(cookieImportV2AuthorityLabel);
  // The order and the colons are part of what is stored: the commit check compares the whole text,
  // so changing them here would make existing commit receipts fail.
  out.append(jobId).append(":").append(publication.publicationId).append(":").append(digest).append(":");
  out.append(hexEncode(std::span<const uint8_t>(receiptDigest)));
  return out;
}

Result<cookieImportDecisionV2> cookieImportDecisionV2Row(Database& reader, std::span<const uint8_t> storedCredential,
                                                         const cookieImportJob& job) {
  const SqlValue args[] = {job.id};
  // The IS NULL column is needed because blobOf also gives null for a value that is not a blob,
  // and only a real NULL may count as no decision.
  auto row = reader.queryRow(
      "SELECT decision_publication_id,decision_digest,decision_receipt,decision_receipt IS NULL FROM "
      "cookie_import_jobs WHERE id=? AND input_version=2",
      args);
  if (!row || !*row) return fail(cookieTaskV2Error());
  const Row& r = **row;
  const std::string publicationId = textOf(r[0]);
  const std::string digest = textOf(r[1]);
  const Blob* receipt = blobOf(r[2]);
  const bool receiptNull = intOf(r[3]) != 0;
  // No recorded decision is a success with an empty digest, and callers test that digest. A partly
  // filled set of columns falls through to the refusals below.
  if (publicationId.empty() && digest.empty() && receiptNull) return cookieImportDecisionV2{};
  if (receiptNull || !receipt || !job.planReady || job.candidateCount <= 0 || job.backupSnapshotId.empty() ||
      !taskId(publicationId) || !lowerHex64(digest))
    return fail(cookieTaskV2Error());
  const cookieTaskV2Identity identity = cookieImportV2Identity(job);
  auto opened = unprotectCookieTaskV2CommitReceipt(*receipt, storedCredential, identity);
  if (!opened || opened->publication.publicationId != publicationId ||
      opened->publication.backupDigest != job.backupDigest || opened->backup.binding.snapshotId != job.backupSnapshotId)
    return fail(cookieTaskV2Error());
  // The digest is worked out again from the opened receipt and the job's identity, so the plain
  // column is accepted only if it matches the sealed content.
  auto recomputed = cookieTaskV2CommitDigest(*opened, identity);
  if (!recomputed || *recomputed != digest) return fail(cookieTaskV2Error());
  return cookieImportDecisionV2{opened->publication, digest};
}

Result<void> validateCookieImportV2CommitAuthority(Database& reader, const cookieImportJob& job,
                                                   const cookieImportDecisionV2& decision) {
  const SqlValue args[] = {job.id};
  auto row = reader.queryRow("SELECT commit_receipt,decision_receipt FROM cookie_import_jobs WHERE id=? AND input_version=2",
                             args);
  if (!row || !*row) return fail(cookieTaskV2Error());
  const Blob* commit = blobOf((**row)[0]);
  const bool commitNull = std::holds_alternative<std::monostate>((**row)[0]);
  // Outside the commit stages the receipt must be SQL NULL, and the decision passed in is not
  // looked at.
  if (!inCommitStage(job)) {
    if (!commitNull) return fail(cookieTaskV2Error());
    return {};
  }
  const Blob* decisionReceipt = blobOf((**row)[1]);
  if (!commit || !decisionReceipt || decision.digest.empty()) return fail(cookieTaskV2Error());
  auto opened = openCookieTaskV2Secret(*commit, 1024);
  if (!opened) return fail(cookieTaskV2Error());
  std::string expected = cookieImportV2CommitAuthority(job.id, *decisionReceipt, decision.publication, decision.digest);
  // The result is kept first so that expected can be wiped before either return.
  const bool same = opened->view() == expected;
  wipeText(expected);
  if (!same) return fail(cookieTaskV2Error());
  return {};
}

Result<cookieTaskV2Credential> validateCookieImportV2Row(Database& reader, const cookieImportJob& job,
                                                         bool withDecision) {
  if (!cookieImportV2MetadataValid(job)) return fail(cookieTaskV2Error());
  const SqlValue args[] = {job.id};
  auto row = reader.queryRow(
      "SELECT payload,request_fingerprint,plan_receipt,publication_id,payload IS NULL,plan_receipt IS NULL FROM "
      "cookie_import_jobs WHERE id=? AND input_version=2",
      args);
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(notFound());
  const Row& r = **row;
  if (!textOf(r[3]).empty()) return fail(cookieTaskV2Error());
  const Blob* payload = blobOf(r[0]);
  const bool payloadNull = intOf(r[4]) != 0;
  const bool active = oneOf(job.state, {"queued", "running", "cancelling"});
  // The sealed input exists exactly as long as the job is active: a finished row that still holds
  // a payload is refused, as is an active one without it.
  if (active ? (payloadNull || !payload || payload->empty()) : !payloadNull) return fail(cookieTaskV2Error());
  const Blob* fingerprint = blobOf(r[1]);
  if (!fingerprint) return fail(cookieTaskV2Error());
  const cookieTaskV2Identity identity = cookieImportV2Identity(job);
  auto slot = openCookieTaskV2Secret(*fingerprint, cookieTaskV2CredentialLimit);
  if (!slot) return fail(cookieTaskV2Error());
  auto stored = decodeCookieTaskV2StoredCredential(slot->view(), identity);
  // The binding sealed in the credential and the snapshot id column must be both present or both
  // absent.
  if (!stored || stored->binding.has_value() != !job.backupSnapshotId.empty()) return fail(cookieTaskV2Error());
  const cookieTaskV2Credential& credential = stored->credential;
  if (stored->binding) {
    auto digest = cookieTaskV2BackupDigest(credential, *stored->binding, identity);
    if (!digest || *digest != job.backupDigest || stored->binding->snapshotId != job.backupSnapshotId)
      return fail(cookieTaskV2Error());
  }
  const Blob* receipt = blobOf(r[2]);
  const bool receiptNull = intOf(r[5]) != 0;
  if (job.planReady) {
    if (credential.planDigest.empty() || receiptNull || !receipt || receipt->empty()) return fail(cookieTaskV2Error());
    auto planText = openCookieTaskV2Secret(*receipt, cookieTaskV2PlanLimit);
    if (!planText || cookieTaskV2Digest(cookieTaskV2PlanLabel, planText->view()) != credential.planDigest)
      return fail(cookieTaskV2Error());
    auto plan = decodeCookieTaskV2Plan(planText->view(), identity);
    if (!plan) return fail(cookieTaskV2Error());
    // The plan carries the credential as it was before its own digest was added, so the digest is
    // cleared in a copy before the two are compared.
    cookieTaskV2Credential unplanned = credential;
    unplanned.planDigest.clear();
    if (plan->credential != unplanned || plan->candidateCount != job.candidateCount ||
        plan->skippedCount != job.skippedCount || static_cast<int64_t>(plan->indices.size()) > job.cookieCount)
      return fail(cookieTaskV2Error());
    const bool reject = job.conflictPolicy == "reject";
    if (!knownPolicy(job.conflictPolicy) || (reject && static_cast<int64_t>(plan->indices.size()) != job.cookieCount))
      return fail(cookieTaskV2Error());
    // Indices must rise strictly and stay below cookieCount. With 4 cookies, {0,2,3} passes under
    // skip_existing and {0,2,2} fails at i = 2; under reject only {0,1,2,3} passes.
    for (size_t i = 0; i < plan->indices.size(); ++i) {
      const int64_t x = plan->indices[i];
      if (x < 0 || x >= job.cookieCount || (i > 0 && x <= plan->indices[i - 1]) ||
          (reject && x != static_cast<int64_t>(i)))
        return fail(cookieTaskV2Error());
    }
    if (stored->binding && (stored->binding->selectionDigest != plan->selectionDigest ||
                            stored->binding->candidateCount != job.candidateCount ||
                            stored->binding->skippedCount != job.skippedCount))
      return fail(cookieTaskV2Error());
  } else if (stored->binding || !credential.planDigest.empty() || job.candidateCount != 0 || job.skippedCount != 0 ||
             !receiptNull) {
    // A row without a plan may hold no trace of one: no backup binding, no plan digest, zero
    // counts and a NULL receipt.
    return fail(cookieTaskV2Error());
  }
  // Only active rows get here, since finished ones have no payload left. Their input must open,
  // and the plan and the backup binding must agree with it.
  if (!payloadNull) {
    auto input = unprotectCookieTaskV2Input(*payload, *fingerprint, 0, identity);
    if (!input) return fail(cookieTaskV2Error());
    if (job.planReady && !unprotectCookieTaskV2Plan(*fingerprint, *receipt, 0, *input, identity))
      return fail(cookieTaskV2Error());
    if (stored->binding && (stored->binding->expectedUpdatedAt != input->expectedUpdatedAt ||
                            stored->binding->browserVersion != input->expectedBrowserVersion ||
                            stored->binding->targetCookieSHA256 != input->expectedCookieSHA256))
      return fail(cookieTaskV2Error());
  }
  if (withDecision) {
    auto decision = cookieImportDecisionV2Row(reader, *fingerprint, job);
    if (!decision) return fail(decision.error());
    // A recorded decision is verified at whatever stage it is found; these stages also refuse its
    // absence. In worker_cleanup a job may have one or not.
    const bool needsDecision =
        inCommitStage(job) || oneOf(job.stage, {"publication_intent", "publication_cancelling", "publication_interrupted",
                                                "publication_exchanging", "publication_compensated",
                                                "exchange_cancelling", "exchange_interrupted", "exchange_cancelled"});
    if (needsDecision && decision->digest.empty()) return fail(cookieTaskV2Error());
    // Runs for the other stages too, because there it proves that no commit receipt is present.
    if (auto authority = validateCookieImportV2CommitAuthority(reader, job, *decision); !authority)
      return fail(authority.error());
  }
  return credential;
}

}  // namespace halvestra
