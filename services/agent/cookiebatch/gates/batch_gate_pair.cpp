/*
 * Reads the publication and recovery task rows that a gate request names and turns each into the
 * canonical bytes of its record. readBatchRecoveryGatePair does this in one call on the
 * connection; readBatchRecoveryGatePairRows and openBatchRecoveryGatePair split it, so the rows
 * can be fetched first and opened without the database. Both routes end in the same row scanners
 * and canonicalBytes, and the plaintext they hand out is the caller's to wipe with
 * gateParentPair::clear.
 */
#include "cookiebatch/gates/batch_gate_pair.h"

#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookiebatch/sources/batch_task_rows.h"
#include "core/ids.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

namespace {

// Wipes the JSON tree and the text after copying, so the returned vector is the caller's to wipe.
// The envelope is left as it was, and callers clear it themselves.
template <class Envelope>
std::vector<uint8_t> canonicalBytes(const Envelope& env) {
  json::Value v = json::toValue(env);
  std::string text;
  json::writeTo(text, v);
  wipeBatchJson(v);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  secureWipe(text.data(), text.size());
  return bytes;
}

// Turns an absent row into an error, so a successful result holds a row and callers can
// dereference it twice. The table name goes into the SQL text and must be a fixed one; the id is
// bound as a parameter.
Result<std::optional<Row>> rowOf(Database& db, std::string_view table, const std::string& id) {
  auto row = db.queryRow("SELECT " + std::string(batchTaskColumns) + " FROM " + std::string(table) + " WHERE id=?",
                         std::vector<SqlValue>{id});
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(dbErr(noRowError()));
  return row;
}

}  // namespace

bool gatePublicationRecordValid(const json::Value& publication) {
  batchPublicationTaskEnvelope env;
  // A failed decode may have filled part of the envelope, so it is cleared on both outcomes; &&
  // keeps the rule from judging a record that did not decode.
  const bool valid = json::decodeInto(publication, env) && batchPublicationTaskValid(env);
  env.clear();
  return valid;
}

bool gateRecoveryRecordValid(const json::Value& recovery) {
  batchRecoveryTask task;
  const bool valid = json::decodeInto(recovery, task.envelope) && batchRecoveryTaskValid(task.envelope);
  task.clear();
  return valid;
}

Result<void> gateVerifyPublicationArchives(const std::string& root, const json::Value& publication) {
  batchPublicationTaskEnvelope env;
  if (!json::decodeInto(publication, env)) {
    env.clear();
    return fail(batchPublicationTaskError());
  }
  auto verified = verifyBatchPublicationTaskArchives(root, env);
  env.clear();
  if (!verified) return fail(batchPublicationTaskError());
  return {};
}

void gateParentPair::clear() {
  secureWipe(publication.data(), publication.size());
  secureWipe(recoveryRecord.data(), recoveryRecord.size());
  publication.clear();
  recoveryRecord.clear();
}

Result<gateParentPair> readBatchRecoveryGatePair(Database& db, const std::string& publicationTaskId,
                                                 const std::string& recoveryTaskId) {
  if (!isID(publicationTaskId)) return fail(batchPublicationTaskError());
  if (!isID(recoveryTaskId)) return fail(batchRecoveryTaskError());
  gateParentPair pair;
  {
    auto row = rowOf(db, batchPublicationTable.table, publicationTaskId);
    if (!row) return fail(row.error());
    auto task = scanBatchPublicationTask(**row);
    if (!task) return fail(task.error());
    pair.publication = canonicalBytes(task->envelope);
    task->clear();
  }
  auto row = rowOf(db, "cookie_batch_recovery_jobs", recoveryTaskId);
  if (!row) {
    // The publication plaintext is already in the pair and has to be wiped before leaving.
    pair.clear();
    return fail(row.error());
  }
  auto task = scanBatchRecoveryTask(**row);
  if (!task) {
    pair.clear();
    return fail(task.error());
  }
  pair.recoveryRecord = canonicalBytes(task->envelope);
  task->clear();
  return pair;
}

gateParentRows readBatchRecoveryGatePairRows(Database& db, const std::string& publicationTaskId,
                                             const std::string& recoveryTaskId) {
  gateParentRows rows;
  // Drops the reason for a failure, and an id that fails isID costs no query. One empty row does
  // not stop the other from being read; openBatchRecoveryGatePair later answers the empty one with
  // its family's task error.
  auto read = [&](std::string_view table, const std::string& id) -> std::optional<Row> {
    if (!isID(id)) return std::nullopt;
    auto row = rowOf(db, table, id);
    if (!row) return std::nullopt;
    return std::move(*row);
  };
  rows.publication = read(batchPublicationTable.table, publicationTaskId);
  rows.recoveryRow = read("cookie_batch_recovery_jobs", recoveryTaskId);
  return rows;
}

Result<gateParentPair> openBatchRecoveryGatePair(const gateParentRows& rows) {
  if (!rows.publication) return fail(batchPublicationTaskError());
  if (!rows.recoveryRow) return fail(batchRecoveryTaskError());
  gateParentPair pair;
  {
    auto task = scanBatchPublicationTask(*rows.publication);
    if (!task) return fail(task.error());
    pair.publication = canonicalBytes(task->envelope);
    task->clear();
  }
  auto task = scanBatchRecoveryTask(*rows.recoveryRow);
  if (!task) {
    pair.clear();
    return fail(task.error());
  }
  pair.recoveryRecord = canonicalBytes(task->envelope);
  task->clear();
  return pair;
}

}  // namespace halvestra
