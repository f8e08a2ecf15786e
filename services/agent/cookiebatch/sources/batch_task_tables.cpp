/*
 * Reads, checks and closes the sealed receipts of two task tables, one for backups and one for
 * candidates. The work sits in templates over the receipt type, and each table supplies its own
 * strings, its input check and a few extra rules. A row passes through the table's row object,
 * whose validator here checks identity, times, per-target facts and task state before it parses
 * the cookie container. At start-up the validation pass goes first and can record digests of the
 * finished rows it proved; the recovery pass then takes that record, skips those rows and closes
 * the ones still active. Two guards read just the active rows and refuse work on a profile that
 * such a row still holds.
 */
#include "cookiebatch/sources/batch_task_tables.h"

#include <algorithm>
#include <memory>
#include <set>

#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookies/currentrun/current_cookie_documents.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/export/cookie_export_task.h"
#include "core/migration_checks.h"
#include "core/row_checks.h"
#include "core/startup_events.h"
#include "internal/base/digest.h"
#include "internal/platform/data_tree.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"
#include "runtime/manager.h"

namespace halvestra {

// Initialised by position, so two strings swapped here still compile but change what is stored or
// reported. The format and scope strings are compared with those inside each receipt, so editing
// one makes rows already stored invalid.
const batchTaskTable batchBackupTable{"cookie_batch_backup_jobs",
                                      "halvestra.cookie-batch-backup-task",
                                      "internal_cookie_batch_backup_task",
                                      "cookie_batch_backup_task_invalid",
                                      "批量备份受保护事实无效；请保留原数据与备份",
                                      "批量备份受保护事实已记录；原环境未发布，不记录来源内容",
                                      "cookies_batch_backup_task_recovered",
                                      "batch_backup_interrupted",
                                      "cookie_batch_backup_cleanup_pending",
                                      "批量备份残留待实际清理，不能提前退休",
                                      "batch_cookie_backup_shutdown_pending",
                                      "批量备份待启动认证清理；不会重放来源"};
const batchTaskTable batchCandidateTable{"cookie_batch_candidate_jobs",
                                         "halvestra.cookie-batch-candidate-task",
                                         "internal_cookie_batch_candidate_task",
                                         "cookie_batch_candidate_task_invalid",
                                         "批量受管候选受保护事实无效；请保留原数据与备份",
                                         "批量受管候选受保护事实已记录；原环境未发布，不记录来源内容",
                                         "cookies_batch_candidate_task_recovered",
                                         "batch_candidate_interrupted",
                                         "cookie_batch_candidate_cleanup_pending",
                                         "批量受管候选残留待实际清理，不能提前退休",
                                         "batch_cookie_candidate_recovery_pending",
                                         "受管候选实际事实待恢复；原数据与备份保持"};

// The same four names are spelled out in the SQL filter of activeOnly. A state added here but not
// there would hold its targets at start-up yet be invisible to the guards.
bool batchTaskActive(std::string_view s) {
  return s == "queued" || s == "running" || s == "cancelling" || s == "cleanup_pending";
}
// Terminal states demand a finish time in taskValid. A state in neither this list nor the active
// one cannot get through, because no branch there accepts it.
bool batchTaskTerminal(std::string_view s) { return s == "succeeded" || s == "failed" || s == "cancelled"; }

// One error for whichever rule failed: the caller learns that the receipt is invalid, not which
// field was at fault.
Error batchTaskError(const batchTaskTable& t) {
  return Error::fromApi(apiError{422, std::string(t.code), std::string(t.message)});
}

// Falls back to the first stamp when either one cannot be parsed, and also on a tie. With 10:00:05
// and 10:00:03 the result is 10:00:05.
std::string laterStamp(const std::string& a, const std::string& b) {
  auto ta = stampTime(a), tb = stampTime(b);
  if (!ta || !tb) return a;
  return *tb > *ta ? b : a;
}

// A purely textual check that does not touch the disk. For "/a/b" the parts are "a" and "b";
// "/a//b" fails on an empty part, and "/a/../b" fails on the dots.
bool cleanAbsolutePath(std::string_view p) {
  if (!p.starts_with('/')) return false;
  if (p == "/") return true;
  if (p.ends_with('/')) return false;
  size_t from = 1;
  while (from <= p.size()) {
    size_t slash = p.find('/', from);
    // The last part has no slash after it, so the end of the string stands in; from then becomes
    // size + 1 and the loop ends.
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view part = p.substr(from, slash - from);
    if (part.empty() || part == "." || part == "..") return false;
    from = slash + 1;
  }
  return true;
}

// Upper-case digits are refused because digests are compared as plain strings elsewhere, so each
// digest may have one spelling only.
bool lowerHex(std::string_view s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void batchBackupTaskInputWire::clear() {
  // The wipe has to come before clear(), which sets the size to zero but leaves the bytes in the
  // buffer.
  secureWipe(Source.data(), Source.size());
  Source.clear();
  Targets.clear();
}
void batchCandidateTaskInputWire::clear() {
  secureWipe(Source.data(), Source.size());
  Source.clear();
  Targets.clear();
}

namespace {

template <class Input>
bool sourceAndTargetsValid(const Input& in) {
  // The tests go from cheap to costly: identifiers and sizes first, then the hash over the source,
  // then the full parse.
  if (!isID(in.OperationID) || !in.ConfirmBackup) return false;
  if (in.Source.empty() || in.Source.size() > batchCookieContainerLimit) return false;
  if (batchCookieSourceSHA(std::span<const uint8_t>(in.Source)) != in.SourceSHA256) return false;
  if (in.Targets.empty() || in.Targets.size() > batchCookieEntryLimit) return false;
  // Time 0: cookies that expired since the upload do not make a stored row invalid.
  auto files = parseBatchCookieContainer(Context::background(), in.ContainerFormat, in.SourceName, in.Source, 0);
  if (!files) return false;
  // The sizes are compared before the loop, since it indexes the parsed files by target position.
  // From here failures are kept in ok rather than returned, so that the parsed cookies are cleared
  // on either outcome.
  bool ok = files->size() == in.Targets.size();
  std::set<std::string> seen;
  for (size_t i = 0; ok && i < in.Targets.size(); ++i) {
    const batchCookieTarget& t = in.Targets[i];
    // Target i must carry the sequence of parsed file i, so order matters as well as content.
    // insert().second is false for a profile already seen, which refuses two targets on the same
    // profile.
    ok = t.sequence == (*files)[i].sequence && isID(t.profileId) && seen.insert(t.profileId).second &&
         lowerHex(t.cookieSHA256, 64) && currentCookiePublicVersionValid(t.updatedAt, t.browserVersion);
  }
  clearBatchCookieFiles(*files);
  return ok;
}

// States of a single target, not of the task. Two words, failed and cleanup_pending, occur in both
// vocabularies but are checked separately.
constexpr std::string_view factStates[] = {"not_attempted", "backing_up", "backed_up", "copy_created",
                                           "verified",      "failed",     "cleanup_pending"};

template <class Fact>
bool backupFactValid(const Fact& f, const batchCookieTarget& t, bool bound) {
  // Facts are matched to targets by position, and both the sequence and the profile must agree, so
  // a reordered list fails.
  if (f.Sequence != t.sequence || f.ProfileID != t.profileId) return false;
  // The planned ID is required even before anything is attempted. It lets verification and
  // recovery look for a snapshot that reached the disk before its ID was recorded.
  if (!isID(f.PlannedSnapshotID)) return false;
  if (!f.SnapshotID.empty() && f.SnapshotID != f.PlannedSnapshotID) return false;
  // From here each step needs the one before it: an archive digest or a copy needs a snapshot, and
  // Verified needs both the copy and the digest.
  if (!f.ArchiveSHA256.empty() && (!lowerHex(f.ArchiveSHA256, 64) || f.SnapshotID.empty())) return false;
  if (!f.CopyID.empty() && (!isID(f.CopyID) || f.SnapshotID.empty())) return false;
  if (f.CopyDiscarded && f.CopyID.empty()) return false;
  if (f.Verified && (f.CopyID.empty() || f.ArchiveSHA256.empty())) return false;
  // A copy already discarded cannot still owe a cleanup, so the two flags exclude each other.
  if (f.CleanupPending && f.CopyDiscarded) return false;
  if (std::find(std::begin(factStates), std::end(factStates), f.State) == std::end(factStates)) return false;
  if (f.State == "not_attempted" && (!f.SnapshotID.empty() || !f.CopyID.empty() || f.CleanupPending)) return false;
  // A recorded snapshot needs the bindings of the task, so an envelope without bindings may not
  // name one.
  if (!f.SnapshotID.empty() && !bound) return false;
  return true;
}

// The flags form a chain read backwards: RestartVerified needs ReplacementVerified, which needs
// ReplacementStarted, then ReplacementAttempted, Verified, the manifest digest and at last a
// snapshot. A fact with RestartVerified alone already fails at the third test.
bool candidateFactValid(const batchCandidateTaskFact& f) {
  if (f.ReplacementStarted && !f.ReplacementAttempted) return false;
  if (f.ReplacementVerified && !f.ReplacementStarted) return false;
  if (f.RestartVerified && !f.ReplacementVerified) return false;
  if (f.ReplacementAttempted && !f.Verified) return false;
  if (!f.ManifestSHA256.empty() && (!lowerHex(f.ManifestSHA256, 64) || f.SnapshotID.empty())) return false;
  if (f.Verified && f.ManifestSHA256.empty()) return false;
  return true;
}

bool bindingValid(const batchCookieBackupBinding& b, const batchCookieTarget& t) {
  // The runtime pointer is tested before it is dereferenced, so the order of these terms matters.
  // The target's browser version has to match in two places, the runtime and the browser entry.
  return lowerHex(b.profileSHA256, 64) && lowerHex(b.executableSHA256, 64) && lowerHex(b.treeSHA256, 64) &&
         b.runtime && b.runtime->browserVersion == t.browserVersion && b.runtime->dataFormatVersion == 1 &&
         !b.directory.empty() && b.browser.Version == t.browserVersion && b.browser.Available && !b.browser.Path.empty();
}

// The rules both tables share. done says when one target counts as finished, factExtra and
// bindingExtra add the table's own rules, and both callers pass inputOk as true because they run
// the costly input check afterwards.
template <class Envelope, class DoneFn, class FactExtra, class BindingExtra>
bool taskValid(const batchTaskTable& table, const Envelope& env, bool inputOk, DoneFn done, FactExtra factExtra,
               BindingExtra bindingExtra) {
  const auto& in = env.Input;
  const auto& m = env.Metadata;
  // The test for empty targets has to stay ahead of the identity test below, which reads the first
  // target.
  if (in.Targets.empty() || env.Format != table.format || env.Version != 1 || env.Scope != table.scope ||
      env.Root.empty() || !cleanAbsolutePath(env.Root))
    return false;
  if (m.ID != in.OperationID || !isID(m.ID) || !isID(m.RequestKey) || m.ProfileID != in.Targets[0].profileId ||
      m.WriteAuthority)
    return false;
  if (!inputOk) return false;
  // The expiry must be exactly 120 seconds after creation: created at 10:00:00 means 10:02:00, and
  // 10:01:59 or 10:02:01 is refused. An update may share the creation time but not precede it.
  auto created = stampTime(m.CreatedAt), updated = stampTime(m.UpdatedAt), expires = stampTime(m.ExpiresAt);
  if (!created || !updated || !expires || *updated < *created || *expires - *created != std::chrono::seconds(120))
    return false;
  if (m.Targets.size() != in.Targets.size()) return false;
  // Bindings are all or nothing: either there are none, or there is one for each target at the
  // same index.
  const bool bound = !env.Bindings.empty();
  if (bound && env.Bindings.size() != in.Targets.size()) return false;
  // Gathered over all targets for the state rules below. The three "all" flags start true and fall
  // at the first exception; anyCleanup starts false and rises at the first debt.
  bool anyCleanup = false, allDone = true, discardedCopies = true, allNotAttempted = true;
  for (size_t i = 0; i < m.Targets.size(); ++i) {
    const auto& f = m.Targets[i];
    if (!backupFactValid(f, in.Targets[i], bound) || !factExtra(f)) return false;
    anyCleanup = anyCleanup || f.CleanupPending;
    allDone = allDone && done(f);
    discardedCopies = discardedCopies && (f.CopyID.empty() || f.CopyDiscarded);
    allNotAttempted = allNotAttempted && f.State == "not_attempted";
  }
  // Runs after the size test above, so indexing the input targets by binding position stays in
  // range. With no bindings the loop does nothing.
  for (size_t i = 0; i < env.Bindings.size(); ++i) {
    if (!bindingValid(env.Bindings[i], in.Targets[i]) || !bindingExtra(env, env.Bindings[i], in.Targets[i])) return false;
  }
  // Each task state allows one combination of cancel flag, error code and target facts.
  const std::string& s = m.State;
  const bool cancel = env.CancelRequested;
  const bool noError = m.ErrorCode.empty();
  bool stateOk = false;
  // A queued task has touched nothing, hence no bindings and no attempted target. cleanup_pending
  // ignores the cancel flag, so it can follow a cancelled or an uncancelled task. failed and
  // cancelled need an error code, no cleanup owed and each recorded copy discarded; for example, a
  // failed task with one copy still undiscarded is refused.
  if (s == "queued") stateOk = !cancel && noError && !bound && allNotAttempted;
  else if (s == "running") stateOk = !cancel && noError;
  else if (s == "cancelling") stateOk = cancel && noError;
  else if (s == "cleanup_pending") stateOk = m.ErrorCode == table.cleanupCode && anyCleanup;
  else if (s == "succeeded") stateOk = !cancel && noError && allDone;
  else if (s == "failed") stateOk = !noError && !anyCleanup && discardedCopies;
  else if (s == "cancelled") stateOk = cancel && !noError && !anyCleanup && discardedCopies;
  if (!stateOk) return false;
  // An active row must not carry a finish time, while a terminal one needs a finish time between
  // creation and last update, both ends included.
  if (!batchTaskTerminal(s)) return m.FinishedAt.empty();
  auto finished = stampTime(m.FinishedAt);
  return finished && *finished >= *created && *finished <= *updated;
}

}  // namespace

Result<void> validateBatchBackupInput(const batchBackupTaskInputWire& in) {
  // The overwrite confirmation is a rule of backups alone; the backup confirmation is checked in
  // the shared part for both tables.
  if (!in.ConfirmOverwrite || !sourceAndTargetsValid(in)) return fail(batchTaskError(batchBackupTable));
  return {};
}

Result<void> validateBatchCandidateInput(const batchCandidateTaskInputWire& in) {
  // Strategy and MissingAttributes each accept a single value, so any other wording makes the
  // receipt invalid instead of falling back to a default.
  if (in.Strategy != "replace_all_supported_records" ||
      in.MissingAttributes != "preserve_matching_target_unrepresented_attributes" || !isID(in.OperationID) ||
      !lowerHex(in.SourceSHA256, 64) || !in.ConfirmCandidate || !sourceAndTargetsValid(in))
    return fail(batchTaskError(batchCandidateTable));
  return {};
}

bool batchBackupTaskValid(const batchBackupTaskEnvelope& env) {
  // The input rules parse the whole container, so they run once the cheap rules have passed.
  if (env.Input.Targets.empty()) return false;
  // A lambda only so that the return below reads in order: && stops at the first false, and the
  // container is not hashed or parsed for a receipt that already failed. A backup target counts as
  // done once it is verified and its copy is discarded.
  auto cheap = [&] {
    return taskValid(
        batchBackupTable, env, true, [](const batchBackupTaskFact& f) { return f.Verified && f.CopyDiscarded; },
        [](const batchBackupTaskFact&) { return true; }, [](const auto&, const auto&, const auto&) { return true; });
  };
  return cheap() && validateBatchBackupInput(env.Input).has_value();
}

bool batchCandidateTaskValid(const batchCandidateTaskEnvelope& env) {
  if (env.Input.Targets.empty()) return false;
  auto directoryOk = [](const batchCandidateTaskEnvelope& e, const batchCookieBackupBinding& b,
                        const batchCookieTarget& t) {
    // The directory must be the one derived from root and profile. With root "/data" and profile
    // "p1" that is "/data/profiles/p1/user-data", and any other spelling of the same place is
    // refused.
    return b.directory == e.Root + "/profiles/" + t.profileId + "/user-data" && cleanAbsolutePath(b.browser.Path);
  };
  // Success asks more here than for a backup: the restart must be verified too, which through
  // candidateFactValid implies the whole replacement chain.
  const bool cheap = taskValid(
      batchCandidateTable, env, true,
      [](const batchCandidateTaskFact& f) { return f.RestartVerified && f.Verified && f.CopyDiscarded; },
      candidateFactValid, directoryOk);
  return cheap && validateBatchCandidateInput(env.Input).has_value();
}

const batchTaskRows<batchBackupTaskEnvelope>& batchBackupRows() {
  // Built on first use and then shared. C++ makes this initialisation happen once even when
  // several threads arrive together.
  static const batchTaskRows<batchBackupTaskEnvelope> rows{batchBackupTable, batchBackupTaskValid};
  return rows;
}
const batchTaskRows<batchCandidateTaskEnvelope>& batchCandidateRows() {
  static const batchTaskRows<batchCandidateTaskEnvelope> rows{batchCandidateTable, batchCandidateTaskValid};
  return rows;
}

Result<Blob> sealBatchBackupTask(const batchBackupTaskEnvelope& env) { return batchBackupRows().seal(env); }
Result<Blob> sealBatchCandidateTask(const batchCandidateTaskEnvelope& env) { return batchCandidateRows().seal(env); }
namespace {

// Moves the opened receipt into the redacting task type, so no second copy of the source is made
// on the way.
template <class Task, class Envelope>
Result<Task> asTask(Result<Envelope> env) {
  if (!env) return fail(env.error());
  Task t;
  t.envelope = std::move(*env);
  return t;
}

}  // namespace

Result<batchBackupTask> scanBatchBackupTask(const Row& row) {
  return asTask<batchBackupTask>(batchBackupRows().open(row));
}
Result<batchCandidateTask> scanBatchCandidateTask(const Row& row) {
  return asTask<batchCandidateTask>(batchCandidateRows().open(row));
}

Result<batchBackupTask> getBatchBackupTask(Store& store, const std::string& id) {
  return asTask<batchBackupTask>(store.withConnection([&](Database& db) { return batchBackupRows().get(db, id); }));
}
Result<batchCandidateTask> getBatchCandidateTask(Store& store, const std::string& id) {
  return asTask<batchCandidateTask>(
      store.withConnection([&](Database& db) { return batchCandidateRows().get(db, id); }));
}

namespace {

// Appended directly to the select text, hence the leading space. The id breaks ties between rows
// created at the same time and keeps the order stable.
constexpr std::string_view historyOrder = " ORDER BY created_at,id";
constexpr std::string_view activeOnly =
    // The order terms are kept off the history index, so that the partial active index is read
    // and only the active rows are visited.
    " WHERE state IN ('queued','running','cancelling','cleanup_pending') ORDER BY +created_at,+id";

template <class Envelope>
Result<std::vector<decltype(Envelope::Metadata)>> listRows(Store& store, const batchTaskRows<Envelope>& rows) {
  // Only the metadata is kept, not the source or the bindings. If one row fails to open, the call
  // returns the error and drops what was gathered so far.
  std::vector<decltype(Envelope::Metadata)> out;
  auto r = store.withConnection([&](Database& db) {
    return rows.each(db, historyOrder, [&](Envelope& env) -> Result<void> {
      out.push_back(env.Metadata);
      return {};
    });
  });
  if (!r) return fail(r.error());
  return out;
}

// The archives a task's facts name: the recorded snapshot, or the planned one when it is on disk.
template <class Envelope>
Result<void> verifyArchives(const batchTaskTable& table, const std::string& root, const Envelope& env) {
  const Error refused = batchTaskError(table);
  for (size_t i = 0; i < env.Metadata.Targets.size(); ++i) {
    const auto& f = env.Metadata.Targets[i];
    std::string snapshotId = f.SnapshotID;
    // No snapshot recorded: the task may have stopped before making one, or after making it but
    // before noting it. The disk decides which.
    if (snapshotId.empty()) {
      auto dir = snapshotDirectory(root, f.ProfileID, f.PlannedSnapshotID);
      if (!dir) return fail(dir.error());
      // Only "not found" skips the target. Any other status error goes on to the manifest read, so
      // an unreadable directory is not taken for an absent one.
      if (auto st = platform::existingEntryStatus(*dir); !st && platform::isFileNotFound(st.error())) continue;
      snapshotId = f.PlannedSnapshotID;
    }
    auto read = readSnapshotManifest(root, f.ProfileID, snapshotId);
    if (!read) return fail(refused);
    const snapshotManifest& man = read->manifest;
    // The manifest must name this purpose as its source and match the browser version of the
    // target at the same index. The archive digest is compared only when the fact has one, as an
    // unrecorded snapshot has none yet.
    if (man.source != "before_cookie_batch_overwrite" ||
        (!f.ArchiveSHA256.empty() && man.archiveSha256 != f.ArchiveSHA256) ||
        man.browserVersion != env.Input.Targets[i].browserVersion)
      return fail(refused);
    // Compiled only for facts that have a manifest digest, which are the candidate ones. The hash
    // is taken over the manifest encoded again as compact JSON, so recovery must encode it the
    // same way when it fills the field.
    if constexpr (requires { f.ManifestSHA256; }) {
      if (!f.ManifestSHA256.empty()) {
        std::string canonical = manifestCompactJSON(man);
        const std::string digest = batchCookieSourceSHA(std::string_view(canonical));
        secureWipe(canonical.data(), canonical.size());
        if (digest != f.ManifestSHA256) return fail(refused);
      }
    }
    if (!verifySnapshotArchiveWithTree(Context::background(), read->archivePath, read->key.bytes(), nullptr, nullptr,
                                       man))
      return fail(refused);
  }
  return {};
}

// A digest for use within one running process: the length goes in with the machine's own byte
// order. Framing keeps the columns "ab","c" apart from "a","bc", since the lengths differ, and a
// null apart from an empty text, since the kinds differ.
std::array<uint8_t, 32> rowDigest(const Row& row) {
  Sha256 h;
  for (const SqlValue& v : row) {
    std::string_view bytes;
    char kind = 'n';
    if (const auto* text = std::get_if<std::string>(&v)) {
      kind = 't';
      bytes = *text;
    } else if (const auto* blob = std::get_if<Blob>(&v)) {
      kind = 'b';
      bytes = std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size());
    } else if (!std::holds_alternative<std::monostate>(v)) {
      kind = 'o';  // no column of these tables holds a number; such a row never opens
    }
    // Each column framed by its kind and length, so that no two rows share a byte stream.
    const uint64_t size = bytes.size();
    h.update(std::string_view(&kind, 1));
    h.update(std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
    h.update(bytes);
  }
  return h.final();
}

// The id is expected as text in the first column; the result is null for an empty row or another
// type.
const std::string* rowID(const Row& row) { return row.empty() ? nullptr : std::get_if<std::string>(&row[0]); }

// What the check of one row leaves for the pass to take in listing order.
struct checkedBatchRow {
  // Left at its defaults, this means the row was already proved and nothing remains to be done
  // with it.
  std::string id;
  bool active = false;
  std::optional<std::array<uint8_t, 32>> digest;
};

// One validation of every row in listing order: a terminal row the record holds with the same
// bytes is proved already; any other row is opened, and an active row's archives are verified.
// Only an active row's archives are verified, so one old snapshot lost after its task ended
// does not stop every later start.
template <class Envelope, class Visit>
Result<void> validateRows(Database& db, const std::string& root, const batchTaskRows<Envelope>& rows,
                          const batchProvenRows* known, batchProvenRows* proving, Visit&& visitActive) {
  // Read in order on the connection, a window at a time, so that a table of large receipts is
  // never held whole; the rows of a window are opened concurrently and taken in order, so the
  // first row that fails in listing order is the one reported.
  auto onWindow = [&](std::vector<Row>& window) -> Result<void> {
    // The lambda may run on several threads, so it only reads known and puts its findings into its
    // own result. proving and visitActive are touched in the loop further down, after the
    // concurrent part.
    auto checked = checkConcurrently<checkedBatchRow>(
        Context::background(), window.size(), [&](size_t i) -> Result<checkedBatchRow> {
          const Row& row = window[i];
          checkedBatchRow c;
          // An unchanged proven row is skipped before it is opened, which saves both the unsealing
          // and the container parse.
          if (known && known->holds(row)) return c;
          auto env = rows.open(row);
          if (!env) return fail(env.error());
          Result<void> done;
          if (batchTaskActive(env->Metadata.State)) {
            c.id = env->Metadata.ID;
            c.active = true;
            done = verifyArchives(rows.t, root, *env);
          } else if (proving) {
            // The digest is taken from the stored row, not from the opened receipt, because
            // holds() later compares stored rows.
            c.id = *rowID(row);
            c.digest = batchProvenRows::digestOf(row);
          }
          // The opened receipt holds the cookie source, so it is cleared before either return,
          // whether or not the archives passed.
          env->clear();
          if (!done) return fail(done.error());
          return c;
        });
    // Rows that passed are handed on before the failure is looked at. A pass that returns an error
    // may therefore already have called the visitor or filled part of the record.
    for (const checkedBatchRow& c : checked.passed) {
      if (c.active) {
        if (auto r = visitActive(c.id); !r) return r;
      } else if (c.digest) {
        proving->add(c.id, *c.digest);
      }
    }
    if (checked.failure) return fail(*checked.failure);
    return {};
  };
  return forEachRowWindow(db, rows.selectAll() + std::string(historyOrder), {}, onWindow);
}

template <class Envelope>
Result<void> validatePass(Store& store, const std::string& root, const batchTaskRows<Envelope>& rows,
                          batchProvenRows* proven) {
  // Emptied first, so that a digest from an earlier pass cannot vouch for a row this pass has not
  // opened. No known record is given below, hence each row is opened.
  if (proven) proven->clear();
  return store.withConnection([&](Database& db) {
    return validateRows(db, root, rows, nullptr, proven, [](const std::string&) -> Result<void> { return {}; });
  });
}

// Residue beside a target's data that only a person can clear.
Result<void> targetResidue(const batchTaskTable& table, const std::string& root, const std::string& profileId) {
  // Either check failing, for whatever reason, gives the same conflict with the table's message;
  // the underlying error is not passed on.
  if (!ensureNoCookieExportResidue(root, profileId) || !ensureNoPendingSnapshotBuild(root, profileId))
    return fail(conflict(std::string(table.residueMessage)));
  return {};
}

template <class Envelope>
Result<void> recoverPass(Store& store, const std::string& root, const batchTaskRows<Envelope>& rows,
                         const batchProvenRows* proven) {
  // The validation again, which also lists the active rows in listing order.
  std::vector<std::string> active;
  auto listed = store.withConnection([&](Database& db) {
    return validateRows(db, root, rows, proven, nullptr, [&](const std::string& id) -> Result<void> {
      active.push_back(id);
      return {};
    });
  });
  // One invalid row ends the pass here, before any row has been changed.
  if (!listed) return listed;
  bool held = false;
  for (const std::string& id : active) {
    // The callback can only return an error, so these flags carry out the reason: a row to be left
    // for later, or a real failure.
    bool residue = false, tooLarge = false;
    auto changed = rows.change(store, id, rows.t.recoveryAction, [&](Envelope& env) -> Result<void> {
      // All targets are checked for residue before the next loop edits the first fact.
      for (auto& f : env.Metadata.Targets) {
        if (!targetResidue(rows.t, root, f.ProfileID)) {
          residue = true;
          return fail(conflict(std::string(rows.t.residueMessage)));
        }
      }
      for (auto& f : env.Metadata.Targets) {
        // A snapshot may have been completed just before the process stopped. If the planned
        // directory exists, its ID and digests are taken into the fact, so the closed receipt
        // still names the backup.
        if (f.SnapshotID.empty()) {
          auto dir = snapshotDirectory(root, f.ProfileID, f.PlannedSnapshotID);
          if (!dir) return fail(dir.error());
          if (platform::existingEntryStatus(*dir)) {
            auto read = readSnapshotManifest(root, f.ProfileID, f.PlannedSnapshotID);
            if (!read) return fail(read.error());
            f.SnapshotID = f.PlannedSnapshotID;
            f.ArchiveSHA256 = read->manifest.archiveSha256;
            // Needed for a fact still marked not_attempted: the general rule below leaves that
            // state alone, and with a snapshot ID it would break backupFactValid.
            f.State = "failed";
            if constexpr (requires { f.ManifestSHA256; }) {
              std::string canonical = manifestCompactJSON(read->manifest);
              f.ManifestSHA256 = batchCookieSourceSHA(std::string_view(canonical));
              secureWipe(canonical.data(), canonical.size());
            }
          }
        }
        // A failed or cancelled receipt is valid only with no cleanup owed and each recorded copy
        // marked discarded; without these two lines the closed row would not pass taskValid.
        f.CleanupPending = false;
        f.CopyDiscarded = !f.CopyID.empty();
        // Even a verified target becomes failed, because its task did not finish. Targets never
        // begun keep not_attempted.
        if (f.State != "not_attempted") f.State = "failed";
      }
      auto& m = env.Metadata;
      // The cancel flag decides the final state, since a cancelled receipt needs it set. Both
      // branches replace the error code, including a cleanup code left from before.
      if (env.CancelRequested) {
        m.State = "cancelled";
        m.ErrorCode = "request_cancelled";
      } else {
        m.State = "failed";
        m.ErrorCode = std::string(rows.t.interruptionCode);
      }
      // If the clock went back, the last update is used instead: with an update at 10:00:05 and a
      // clock at 10:00:03 the task finishes at 10:00:05, so the finish does not precede creation.
      m.FinishedAt = laterStamp(now(), m.UpdatedAt);
      // Measured with the longest stamp the change can write: a closed receipt past the secret
      // store's bound is left unwritten, never half-written.
      const std::string kept = m.UpdatedAt;
      m.UpdatedAt = "2006-01-02T15:04:05.999999999Z";
      json::Value v = json::toValue(env);
      auto length = batchCanonicalLength(v);
      // The JSON tree repeats the source, so it is wiped as soon as its length is known and before
      // any return.
      wipeBatchJson(v);
      m.UpdatedAt = kept;
      // A length that cannot be computed is treated like one over the limit: the row stays as it
      // was.
      if (!length || *length > batchSealLimit) {
        tooLarge = true;
        return fail(batchTaskError(rows.t));
      }
      return {};
    });
    if (!changed) {
      // A row whose target still has residue, or whose closed receipt would not fit a seal,
      // stays as it was and holds its targets; the next start tries again.
      if (residue || tooLarge) {
        held = true;
        continue;
      }
      // Any other error ends the pass at once, and active rows later in the list are not tried in
      // this run.
      return changed;
    }
  }
  // Reported once, however many rows were held, and the pass still succeeds so that the start can
  // go on.
  if (held) reportStartup(rows.t.shutdownStage, rows.t.shutdownMessage);
  return {};
}

template <class Envelope>
Result<void> authenticateRows(const Context& ctx, Database& conn, const batchTaskRows<Envelope>& rows) {
  // Cancellation is looked at once, before the query, and not between rows. The caller's own
  // connection is used, and archives are not checked here.
  if (auto err = ctx.err()) return fail(*err);
  auto all = conn.query(rows.selectAll());
  if (!all) return fail(all.error());
  for (const Row& row : *all) {
    auto env = rows.open(row);
    if (!env) return fail(env.error());
    env->clear();
  }
  return {};
}

}  // namespace

Result<std::vector<batchBackupTaskMetadata>> batchBackupTasks(Store& store) { return listRows(store, batchBackupRows()); }
Result<std::vector<batchCandidateTaskMetadata>> batchCandidateTasks(Store& store) {
  return listRows(store, batchCandidateRows());
}

Result<void> ensureNoPendingBatchCookieBackupRows(Store& store, const std::string& profileId) {
  // A refusal returned from the visitor becomes the result of the guard. A row that cannot be
  // opened also gives an error, so a damaged active row blocks the work rather than being passed
  // over.
  return store.withConnection([&](Database& db) {
    return batchBackupRows().each(db, activeOnly, [&](batchBackupTaskEnvelope& env) -> Result<void> {
      const auto& in = env.Input.Targets;
      for (const auto& f : env.Metadata.Targets) {
        if (f.ProfileID == profileId && f.CleanupPending) return fail(conflict("批量备份实际清理待恢复；请保留原目录"));
      }
      // An active row holds every input target until it is closed: its cleanup may be owed
      // even where the fact does not say so yet.
      for (const auto& t : in) {
        if (t.profileId == profileId) return fail(conflict("批量备份实际清理待恢复；请保留原目录"));
      }
      return {};
    });
  });
}

Result<void> ensureNoPendingCandidateRowsTx(Database& db, const std::string& profileId, const std::string& exceptTaskId) {
  // Works on the caller's connection, so the check can share a transaction with whatever the
  // caller does next.
  return batchCandidateRows().each(db, activeOnly, [&](batchCandidateTaskEnvelope& env) -> Result<void> {
    // Lets a task pass its own row. An empty id excepts nothing.
    if (!exceptTaskId.empty() && env.Metadata.ID == exceptTaskId) return {};
    for (const auto& t : env.Input.Targets) {
      if (t.profileId == profileId) return fail(conflict("批量受管候选任务或真实清理尚未退休"));
    }
    return {};
  });
}

Result<void> verifyBatchBackupTaskArchives(const std::string& root, const batchBackupTaskEnvelope& env) {
  return verifyArchives(batchBackupTable, root, env);
}
Result<void> verifyBatchCandidateTaskArchives(const std::string& root, const batchCandidateTaskEnvelope& env) {
  return verifyArchives(batchCandidateTable, root, env);
}
void batchProvenRows::add(const Row& row) {
  // A row without a text id is ignored, and a later entry for the same id replaces the earlier
  // one.
  if (const std::string* id = rowID(row)) digests_[*id] = rowDigest(row);
}
std::array<uint8_t, 32> batchProvenRows::digestOf(const Row& row) { return rowDigest(row); }
void batchProvenRows::add(const std::string& id, const std::array<uint8_t, 32>& digest) { digests_[id] = digest; }
// The id only finds the entry; the digest over all columns decides. After a change of one byte
// this is false, and the row is opened in full again.
bool batchProvenRows::holds(const Row& row) const {
  const std::string* id = rowID(row);
  if (!id) return false;
  auto it = digests_.find(*id);
  return it != digests_.end() && it->second == rowDigest(row);
}

Result<void> validateBatchCookieBackupArchives(Store& store, const std::string& root, batchProvenRows* proven) {
  return validatePass(store, root, batchBackupRows(), proven);
}
Result<void> validateBatchCookieCandidateArchives(Store& store, const std::string& root, batchProvenRows* proven) {
  return validatePass(store, root, batchCandidateRows(), proven);
}
Result<void> recoverBatchCookieBackupTasks(Store& store, const std::string& root, const batchProvenRows* proven) {
  // Without a record, each row is opened and validated again; the record saves work but does not
  // alter which rows are closed.
  return recoverPass(store, root, batchBackupRows(), proven);
}
Result<void> recoverBatchCookieCandidateTasks(Store& store, const std::string& root, const batchProvenRows* proven) {
  return recoverPass(store, root, batchCandidateRows(), proven);
}

Result<void> authenticateBatchBackupRows(const Context& ctx, Database& conn) {
  return authenticateRows(ctx, conn, batchBackupRows());
}
Result<void> authenticateBatchCandidateRows(const Context& ctx, Database& conn) {
  return authenticateRows(ctx, conn, batchCandidateRows());
}

void installBatchCookieTaskFamily() {
  // These keys repeat the names in batchBackupTable and batchCandidateTable, so renaming a table
  // means changing both places.
  migrationFamilies().tableAuthentications["cookie_batch_backup_jobs"] = authenticateBatchBackupRows;
  migrationFamilies().tableAuthentications["cookie_batch_candidate_jobs"] = authenticateBatchCandidateRows;
  installPendingWorkTest(PendingWork::targetBackup, ensureNoPendingBatchCookieBackupRows);
  installTargetTaskTest(TargetTaskLevel::stagedTrees, ensureNoPendingCandidateRowsTx);
}

}  // namespace halvestra
