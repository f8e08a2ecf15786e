/*
 * Opens the two parent rows a gate binds and returns each as the exact plaintext of its sealed
 * receipt. readBatchRecoveryGatePair tests both ids, then runs readParentRow for the publication
 * and for the recovery row; openParentRow unprotects the receipt, applies the strict and canonical
 * JSON checks and the record rules, and compares the row's columns with the record. The rule
 * functions read through gateJSON, whose shared flag must be tested after the reads it covers.
 * Plaintext is wiped on refusal, and a returned pair has to be cleared by its holder.
 */
#include "cookiebatch/gates/batch_gate_parents.h"

#include "cookiebatch/gates/batch_gate_binding.h"
#include "cookiebatch/publication/cookie_batch_publication_tasks.h"
#include "internal/base/codec.h"
#include "cookiebatch/gates/batch_gate_json.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookiebatch/sources/batch_task_rows.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/strict_json.h"
#include "internal/base/secure_buffer.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {

namespace {

constexpr std::string_view publicationMembers[] = {"Format", "Version",  "Scope",     "Root",           "Input",
                                                   "Metadata", "Bindings", "Resources", "CancelRequested"};
constexpr std::string_view recoveryMembers[] = {"Format",  "Version", "Scope",    "Root",           "Request",
                                                "PublicationRecord", "Current", "Metadata", "CancelRequested"};
// Bounds the sealed receipt in bytes before it is unprotected; the plaintext has a cap of its own.
constexpr size_t recoverySealedCap = 105709568;

bool publicationState(std::string_view s) {
  return s == "queued" || s == "running" || s == "cancelling" || s == "succeeded" || s == "failed" ||
         s == "cancelled" || s == "cleanup_pending";
}
bool recoveryState(std::string_view s) {
  return s == "queued" || s == "running" || s == "cancelling" || s == "cancelled" || s == "failed" ||
         s == "cleanup_pending" || s == "resolved";
}

// Opens one parent row: the receipt, the strict check, the canonical form, the rules and the
// columns against the record.
Result<std::vector<uint8_t>> openParentRow(const Row& row, std::span<const std::string_view> members, size_t plainCap,
                                           size_t sealedCap, bool recovery, const Error& refused) {
  // Columns are taken by position: 0 to 5 are id, request key, profile id, state, created and
  // updated, 6 is the receipt blob and 7 the scope. A NULL or a value of another type in one of
  // them refuses the row, so batchTaskColumns must keep this order.
  if (row.size() != 8) return fail(refused);
  const std::string* text[8] = {};
  for (int i = 0; i < 8; ++i) {
    if (i == 6) continue;
    text[i] = std::get_if<std::string>(&row[i]);
    if (!text[i]) return fail(refused);
  }
  const Blob* receipt = std::get_if<Blob>(&row[6]);
  if (!receipt || receipt->empty() || receipt->size() > sealedCap) return fail(refused);
  auto plain = secretstore::Unprotect(*receipt);
  if (!plain || !cookieTaskV2JSONValid(plain->view(), plainCap, members)) return fail(refused);
  // This copy outlives `plain`, so each refusal from here on wipes it.
  std::vector<uint8_t> bytes(plain->data(), plain->data() + plain->size());
  auto v = batchGateRecordJSON(bytes);
  if (!v) {
    secureWipe(bytes.data(), bytes.size());
    return fail(refused);
  }
  bool ok = true;
  gateJSON r(&*v, ok);
  const bool valid = recovery ? gateRecoveryRecordValid(*v) : gatePublicationRecordValid(*v);
  // `ok` stands last because && runs left to right: by then the reads before it have had their
  // chance to clear it. A missing ID, for instance, reads as an empty string and would equal an
  // empty column, but the cleared flag still refuses the row.
  const bool same = valid && batchGateCanonicalBytes(bytes, *v) && r["Scope"].s() == *text[7] &&
                    r["Metadata"]["ID"].s() == *text[0] && r["Metadata"]["RequestKey"].s() == *text[1] &&
                    r["Metadata"]["ProfileID"].s() == *text[2] && r["Metadata"]["State"].s() == *text[3] &&
                    r["Metadata"]["CreatedAt"].s() == *text[4] && r["Metadata"]["UpdatedAt"].s() == *text[5] && ok;
  // A version 1 recovery record is held to the narrower cap.
  const bool fits = !recovery || r["Version"].i() != 1 || bytes.size() <= batchGateRecoveryRecordCap;
  // Both verdicts are taken by now, because they read strings that live in this tree.
  wipeBatchJson(*v);
  if (!same || !fits) {
    secureWipe(bytes.data(), bytes.size());
    return fail(refused);
  }
  return bytes;
}

Result<std::vector<uint8_t>> readParentRow(Database& db, std::string_view table, const std::string& id,
                                           std::span<const std::string_view> members, size_t plainCap,
                                           size_t sealedCap, bool recovery, const Error& refused) {
  auto row = db.queryRow("SELECT " + std::string(batchTaskColumns) + " FROM " + std::string(table) + " WHERE id=?",
                         std::vector<SqlValue>{id});
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(dbErr(noRowError()));
  return openParentRow(**row, members, plainCap, sealedCap, recovery, refused);
}

}  // namespace

Error gatePublicationTaskError() {
  return Error::fromApi(apiError{422, "cookie_batch_publication_task_invalid",
                                 "批量原环境发布与逐目标补偿受保护事实无效；请保留原数据与备份"});
}
Error gateRecoveryTaskError() {
  return Error::fromApi(apiError{422, "cookie_batch_recovery_task_invalid",
                                 "独立原树恢复任务或完整身份认证失败；真实部分事实及全部目标门禁保持"});
}

bool gatePublicationRecordValid(const json::Value& publication) {
  bool ok = true;
  gateJSON p(&publication, ok);
  const auto& m = p["Metadata"];
  const bool tags = p["Format"].s() == "halvestra.cookie-batch-publication-task" && p["Version"].i() == 1 &&
                    p["Scope"].s() == "internal_cookie_batch_publication_task";
  // size() answers 0 for a value that is not an array, so a record without targets fails. The two
  // lists must also be equally long: 3 input targets with 2 target facts are refused.
  const bool shape = cleanAbsolutePath(p["Root"].s()) && isID(m["ID"].s()) && publicationState(m["State"].s()) &&
                     m["Targets"].size() > 0 && p["Input"]["Targets"].size() == m["Targets"].size();
  return tags && shape && ok;
}

bool gateRecoveryRecordValid(const json::Value& recovery) {
  bool ok = true;
  gateJSON r(&recovery, ok);
  const auto& m = r["Metadata"];
  if (r["Format"].s() != "halvestra.cookie-batch-original-recovery-task" ||
      r["Scope"].s() != "internal_cookie_batch_original_recovery_task" || !cleanAbsolutePath(r["Root"].s()) ||
      !isID(m["ID"].s()) || !recoveryState(m["State"].s()) || !ok)
    return false;
  const int64_t version = r["Version"].i();
  const bool resolved = m["State"].s() == "resolved";
  const bool fact = m["GateResolution"].present();
  // Version 2, the resolved state and a GateResolution member go together. Version 1, running and
  // no resolution passes; version 2 with running fails because true differs from false, and
  // version 1 with resolved fails the same way.
  if (!ok || (version != 1 && version != 2) || (version == 2) != resolved || fact != resolved) return false;
  if (!resolved) return true;
  // A missing ErrorCode also reads as empty, but that read clears `ok`, so the member has to be
  // there and hold an empty string.
  if (!m["PreflightRecorded"].b() || !m["Completed"].b() || m["FinishedAt"].s().empty() || !m["ErrorCode"].s().empty() ||
      !ok)
    return false;
  // The resolution continues the parent as the recovery task recorded it.
  auto bytes = base64Decode(r["PublicationRecord"].s());
  if (!ok || !bytes) return false;
  auto parent = batchGateRecordJSON(*bytes);
  // The embedded parent must parse and be canonical before the resolution rule runs against it; &&
  // leaves the rule unrun otherwise.
  bool valid = parent && batchGateCanonicalBytes(*bytes, *parent) && batchRecoveryGateResolutionValid(recovery, *parent);
  if (parent) wipeBatchJson(*parent);
  secureWipe(bytes->data(), bytes->size());
  return valid;
}

Result<void> gateVerifyPublicationArchives(const std::string& root, const json::Value& publication) {
  batchPublicationTaskEnvelope env;
  if (!json::decodeInto(publication, env)) {
    env.clear();
    return fail(gatePublicationTaskError());
  }
  auto verified = verifyBatchPublicationTaskArchives(root, env);
  env.clear();
  if (!verified) return fail(gatePublicationTaskError());
  return {};
}

// Emptying a vector does not erase its old bytes, so the wipe has to come before clear(), while
// the sizes still cover the plaintext.
void gateParentPair::clear() {
  secureWipe(publication.data(), publication.size());
  secureWipe(recovery.data(), recovery.size());
  publication.clear();
  recovery.clear();
}

Result<gateParentPair> readBatchRecoveryGatePair(Database& db, const std::string& publicationTaskId,
                                                 const std::string& recoveryTaskId) {
  if (!isID(publicationTaskId)) return fail(gatePublicationTaskError());
  if (!isID(recoveryTaskId)) return fail(gateRecoveryTaskError());
  gateParentPair pair;
  auto pub = readParentRow(db, "cookie_batch_publication_jobs", publicationTaskId, publicationMembers,
                           batchGatePublicationRecordCap, batchTaskSealedCap, false, gatePublicationTaskError());
  if (!pub) return fail(pub.error());
  pair.publication = std::move(*pub);
  // Read at the wide cap, since the version that decides on the narrower one is not known until
  // the record is open.
  auto rec = readParentRow(db, "cookie_batch_recovery_jobs", recoveryTaskId, recoveryMembers,
                           batchGateRecoveryRecordWideCap, recoverySealedCap, true, gateRecoveryTaskError());
  if (!rec) {
    pair.clear();
    return fail(rec.error());
  }
  pair.recovery = std::move(*rec);
  return pair;
}

}  // namespace halvestra
