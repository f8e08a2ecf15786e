/*
 * Stores batch cookie publication tasks as sealed rows and carries each from creation to a settled
 * state. A checked input becomes an envelope that is sealed and inserted together with its audit
 * entry. A later change reads the row, lets a callback edit the envelope, compares the result with
 * what was recorded, and updates the row if it has not moved in between. At start-up the rows are
 * validated first, and unfinished tasks are then settled from what the profile directories show,
 * without publishing again. Decoded envelopes hold the source bytes, so they are wiped once their
 * use ends.
 */
#include "cookiebatch/publication/batch_publication_tasks.h"

#include <limits>
#include <memory>
#include <set>

#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookies/currentrun/current_cookie_documents.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/export/cookie_export_task.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/store/cookie_database.h"
#include "core/data_root.h"
#include "core/migration_checks.h"
#include "core/profiles.h"
#include "core/row_checks.h"
#include "core/startup_events.h"
#include "internal/platform/data_tree.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"
#include "runtime/manager.h"

namespace halvestra {

// The initializers are positional, so swapping two strings still compiles but changes their
// meaning. The format and scope are written into new records and compared by cheapValid: changing
// either makes the rows already stored fail validation.
const batchTaskTable batchPublicationTable{"cookie_batch_publication_jobs",
                                           "halvestra.cookie-batch-publication-task",
                                           "internal_cookie_batch_publication_task",
                                           "cookie_batch_publication_task_invalid",
                                           "批量原环境发布与逐目标补偿受保护事实无效；请保留原数据与备份",
                                           "批量原环境发布与逐目标补偿受保护事实已记录；真实动作事实保持，不记录来源内容",
                                           "cookies_batch_publication_task_recovered",
                                           "batch_publication_interrupted",
                                           "cookie_batch_publication_cleanup_pending",
                                           "批量原环境发布与逐目标补偿任务或真实清理尚未退休",
                                           "batch_cookie_publication_recovery_pending",
                                           "实际发布事实待认证恢复；不会重放发布或补偿"};

// Many different rules answer with this one error, so the caller learns that a task was refused
// but not which rule refused it.
Error batchPublicationTaskError() { return batchTaskError(batchPublicationTable); }

// Emptying a container does not overwrite its bytes, so the source and the target strings are
// wiped before they are released. The remaining fields, such as SourceName and OperationID, keep
// their values.
void batchPublicationTaskInputWire::clear() {
  if (!Source.empty()) secureWipe(Source.data(), Source.size());
  Source.clear();
  for (batchCookieTarget& t : Targets) {
    for (std::string* s : {&t.profileId, &t.updatedAt, &t.browserVersion, &t.cookieSHA256}) wipeText(*s);
  }
  Targets.clear();
}

// Metadata loses its targets here while its id, state and stamps stay. Code that returns the
// metadata therefore has to copy it before the envelope is cleared.
void batchPublicationTaskEnvelope::clear() {
  Input.clear();
  Bindings.clear();
  for (batchPublicationTargetBinding& r : Resources) r.clear();
  Resources.clear();
  Metadata.Targets.clear();
}

// The input is left as it was, so a caller that is done with both has to clear both, as the
// worstCaseRecordFits hook does.
batchPublicationTaskInputWire batchPublicationInputWire(const batchPublicationTaskInput& in) {
  batchPublicationTaskInputWire w;
  w.Strategy = in.Strategy;
  w.MissingAttributes = in.MissingAttributes;
  w.OperationID = in.OperationID;
  w.ContainerFormat = in.ContainerFormat;
  w.SourceName = in.SourceName;
  w.SourceSHA256 = in.SourceSHA256;
  w.Source = in.Source;
  w.Targets = in.Targets;
  w.ConfirmPublication = in.ConfirmPublication;
  w.ConfirmBackup = in.ConfirmBackup;
  w.ConfirmCompensation = in.ConfirmCompensation;
  w.RecoveryModel = in.RecoveryModel;
  return w;
}

namespace {

// The id breaks ties between rows created at the same stamp, which keeps the listing order the
// same from one pass to the next.
constexpr std::string_view historyOrder = " ORDER BY created_at,id";
// cleanup_pending belongs here because such a task has not finished and still holds its targets.
// The unary plus keeps SQLite from using an index on created_at for the sort, which leaves the
// choice of index to the state filter.
constexpr std::string_view activeOnly =
    " WHERE state IN ('queued','running','cancelling','cleanup_pending') ORDER BY +created_at,+id";
// Marks the audit actions of this family. changeBatchPublicationTaskTx refuses an action with this
// prefix on a finished task, so a new action name decides by its spelling whether it may touch
// settled rows.
constexpr std::string_view publicationPrefix = "cookies_batch_publication_";
// Used for its length alone: with all nine fraction digits it takes 30 characters.
constexpr std::string_view longestStamp = "2006-01-02T15:04:05.999999999Z";

// factValid refuses a target whose State is not in this list. The longest entry also serves as the
// filler in batchPublicationWorstCaseLength, so a longer name added here has to be used there as
// well.
constexpr std::string_view factStates[] = {"not_attempted", "backing_up", "backed_up",      "copy_created",
                                           "verified",      "failed",     "cleanup_pending"};

// Input validation and the resources binding both take their request from here, so they judge the
// same fields. Format and Version are set by this code and not taken from the input.
batchPublicationRequestWire requestOf(const batchPublicationTaskInputWire& in) {
  batchPublicationRequestWire r;
  r.Format = std::string(batchPublicationRequestFormat);
  r.Version = 1;
  r.OperationID = in.OperationID;
  r.SourceSHA256 = in.SourceSHA256;
  r.Strategy = in.Strategy;
  r.MissingAttributes = in.MissingAttributes;
  r.RecoveryModel = in.RecoveryModel;
  r.ConfirmPublication = in.ConfirmPublication;
  r.ConfirmBackup = in.ConfirmBackup;
  r.ConfirmCompensation = in.ConfirmCompensation;
  return r;
}

// Rounds down to whole seconds. duration_cast cuts toward zero, so a time before the epoch with a
// fraction needs one more second taken off: -1.5 is cut to -1 and becomes -2, while 1.5 becomes 1.
// A stamp that does not parse gives 0; resourcesValid calls this after cheapValid has proved that
// the stamps parse.
int64_t unixOf(const std::string& stamp) {
  auto t = stampTime(stamp);
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() -
         (t->time_since_epoch() < std::chrono::seconds(0) &&
                  t->time_since_epoch() % std::chrono::seconds(1) != std::chrono::seconds(0)
              ? 1
              : 0);
}

// bindingValid compares a recorded directory with this text exactly, so a record whose root or
// layout differs from this form fails.
std::string userDataOf(std::string_view root, const std::string& profileId) {
  return std::string(root) + "/profiles/" + profileId + "/user-data";
}

// Each progress flag requires the step before it, so one late flag proves the whole chain.
// RestartVerified needs ReplacementVerified, then ReplacementStarted, ReplacementAttempted and
// Verified; Verified needs a copy id and both backup digests, these need SnapshotID, and
// SnapshotID needs bindings. Setting a flag without its predecessors makes the whole record
// invalid.
bool factValid(const batchPublicationTaskFact& f, const batchCookieTarget& t, bool bound, bool resourced) {
  if (f.ReplacementStarted && !f.ReplacementAttempted) return false;
  if (f.ReplacementVerified && !f.ReplacementStarted) return false;
  if (f.RestartVerified && !f.ReplacementVerified) return false;
  if (f.ReplacementAttempted && !f.Verified) return false;
  if (!f.ManifestSHA256.empty() && (!lowerHex(f.ManifestSHA256, 64) || f.SnapshotID.empty())) return false;
  if (f.Sequence != t.sequence || f.ProfileID != t.profileId) return false;
  // The planned id is required from the start, before a backup exists. Since SnapshotID may take
  // no other value, a backup finished just before a crash can still be found under an id the
  // record knows.
  if (!isID(f.PlannedSnapshotID)) return false;
  if (!f.SnapshotID.empty() && f.SnapshotID != f.PlannedSnapshotID) return false;
  if (!f.ArchiveSHA256.empty() && (!lowerHex(f.ArchiveSHA256, 64) || f.SnapshotID.empty())) return false;
  if (!f.CopyID.empty() && (!isID(f.CopyID) || f.SnapshotID.empty())) return false;
  if (f.CopyDiscarded && f.CopyID.empty()) return false;
  if (f.Verified && (f.CopyID.empty() || f.ArchiveSHA256.empty() || f.ManifestSHA256.empty())) return false;
  if (std::find(std::begin(factStates), std::end(factStates), f.State) == std::end(factStates)) return false;
  if (f.State == "not_attempted" && (!f.SnapshotID.empty() || !f.CopyID.empty())) return false;
  if (!f.SnapshotID.empty() && !bound) return false;
  // Publication and compensation.
  if (f.PublicationAttempted && (!resourced || !f.RestartVerified || !lowerHex(f.PublicationTreeSHA256, 64)))
    return false;
  if (f.PublicationCommitted && !f.PublicationAttempted) return false;
  if (f.CompensationAttempted && !f.PublicationAttempted) return false;
  // Compensation counts as verified only together with a preserved original; settleFromDisk relies
  // on this pair when it decides whether a target still needs cleanup.
  if (f.CompensationVerified && (!f.CompensationAttempted || !f.OriginalPreserved)) return false;
  // These digests may be empty because they are filled in at different steps, but a value that is
  // present has to be 64 lowercase hex digits.
  for (const std::string* d : {&f.PublicationTreeSHA256, &f.CurrentTreeSHA256, &f.CurrentCookieSHA256}) {
    if (!d->empty() && !lowerHex(*d, 64)) return false;
  }
  return true;
}

bool bindingValid(const batchPublicationTaskEnvelope& env, const batchCookieBackupBinding& b,
                  const batchCookieTarget& t) {
  // The browser version is stated by the target, the runtime and the browser, and all three have
  // to agree. The directory is derived again from the root and profile id, so the recorded path is
  // compared and not simply accepted.
  return lowerHex(b.profileSHA256, 64) && lowerHex(b.executableSHA256, 64) && lowerHex(b.treeSHA256, 64) &&
         b.runtime && b.runtime->browserVersion == t.browserVersion && b.runtime->dataFormatVersion == 1 &&
         b.directory == userDataOf(env.Root, t.profileId) && b.browser.Version == t.browserVersion &&
         b.browser.Available && cleanAbsolutePath(b.browser.Path);
}

// Call this only after cheapValid: it indexes the input targets by the number of metadata targets,
// and cheapValid has proved those counts equal. Each position must tell the same story in four
// lists: target, binding, resource and fact.
bool resourcesValid(const batchPublicationTaskEnvelope& env) {
  const auto& in = env.Input;
  const auto& m = env.Metadata;
  if (env.Resources.size() != m.Targets.size() || env.Bindings.size() != env.Resources.size()) return false;
  for (size_t k = 0; k < env.Resources.size(); ++k) {
    const auto& r = env.Resources[k];
    const auto& f = m.Targets[k];
    // Once resources exist, each target's backup has to be recorded already: the snapshot id, the
    // planned id and both digests must equal the resource's backup. Resources can therefore not be
    // stored ahead of the backup facts they depend on.
    if (!(r.Target == in.Targets[k]) || env.Bindings[k].treeSHA256 != r.Original.treeSHA256 ||
        f.SnapshotID != r.Backup.ID || f.PlannedSnapshotID != r.Backup.ID ||
        f.ManifestSHA256 != r.Backup.ManifestSHA256 || f.ArchiveSHA256 != r.Backup.ArchiveSHA256)
      return false;
  }
  // The binding parses the container, so it is formed once the cheap rules have passed.
  batchPublicationBindingWire b;
  b.Root = env.Root;
  b.Request = requestOf(in);
  b.ContainerFormat = in.ContainerFormat;
  b.SourceName = in.SourceName;
  b.Source = in.Source;
  b.Targets = env.Resources;
  b.Created = unixOf(m.CreatedAt);
  b.Expires = unixOf(m.ExpiresAt);
  // The record's creation second is passed both as the time of the check and inside the binding,
  // so this call does not take the current clock.
  const bool ok = batchPublicationBindingValid(Context::background(), b.Created, b);
  // The binding holds its own copy of the source, so it is cleared before either result is
  // returned.
  b.clear();
  return ok;
}

// The rules that read no container: everything but the input rule and the resources' binding.
bool cheapValid(const batchPublicationTaskEnvelope& env) {
  const auto& in = env.Input;
  const auto& m = env.Metadata;
  const auto& t = batchPublicationTable;
  // The empty test comes first because the next rule reads Targets[0].
  if (in.Targets.empty() || env.Format != t.format || env.Version != 1 || env.Scope != t.scope ||
      !cleanAbsolutePath(env.Root))
    return false;
  // The task id is the operation id of the input, and ProfileID names just the first target. Code
  // looking for all the profiles a task covers has to go through the input's targets.
  if (m.ID != in.OperationID || !isID(m.ID) || !isID(m.RequestKey) || m.ProfileID != in.Targets[0].profileId ||
      m.WriteAuthority)
    return false;
  // The window is exactly 120 seconds from creation, not from the last update.
  // queuedBatchPublicationTask adds batchWindowSeconds to get the same stamp, so the two values
  // have to agree or new records would fail here.
  auto created = stampTime(m.CreatedAt), updated = stampTime(m.UpdatedAt), expires = stampTime(m.ExpiresAt);
  if (!created || !updated || !expires || *updated < *created || *expires - *created != std::chrono::seconds(120))
    return false;
  if (m.Targets.size() != in.Targets.size()) return false;
  const bool bound = !env.Bindings.empty();
  const bool resourced = !env.Resources.empty();
  if (bound && env.Bindings.size() != in.Targets.size()) return false;
  // anyCleanup starts false and is raised by one target, while the other three start true and are
  // lowered by one target. The state rules below read these summaries instead of going over the
  // targets again.
  bool anyCleanup = false, allPublished = true, discardedCopies = true, allNotAttempted = true;
  for (size_t i = 0; i < m.Targets.size(); ++i) {
    const auto& f = m.Targets[i];
    if (!factValid(f, in.Targets[i], bound, resourced)) return false;
    anyCleanup = anyCleanup || f.CleanupPending;
    // Success asks more than a commit from each target: the working copy has to be gone and no
    // compensation may have been tried.
    allPublished = allPublished && f.RestartVerified && f.Verified && f.CopyDiscarded && f.PublicationCommitted &&
                   !f.CompensationAttempted && !f.CleanupPending;
    // A target that never had a copy passes. With a CopyID, the copy must be marked discarded
    // before the task may end as failed or cancelled.
    discardedCopies = discardedCopies && (f.CopyID.empty() || f.CopyDiscarded);
    allNotAttempted = allNotAttempted && f.State == "not_attempted";
  }
  // Bindings and input targets are matched by position; the equal counts were proved above, and
  // with no bindings the loop does nothing.
  for (size_t i = 0; i < env.Bindings.size(); ++i) {
    if (!bindingValid(env, env.Bindings[i], in.Targets[i])) return false;
  }
  // stateOk starts false, so an unknown state is refused. The cancel flag and the state have to
  // move together: a running task with the flag set is invalid and must be stored as cancelling.
  // cleanup_pending accepts the flag either way, since cleanup can follow both an interruption and
  // a cancel.
  const std::string& s = m.State;
  const bool cancel = env.CancelRequested;
  const bool noError = m.ErrorCode.empty();
  bool stateOk = false;
  if (s == "queued") stateOk = !cancel && noError && !bound && !resourced && allNotAttempted;
  else if (s == "running") stateOk = !cancel && noError;
  else if (s == "cancelling") stateOk = cancel && noError;
  else if (s == "succeeded") stateOk = !cancel && noError && allPublished;
  else if (s == "cleanup_pending") stateOk = m.ErrorCode == t.cleanupCode && anyCleanup;
  else if (s == "failed") stateOk = !noError && !anyCleanup && discardedCopies;
  else if (s == "cancelled") stateOk = cancel && !noError && !anyCleanup && discardedCopies;
  if (!stateOk) return false;
  // An unfinished task must not carry a finish stamp, which is why settleFromDisk clears
  // FinishedAt when it leaves cleanup pending.
  if (!batchTaskTerminal(s)) return m.FinishedAt.empty();
  auto finished = stampTime(m.FinishedAt);
  // The finish must lie between creation and the last update. A change that sets FinishedAt
  // therefore has to raise UpdatedAt at least as far.
  return finished && *finished >= *created && *finished <= *updated;
}

}  // namespace

// Checks an input on its own, with no database. The cheap tests run first, then the source is
// hashed against its stated digest, and last the container is parsed and paired with the targets.
// createBatchPublicationTaskAt passes the real time once before inserting; the other calls pass 0.
Result<void> validateBatchPublicationInput(int64_t referenceUnix, const batchPublicationTaskInputWire& in) {
  const Error refused = batchPublicationTaskError();
  if (!batchPublicationRequestValid(requestOf(in)) || !isID(in.OperationID) || !in.ConfirmPublication ||
      !in.ConfirmBackup || !in.ConfirmCompensation)
    return fail(refused);
  // The size limit is tested before the digest, so an oversized source is refused without being
  // hashed.
  if (in.Source.empty() || in.Source.size() > batchCookieContainerLimit ||
      batchCookieSourceSHA(std::span<const uint8_t>(in.Source)) != in.SourceSHA256)
    return fail(refused);
  if (in.Targets.empty() || in.Targets.size() > batchCookieEntryLimit) return fail(refused);
  auto files =
      parseBatchCookieContainer(Context::background(), in.ContainerFormat, in.SourceName, in.Source, referenceUnix);
  if (!files) return fail(refused);
  // Entries and targets are paired by position, so the counts must be equal and the targets must
  // follow the container's order; the right targets in another order are refused.
  bool ok = files->size() == in.Targets.size();
  std::set<std::string> seen;
  for (size_t i = 0; ok && i < in.Targets.size(); ++i) {
    const batchCookieTarget& t = in.Targets[i];
    // insert returns false in its second member for a repeated id, so naming one profile for two
    // entries refuses the whole input.
    ok = t.sequence == (*files)[i].sequence && isID(t.profileId) && seen.insert(t.profileId).second &&
         lowerHex(t.cookieSHA256, 64) && currentCookiePublicVersionValid(t.updatedAt, t.browserVersion);
  }
  // The parsed files are cleared before the result is looked at, so a refused input leaves no
  // decoded entries behind either.
  clearBatchCookieFiles(*files);
  if (!ok) return fail(refused);
  return {};
}

// The order matters: cheapValid proves the counts that the later checks use as index bounds, and
// it turns away malformed records before the container is parsed.
bool batchPublicationTaskValid(const batchPublicationTaskEnvelope& env) {
  if (!cheapValid(env)) return false;
  if (!validateBatchPublicationInput(0, env.Input)) return false;
  return env.Resources.empty() || resourcesValid(env);
}

// A finished task can still block its targets. If a failed task attempted publication on a target
// and CompensationVerified is false, that target may no longer hold its original data and the
// result is true. With compensation verified and no cleanup pending, it no longer blocks. A
// succeeded task is exempt because its publication is meant to stay.
bool batchPublicationTaskDataBlocked(const batchPublicationTaskEnvelope& env) {
  const auto& m = env.Metadata;
  bool blocked = batchTaskActive(m.State);
  for (const auto& t : m.Targets) {
    blocked = blocked || t.CleanupPending ||
              (t.PublicationAttempted && !t.CompensationVerified && m.State != "succeeded");
  }
  return blocked;
}

// Recorded steps may be added but not taken back, so a change cannot make a task forget a
// publication it attempted. CleanupPending and OriginalPreserved are left out of the list on
// purpose of their use: settleFromDisk sets both again from what it observes.
bool batchPublicationFactsMonotonic(const batchPublicationTaskFact& a, const batchPublicationTaskFact& b) {
  if (!a.SnapshotID.empty() && b.SnapshotID != a.SnapshotID) return false;
  const std::pair<bool, bool> flags[] = {
      {a.Verified, b.Verified},
      {a.ReplacementAttempted, b.ReplacementAttempted},
      {a.ReplacementStarted, b.ReplacementStarted},
      {a.ReplacementVerified, b.ReplacementVerified},
      {a.RestartVerified, b.RestartVerified},
      {a.CopyDiscarded, b.CopyDiscarded},
      {a.PublicationAttempted, b.PublicationAttempted},
      {a.PublicationCommitted, b.PublicationCommitted},
      {a.CompensationAttempted, b.CompensationAttempted},
      {a.CompensationVerified, b.CompensationVerified},
  };
  for (const auto& [before, after] : flags) {
    if (before && !after) return false;
  }
  return true;
}

// Returns the last path part without its .restore- prefix, so root/profiles/p/.restore-ab12 gives
// ab12. A last part without the prefix comes back unchanged, and a path ending in a slash gives an
// empty string. settleFromDisk builds the same directory name from the id.
std::string batchPublicationTaskCopyID(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view prefix = ".restore-";
  if (last.size() >= prefix.size() && last.starts_with(prefix)) last.remove_prefix(prefix.size());
  return std::string(last);
}

// Built on the first call and kept until the program ends, so the references other functions hold
// to it stay valid. C++ makes this first construction thread-safe. The validator given here is
// what ties the generic row helper to this family's rules.
const batchTaskRows<batchPublicationTaskEnvelope>& batchPublicationRows() {
  static const batchTaskRows<batchPublicationTaskEnvelope> rows{batchPublicationTable, batchPublicationTaskValid};
  return rows;
}

Result<Blob> sealBatchPublicationTask(const batchPublicationTaskEnvelope& env) {
  return batchPublicationRows().seal(env);
}

namespace {

// The envelope is moved into the task, so no second copy of the source is left to wipe.
Result<batchPublicationTask> asTask(Result<batchPublicationTaskEnvelope> env) {
  if (!env) return fail(env.error());
  batchPublicationTask t;
  t.envelope = std::move(*env);
  return t;
}

// Wipes the envelope on every way out of a scope, early returns included. It holds a reference, so
// it has to be declared after the envelope; destructors run in reverse order, and the envelope
// then still exists when it is cleared.
struct ClearTask {
  batchPublicationTaskEnvelope& e;
  ~ClearTask() { e.clear(); }
};

}  // namespace

Result<batchPublicationTask> scanBatchPublicationTask(const Row& row) {
  return asTask(batchPublicationRows().open(row));
}

// The returned task carries the decoded source bytes, and clearing it is up to the caller.
Result<batchPublicationTask> getBatchPublicationTask(Store& store, std::string_view id) {
  return asTask(store.withConnection([&](Database& db) { return batchPublicationRows().get(db, std::string(id)); }));
}

// ---- The worst case of a record ----------------------------------------------------------------

std::optional<size_t> batchPublicationWorstCaseLength(std::string_view root, const batchPublicationTaskInputWire& in,
                                                      size_t executableBound) {
  // Fills an envelope with long values for each field, turns it into JSON and measures the result;
  // nothing is stored. The input itself is copied unchanged, since it is already final. With no
  // targets there is no first profile to name, so no length is given.
  if (in.Targets.empty()) return std::nullopt;
  const std::string hex64(64, 'f'), id(32, 'f'), executable(executableBound, 'x');
  batchPublicationTaskEnvelope env;
  ClearTask clear{env};
  env.Format = std::string(batchPublicationTable.format);
  env.Version = 1;
  env.Scope = std::string(batchPublicationTable.scope);
  env.Root = std::string(root);
  env.Input = in;
  auto& m = env.Metadata;
  m.ID = m.RequestKey = id;
  m.ProfileID = in.Targets[0].profileId;
  // The longest of the states cheapValid accepts, at 15 characters.
  m.State = "cleanup_pending";
  m.CreatedAt = m.UpdatedAt = m.ExpiresAt = m.FinishedAt = std::string(longestStamp);
  // The longest outcome code any writer of the record sets.
  m.ErrorCode = "cookie_batch_publication_original_restored";
  // In JSON false is one character longer than true. The envelope is only measured, so it need not
  // be valid: the browser below is marked unavailable for the same reason, although bindingValid
  // requires it to be available.
  env.CancelRequested = false;
  // The growth of a record comes from its targets: each adds a fact, a binding and a resource. All
  // three are filled here because a record late in its life holds them together, even though a
  // queued one has only the facts.
  for (const batchCookieTarget& t : in.Targets) {
    batchPublicationTaskFact f;
    f.ManifestSHA256 = f.ArchiveSHA256 = f.PublicationTreeSHA256 = f.CurrentTreeSHA256 = f.CurrentCookieSHA256 = hex64;
    f.Sequence = t.sequence;
    f.ProfileID = t.profileId;
    f.State = "cleanup_pending";
    f.PlannedSnapshotID = f.SnapshotID = f.CopyID = id;
    m.Targets.push_back(std::move(f));

    batchCookieBackupBinding b;
    b.profileSHA256 = b.executableSHA256 = b.treeSHA256 = hex64;
    b.runtime = ProfileRuntimeVersion{"chromium", t.browserVersion, 1, std::string(longestStamp)};
    b.directory = userDataOf(root, t.profileId);
    b.browser = Browser{"chromium", "Microsoft Edge", executable, false, t.browserVersion};
    env.Bindings.push_back(std::move(b));

    batchPublicationTargetBinding r;
    r.Target = t;
    r.Original = {hex64, "chrome", 1, userDataOf(root, t.profileId), executable, hex64, hex64, hex64};
    r.Backup = {id, std::string(batchPublicationBackupSource), hex64, hex64, hex64, hex64};
    // The smallest int64 takes 20 characters, a minus sign and 19 digits, which is the longest
    // number this field can print.
    r.Candidate = {id, std::string(root) + "/profiles/" + t.profileId + "/.restore-" + id, hex64, hex64, hex64,
                   std::numeric_limits<int64_t>::min(), std::string(batchPublicationVerification)};
    env.Resources.push_back(std::move(r));
  }
  // The JSON value holds the source a second time, apart from the envelope. ClearTask does not
  // reach it, so it is wiped here after the measurement.
  json::Value v = json::toValue(env);
  auto length = batchCanonicalLength(v);
  wipeBatchJson(v);
  return length;
}

bool batchPublicationInputSealable(std::string_view root, const batchPublicationTaskInputWire& in,
                                   size_t executableBound) {
  // Sealability is decided at creation for the largest form the record may reach. A task that fits
  // while queued but outgrows the limit after its backups would leave its progress impossible to
  // record.
  auto length = batchPublicationWorstCaseLength(root, in, executableBound);
  if (!length) return false;
  // Adding the denominator less one makes the integer division round up. With a ratio of 4 to 3,
  // for example, a length of 10 gives (40 + 2) / 3 = 14, where plain division would give 13 and
  // understate the nested size.
  const size_t recovery = (*length * batchRecoveryNestingNumerator + batchRecoveryNestingDenominator - 1) /
                          batchRecoveryNestingDenominator;
  const size_t gate =
      (*length * batchGateNestingNumerator + batchGateNestingDenominator - 1) / batchGateNestingDenominator;
  // All three sizes have to fit, since the record is sealed by itself and may also be nested in a
  // recovery or a gate record.
  return *length <= batchSealLimit && recovery <= batchSealLimit && gate <= batchSealLimit;
}

// ---- Creation and change ----------------------------------------------------------------------

namespace {

// Compares the target named in the input with the live rows: the profile must exist, not be
// deleted, and keep its number and updatedAt. A failed query gives the same conflict as a changed
// value, so doubt counts as change. Run it in the transaction that inserts the task, or the answer
// may be out of date by then.
Result<void> targetUnchanged(Database& db, const batchCookieTarget& t) {
  const apiError changed = conflict("批量原环境发布与逐目标补偿实际目标已变化");
  auto row = db.queryRow(std::string(profileQuery) + "profiles.id=?", std::vector<SqlValue>{t.profileId});
  if (!row || !*row) return fail(changed);
  auto profile = scanProfile(**row);
  if (!profile || profile->deletedAt || profile->number != t.sequence || profile->updatedAt != t.updatedAt)
    return fail(changed);
  // The number is looked up from the other side as well: profile_numbers must name this same
  // profile as the owner of the number.
  auto owner = db.queryRow("SELECT profile_id FROM profile_numbers WHERE number=?", std::vector<SqlValue>{t.sequence});
  if (!owner || !*owner || (*owner)->empty()) return fail(changed);
  // get_if gives null when the column holds another type, including SQL NULL, so such a value is
  // refused instead of being read as an id.
  const auto* ownerId = std::get_if<std::string>(&(**owner)[0]);
  if (!ownerId || *ownerId != t.profileId) return fail(changed);
  // A run without a stop time counts as still open, and one such run is enough to refuse the
  // target.
  auto open = db.queryRow("SELECT COUNT(*) FROM runs WHERE profile_id=? AND stopped_at IS NULL",
                          std::vector<SqlValue>{t.profileId});
  if (!open || !*open || (*open)->empty()) return fail(changed);
  const auto* count = std::get_if<int64_t>(&(**open)[0]);
  if (!count || *count != 0) return fail(changed);
  return {};
}

// Goes through the backup tasks and looks at all targets of the active ones, because a task's own
// ProfileID may name just one of them. A failed read is returned as an error and does not pass for
// the absence of a backup.
Result<void> noActiveBackup(Database& db, const std::string& profileId) {
  bool named = false;
  auto r = batchBackupRows().each(db, "", [&](batchBackupTaskEnvelope& env) -> Result<void> {
    if (batchTaskActive(env.Metadata.State)) {
      for (const auto& t : env.Input.Targets) named = named || t.profileId == profileId;
    }
    return {};
  });
  if (!r) return r;
  if (named) return fail(conflict("目标已有受保护批量备份任务"));
  return {};
}

}  // namespace

// Builds the record of a task that has done nothing yet: no bindings, no resources and each target
// not_attempted, as the queued rule in cheapValid demands. The expiry counts from created, not
// updated, so a task stored some seconds after its given creation time has that much less of its
// window left.
batchPublicationTaskEnvelope queuedBatchPublicationTask(std::string_view root, std::string_view requestKey,
                                                        std::chrono::system_clock::time_point created,
                                                        std::chrono::system_clock::time_point updated,
                                                        const batchPublicationTaskInputWire& input) {
  batchPublicationTaskEnvelope env;
  env.Format = std::string(batchPublicationTable.format);
  env.Version = 1;
  env.Scope = std::string(batchPublicationTable.scope);
  env.Root = std::string(root);
  env.Input = input;
  auto& m = env.Metadata;
  m.ID = input.OperationID;
  m.RequestKey = std::string(requestKey);
  m.ProfileID = input.Targets.empty() ? std::string() : input.Targets[0].profileId;
  m.State = "queued";
  m.CreatedAt = formatStamp(created);
  m.UpdatedAt = formatStamp(updated);
  m.ExpiresAt = formatStamp(created + std::chrono::seconds(batchWindowSeconds));
  for (const batchCookieTarget& t : input.Targets) {
    batchPublicationTaskFact f;
    f.Sequence = t.sequence;
    f.ProfileID = t.profileId;
    f.State = "not_attempted";
    // Chosen now so that the id is stored before a backup can begin. After a crash the snapshot
    // directory can then be found from the record alone.
    f.PlannedSnapshotID = newID();
    m.Targets.push_back(std::move(f));
  }
  return env;
}

// Runs in the caller's transaction, so the row and its audit entry are kept or dropped together.
// The state, stamps and keys are written as plain columns beside the sealed receipt, which lets
// queries filter and sort without opening it.
Result<void> insertBatchPublicationTaskTx(Database& db, const batchPublicationTaskEnvelope& env, Blob receipt) {
  const auto& m = env.Metadata;
  auto inserted = db.execute(
      "INSERT INTO cookie_batch_publication_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt,scope) "
      "VALUES(?,?,?,?,?,?,?,?)",
      std::vector<SqlValue>{m.ID, m.RequestKey, m.ProfileID, m.State, m.CreatedAt, m.UpdatedAt, std::move(receipt),
                            env.Scope});
  if (!inserted) return fail(dbErr(inserted.error()));
  return auditTx(db, "cookies_batch_candidate_task_queued", "operation", m.ID,
                 "批量原环境发布与逐目标补偿任务已创建；不记录含值来源；只有本次显式执行可申请实际能力");
}

Result<batchPublicationCreated> createBatchPublicationTaskAt(Store& store, std::string_view root,
                                                              std::string_view requestKey, int64_t createdUnix,
                                                              const batchPublicationTaskInputWire& input,
                                                              size_t executableBound) {
  // Creation is idempotent by request key: a repeat with the same root and input returns the
  // stored metadata with created false, and the same key with a different root or input is a
  // conflict. The input is checked before a connection is taken.
  const Error refused = batchPublicationTaskError();
  if (!isID(requestKey) || !validateBatchPublicationInput(0, input)) return fail(refused);
  // A record that could not be sealed later, by this task or by a recovery or gate record that
  // nests it, is refused before anything is written.
  if (!batchPublicationInputSealable(root, input, executableBound)) return fail(refused);
  return store.withConnection([&](Database& db) -> Result<batchPublicationCreated> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    const auto& rows = batchPublicationRows();
    // The key is looked up before the targets are examined. A retry has to find its task even if
    // the profiles have changed since, which the target checks would refuse.
    auto existing = db.queryRow(rows.selectAll() + " WHERE request_key=?", std::vector<SqlValue>{std::string(requestKey)});
    if (!existing) return fail(dbErr(existing.error()));
    if (*existing) {
      auto env = rows.open(**existing);
      if (!env) return fail(env.error());
      ClearTask clear{*env};
      if (env->Root != root || !(env->Input == input))
        return fail(conflict("批量原环境发布与逐目标补偿请求键已绑定其他完整来源"));
      // The metadata is copied here because the guard empties the envelope when this block ends.
      batchPublicationCreated out{false, env->Metadata};
      if (auto r = tx->commit(); !r) return fail(r.error());
      return out;
    }
    const auto clock = std::chrono::system_clock::now();
    const int64_t nowUnix = std::chrono::duration_cast<std::chrono::seconds>(clock.time_since_epoch()).count();
    // Validated a second time, now with the current time given to the container parser in place of
    // 0.
    if (!validateBatchPublicationInput(nowUnix, input)) return fail(refused);
    // These checks share the transaction with the insert, so one refused target leaves no row for
    // the others. Pending tasks and backups are looked for before the profile itself is compared.
    for (const batchCookieTarget& t : input.Targets) {
      if (auto r = ensureNoPendingTargetTasksTx(db, t.profileId, TargetTaskLevel::stagedTrees); !r)
        return fail(r.error());
      if (auto r = noActiveBackup(db, t.profileId); !r) return fail(r.error());
      if (auto r = targetUnchanged(db, t); !r) return fail(r.error());
    }
    std::chrono::system_clock::time_point created = clock;
    // Zero means that the task is created now. A given second must not lie ahead of the clock, and
    // the window must still be open. With the 120 second window that cheapValid requires, creation
    // at 1000 is accepted until just before 1120 and refused from 1120 on.
    if (createdUnix != 0) {
      created = std::chrono::system_clock::time_point(std::chrono::seconds(createdUnix));
      if (created > clock || clock >= created + std::chrono::seconds(batchWindowSeconds)) return fail(refused);
    }
    batchPublicationTaskEnvelope env = queuedBatchPublicationTask(root, requestKey, created, clock, input);
    ClearTask clear{env};
    auto sealed = rows.seal(env);
    if (!sealed) return fail(sealed.error());
    if (auto r = insertBatchPublicationTaskTx(db, env, std::move(*sealed)); !r) return fail(r.error());
    batchPublicationCreated out{true, env.Metadata};
    if (auto r = tx->commit(); !r) return fail(r.error());
    return out;
  });
}

Result<batchPublicationTaskMetadata> changeBatchPublicationTaskOn(Database& db, std::string_view id,
                                                                  std::string_view action,
                                                                  const batchPublicationChange& change) {
  // Wraps changeBatchPublicationTaskTx in a transaction of its own. Returning before the commit
  // leaves both the row and the audit entry unwritten.
  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  auto out = changeBatchPublicationTaskTx(db, id, action, change);
  if (!out) return fail(out.error());
  faultPoint("batch_publication_change_before_commit");
  if (auto r = tx->commit(); !r) return fail(r.error());
  return out;
}

Result<batchPublicationTaskMetadata> changeBatchPublicationTaskTx(Database& db, std::string_view id,
                                                                  std::string_view action,
                                                                  const batchPublicationChange& change) {
  // Reads, edits, checks, seals and writes one task inside the caller's transaction. The callback
  // works on the decoded envelope in memory, so if it fails, or a later check does, the stored row
  // has not been touched.
  const Error refused = batchPublicationTaskError();
  const auto& rows = batchPublicationRows();
  auto read = rows.get(db, std::string(id));
  if (!read) return fail(read.error());
  batchPublicationTask task;
  task.envelope = std::move(*read);
  ClearTask clear{task.envelope};
  auto& m = task.envelope.Metadata;
  // Copied before the callback runs. It is the measure for the monotonic check and also supplies
  // the old state and stamp for the update's condition.
  const batchPublicationTaskMetadata kept = m;
  // A settled task is never rewritten by this family: a late cancel or a stray write would
  // otherwise move the record a recovery already bound.
  if (batchTaskTerminal(kept.State) && action.starts_with(publicationPrefix)) return fail(refused);
  if (auto r = change(task); !r) return fail(r.error());
  // Targets may not be removed. This has to come before the loop, which reads the new list at each
  // old index.
  if (m.Targets.size() < kept.Targets.size()) return fail(refused);
  for (size_t i = 0; i < kept.Targets.size(); ++i) {
    if (!batchPublicationFactsMonotonic(kept.Targets[i], m.Targets[i])) return fail(refused);
  }
  // A wall clock set back must not put the change before what the row already records.
  std::string updated = laterStamp(now(), kept.UpdatedAt);
  // The finish stamp may be later than the clock reading, and cheapValid refuses a FinishedAt
  // after UpdatedAt, so the update stamp is raised to cover it.
  if (!m.FinishedAt.empty()) updated = laterStamp(updated, m.FinishedAt);
  m.UpdatedAt = updated;
  auto sealed = rows.seal(task.envelope);
  if (!sealed) return fail(sealed.error());
  faultPoint("batch_publication_change_before_update");
  // The condition on the old state and stamp makes this a compare-and-swap: if the row was changed
  // or removed after it was read, no row matches, the count is 0 and the change is refused instead
  // of overwriting the other one.
  auto changed = db.execute(
      "UPDATE cookie_batch_publication_jobs SET state=?,updated_at=?,receipt=? WHERE id=? AND state=? AND updated_at=?",
      std::vector<SqlValue>{m.State, m.UpdatedAt, std::move(*sealed), std::string(id), kept.State, kept.UpdatedAt});
  if (!changed) return fail(changed.error());
  if (*changed != 1) return fail(refused);
  // The audit entry names the action and the task id with a fixed text, so none of the task's
  // content goes into it.
  if (auto r = auditTx(db, action, "operation", m.ID, batchPublicationTable.auditDetail); !r) return fail(r.error());
  batchPublicationTaskMetadata out = m;
  return out;
}

Result<batchPublicationTaskMetadata> changeBatchPublicationTask(Store& store, std::string_view id,
                                                                std::string_view action,
                                                                const batchPublicationChange& change) {
  return store.withConnection([&](Database& db) { return changeBatchPublicationTaskOn(db, id, action, change); });
}

Result<std::vector<batchPublicationTaskMetadata>> batchPublicationTasks(Store& store) {
  std::vector<batchPublicationTaskMetadata> out;
  auto r = store.withConnection([&](Database& db) {
    // Oldest first. Only the metadata is copied out of each envelope, so the result carries no
    // source bytes.
    return batchPublicationRows().each(db, historyOrder, [&](batchPublicationTaskEnvelope& env) -> Result<void> {
      out.push_back(env.Metadata);
      return {};
    });
  });
  if (!r) return fail(r.error());
  return out;
}

// Fails with a conflict when an unfinished publication task covers the profile as any of its
// targets, not only the first. exceptTaskId lets a task pass over its own row; when it is empty,
// no row is passed over.
Result<void> ensureNoPendingPublicationRowsTx(Database& db, const std::string& profileId,
                                              const std::string& exceptTaskId) {
  // Terminal rows were proved at start and never change: only the active ones are opened.
  return batchPublicationRows().each(db, activeOnly, [&](batchPublicationTaskEnvelope& env) -> Result<void> {
    if (!exceptTaskId.empty() && env.Metadata.ID == exceptTaskId) return {};
    for (const auto& t : env.Input.Targets) {
      if (t.profileId == profileId) return fail(conflict(std::string(batchPublicationTable.residueMessage)));
    }
    return {};
  });
}

// ---- Start-up ---------------------------------------------------------------------------------

namespace {

// The digest depends on the exact compact JSON text. A change in how the manifest is written out
// would make the ManifestSHA256 of stored tasks stop matching.
std::string manifestDigest(const snapshotManifest& man) {
  std::string canonical = manifestCompactJSON(man);
  std::string digest = batchCookieSourceSHA(std::string_view(canonical));
  secureWipe(canonical.data(), canonical.size());
  return digest;
}

// 1 when the path exists, 0 when it does not, an error when it cannot be told.
Result<bool> exists(const std::string& path) {
  auto st = platform::existingEntryStatus(path, path);
  if (st) return true;
  // Only a definite "not found" counts as absence; other errors are passed on so that an
  // unreadable path is not mistaken for an empty one.
  if (platform::isFileNotFound(st.error())) return false;
  return fail(st.error());
}

}  // namespace

// Proves that the backups a task relies on can still be read and match its record. For a target
// without a recorded snapshot the planned id is tried, which covers a backup that was finished
// before the record could say so.
Result<void> verifyBatchPublicationTaskArchives(const std::string& root, const batchPublicationTaskEnvelope& env) {
  const Error refused = batchPublicationTaskError();
  for (size_t i = 0; i < env.Metadata.Targets.size() && i < env.Input.Targets.size(); ++i) {
    const auto& f = env.Metadata.Targets[i];
    std::string snapshotId = f.SnapshotID;
    if (snapshotId.empty()) {
      auto dir = snapshotDirectory(root, f.ProfileID, f.PlannedSnapshotID);
      if (!dir) return fail(dir.error());
      // Only "not found" skips the target. After another status error the manifest is read under
      // the planned id, and if that fails too the task is refused.
      if (auto st = platform::existingEntryStatus(*dir); !st && platform::isFileNotFound(st.error())) continue;
      snapshotId = f.PlannedSnapshotID;
    }
    auto read = readSnapshotManifest(root, f.ProfileID, snapshotId);
    if (!read) return fail(refused);
    const snapshotManifest& man = read->manifest;
    // A digest is compared only when one is recorded, since a crash may have come before it was
    // stored. The source label and browser version are compared in each case.
    if ((!f.ManifestSHA256.empty() && manifestDigest(man) != f.ManifestSHA256) ||
        man.source != batchPublicationBackupSource ||
        (!f.ArchiveSHA256.empty() && man.archiveSha256 != f.ArchiveSHA256) ||
        man.browserVersion != env.Input.Targets[i].browserVersion)
      return fail(refused);
    if (!verifySnapshotArchiveWithTree(Context::background(), read->archivePath, read->key.bytes(), nullptr, nullptr,
                                       man))
      return fail(refused);
  }
  return {};
}

namespace {

// What the check of one row leaves for the pass to take in listing order.
struct checkedPublicationRow {
  std::string id;
  bool active = false;
  std::optional<std::array<uint8_t, 32>> digest;
};

// One pass over every row in listing order: a terminal row the record holds with the same bytes
// is proved already; any other row is opened, and only an active row's archives are verified,
// so one old snapshot lost after its task ended does not stop every later start. The rows are
// read in order on the connection a window at a time and opened concurrently; what they leave is
// taken in order, so the first row that fails in listing order is the one reported.
Result<void> validateRows(Database& db, const std::string& root, const batchProvenRows* known,
                          batchProvenRows* proving, std::vector<std::string>* active) {
  // The two callers use this differently: the validation pass gives proving and collects finished
  // rows, while recovery gives known to skip those rows and active to collect the ids it has to
  // settle.
  const auto& rows = batchPublicationRows();
  auto onWindow = [&](std::vector<Row>& window) -> Result<void> {
    auto checked = checkConcurrently<checkedPublicationRow>(
        Context::background(), window.size(), [&](size_t i) -> Result<checkedPublicationRow> {
          const Row& row = window[i];
          checkedPublicationRow c;
          // Only finished rows are ever added to the proven record, so an active row is opened and
          // its archives are verified in both passes.
          if (known && known->holds(row)) return c;
          auto env = rows.open(row);
          if (!env) return fail(env.error());
          ClearTask clear{*env};
          if (batchTaskActive(env->Metadata.State)) {
            if (auto r = verifyBatchPublicationTaskArchives(root, *env); !r) return fail(r.error());
            c.id = env->Metadata.ID;
            c.active = true;
          } else if (proving) {
            c.id = env->Metadata.ID;
            c.digest = batchProvenRows::digestOf(row);
          }
          return c;
        });
    // The concurrent checks only fill their own results. The shared record and id list are changed
    // here, in one thread and in listing order, so they need no lock.
    for (const checkedPublicationRow& c : checked.passed) {
      if (c.active && active) active->push_back(c.id);
      else if (c.digest) proving->add(c.id, *c.digest);
    }
    // Returned after the loop above, so the rows that passed are recorded even when the window
    // ends in a failure.
    if (checked.failure) return fail(*checked.failure);
    return {};
  };
  return forEachRowWindow(db, rows.selectAll() + std::string(historyOrder), {}, onWindow);
}

// The settlement of one unfinished task from what its targets show on disk.
Result<void> settleFromDisk(const std::string& root, batchPublicationTaskEnvelope& env) {
  // Runs as the callback of changeBatchPublicationTask, so its result still has to pass the
  // monotonic check before it is stored. flag is never lowered: once a target needs cleanup, it
  // stays raised for the rest of the task.
  auto& m = env.Metadata;
  const bool resourced = env.Resources.size() == m.Targets.size();
  bool flag = false;
  for (size_t i = 0; i < m.Targets.size(); ++i) {
    auto& f = m.Targets[i];
    if (f.SnapshotID.empty()) {
      auto dir = snapshotDirectory(root, f.ProfileID, f.PlannedSnapshotID);
      if (!dir) return fail(dir.error());
      // A snapshot of the task's own planned id that a crash left half-built is its residue,
      // not another task's: it goes first, or it would hold the task for ever.
      const size_t slash = dir->rfind('/');
      const std::string base = dir->substr(0, slash);
      const std::string pending = base + "/.pending-" + f.PlannedSnapshotID;
      if (auto there = exists(pending); there && *there) {
        if (auto r = safeRemoveSnapshotTree(base, pending); !r) return r;
      }
      auto there = exists(*dir);
      if (there && *there) {
        // The snapshot was completed but the crash came before the record named it, so its id and
        // digests are taken over from the manifest on disk.
        auto read = readSnapshotManifest(root, f.ProfileID, f.PlannedSnapshotID);
        if (!read) return fail(read.error());
        f.SnapshotID = f.PlannedSnapshotID;
        f.ArchiveSHA256 = read->manifest.archiveSha256;
        f.ManifestSHA256 = manifestDigest(read->manifest);
        // Needed for the record to stay valid: factValid refuses not_attempted together with a
        // SnapshotID.
        f.State = "failed";
      }
    }
    // An attempted publication needs cleanup unless compensation was verified, even if it was also
    // committed: the task did not reach success, so its outcome is not assumed here.
    bool needs = flag || (f.PublicationAttempted && !(f.CompensationVerified && f.OriginalPreserved));
    // Every target whose backup was taken is observed, attempted or not, so that an untouched
    // original is shown as preserved.
    if (!f.SnapshotID.empty()) {
      // The expected digests come from the resources when these are complete, otherwise from the
      // binding and the input. If neither exists, wantTree stays empty and the original is not
      // reported as preserved.
      std::string wantTree, wantCookie;
      if (resourced) {
        wantTree = env.Resources[i].Original.treeSHA256;
        wantCookie = env.Resources[i].Original.cookieSHA256;
      } else if (i < env.Bindings.size()) {
        wantTree = env.Bindings[i].treeSHA256;
        wantCookie = env.Input.Targets[i].cookieSHA256;
      }
      auto dataPath = profileDataPath(root, f.ProfileID);
      if (!dataPath) return fail(dataPath.error());
      auto tree = cookiePublicationTree(Context::background(), *dataPath);
      // The cookies are inspected only after the tree could be read; otherwise the tree's error
      // stands in for both.
      auto cookies = tree ? inspectCookieClearFile(*dataPath) : Result<cookieClearInspection>(fail(tree.error()));
      if (!tree || !cookies) {
        // An observation that failed on a target nothing was published to owes no cleanup.
        if (f.PublicationAttempted) needs = true;
      } else {
        f.CurrentTreeSHA256 = batchPublicationDigest(*tree);
        f.CurrentCookieSHA256 = cookies->preview.sha256;
        const bool same = !wantTree.empty() && f.CurrentTreeSHA256 == wantTree && f.CurrentCookieSHA256 == wantCookie;
        // The record says the original was restored but the disk shows something else. The error
        // ends the change without an update, so the contradiction is not written over.
        if (f.CompensationVerified && !same) return fail(batchPublicationTaskError());
        f.OriginalPreserved = same;
      }
    }
    // Leftovers of an export or a snapshot build count as pending cleanup too. A check that fails
    // for another reason has the same effect, so the task is not closed while this is unknown.
    flag = needs || !ensureNoCookieExportResidue(root, f.ProfileID) || !ensureNoPendingSnapshotBuild(root, f.ProfileID);
    if (!f.CopyID.empty()) {
      auto copy = exists(root + "/profiles/" + f.ProfileID + "/.restore-" + f.CopyID);
      if (!copy) return fail(copy.error());
      // A copy still on disk keeps cleanup pending. One that is gone is marked discarded, which
      // cheapValid requires before the task may become failed or cancelled.
      if (*copy) flag = true;
      else f.CopyDiscarded = true;
    }
    if (f.State != "not_attempted") f.State = "failed";
  }
  // The task is settled as a whole. If the second of three targets raised the flag, all three are
  // marked, including the first, which was passed before the flag rose. The state chosen below
  // follows the same flag, as cheapValid demands.
  for (auto& f : m.Targets) f.CleanupPending = flag;
  if (flag) {
    m.State = "cleanup_pending";
    m.ErrorCode = std::string(batchPublicationTable.cleanupCode);
    m.FinishedAt.clear();
  } else if (env.CancelRequested) {
    m.State = "cancelled";
    m.ErrorCode = "request_cancelled";
    m.FinishedAt = laterStamp(now(), m.UpdatedAt);
  } else {
    m.State = "failed";
    m.ErrorCode = std::string(batchPublicationTable.interruptionCode);
    m.FinishedAt = laterStamp(now(), m.UpdatedAt);
  }
  return {};
}

}  // namespace

Result<void> validateBatchCookiePublicationArchives(Store& store, const std::string& root, batchProvenRows* proven) {
  // Emptied first so that rows proved in an earlier pass are not mistaken for rows proved in this
  // one.
  if (proven) proven->clear();
  return store.withConnection([&](Database& db) { return validateRows(db, root, nullptr, proven, nullptr); });
}

Result<void> recoverBatchCookiePublicationTasks(Store& store, const std::string& root, const batchProvenRows* proven) {
  std::vector<std::string> active;
  // All rows are validated before a task is settled, so a row that fails stops recovery with
  // nothing changed. Collecting the ids first also keeps the updates out of the running listing.
  if (auto r = store.withConnection([&](Database& db) { return validateRows(db, root, proven, nullptr, &active); }); !r)
    return r;
  for (const std::string& id : active) {
    auto task = getBatchPublicationTask(store, id);
    if (!task) return fail(task.error());
    ClearTask clear{task->envelope};
    // A recovery or gate task that covers one of the targets settles the task itself.
    bool covered = false;
    auto checked = store.withConnection([&](Database& db) -> Result<void> {
      for (const auto& t : task->envelope.Input.Targets) {
        // The test's error is not told apart from a failed read: either way the task counts as
        // covered and is left as it stands.
        if (!ensureNoPendingTargetTasksTx(db, t.profileId, TargetTaskLevel::originalTrees)) covered = true;
      }
      return {};
    });
    if (!checked) return checked;
    if (covered) continue;
    // Settling goes through the ordinary change path, so recovery is bound by the same monotonic
    // rule and guarded update as other changes, and leaves an audit entry under its own action.
    auto changed = changeBatchPublicationTask(store, id, batchPublicationTable.recoveryAction,
                                              [&](batchPublicationTask& t) { return settleFromDisk(root, t.envelope); });
    if (!changed) return fail(changed.error());
  }
  return {};
}

// Opening a row is the whole check, so each envelope is cleared at once and nothing is returned.
// Finished rows are included, the first failure ends the pass, and the context is looked at once,
// before the first row.
Result<void> authenticateBatchPublicationRows(const Context& ctx, Database& conn) {
  if (auto err = ctx.err()) return fail(*err);
  const auto& rows = batchPublicationRows();
  return conn.forEachRow(rows.selectAll(), {}, [&](const Statement& st) -> Result<void> {
    auto env = rows.open(st.currentRow());
    if (!env) return fail(env.error());
    env->clear();
    return {};
  });
}

// Copies field by field into the form handed to callers, the source bytes included, so the record
// stays usable after the envelope is cleared and has to be wiped separately.
batchPublicationTaskRecord batchPublicationTaskRecordOf(const batchPublicationTaskEnvelope& env) {
  const auto& m = env.Metadata;
  batchPublicationTaskRecord r;
  // The front checks the row against the request it bound: root, scope and the whole input.
  r.root = env.Root;
  r.scope = env.Scope;
  const batchPublicationTaskInputWire& w = env.Input;
  r.input.Strategy = w.Strategy;
  r.input.MissingAttributes = w.MissingAttributes;
  r.input.OperationID = w.OperationID;
  r.input.ContainerFormat = w.ContainerFormat;
  r.input.SourceName = w.SourceName;
  r.input.SourceSHA256 = w.SourceSHA256;
  r.input.Source = w.Source;
  r.input.Targets = w.Targets;
  r.input.ConfirmPublication = w.ConfirmPublication;
  r.input.ConfirmBackup = w.ConfirmBackup;
  r.input.ConfirmCompensation = w.ConfirmCompensation;
  r.input.RecoveryModel = w.RecoveryModel;
  r.cancelRequested = env.CancelRequested;
  r.id = m.ID;
  r.requestKey = m.RequestKey;
  r.state = m.State;
  r.createdAt = m.CreatedAt;
  r.updatedAt = m.UpdatedAt;
  r.expiresAt = m.ExpiresAt;
  r.finishedAt = m.FinishedAt;
  r.errorCode = m.ErrorCode;
  // Only the counts of input targets and bindings are passed on here, not the bindings themselves.
  r.inputTargets = env.Input.Targets.size();
  r.bindings = env.Bindings.size();
  // A selection of each target's facts: its State, the planned snapshot id and the backup digests
  // are not passed on.
  for (const auto& f : m.Targets) {
    batchPublicationTaskTargetFact t;
    t.sequence = f.Sequence;
    t.profileId = f.ProfileID;
    t.snapshotId = f.SnapshotID;
    t.copyId = f.CopyID;
    t.currentTreeSHA256 = f.CurrentTreeSHA256;
    t.verified = f.Verified;
    t.replacementAttempted = f.ReplacementAttempted;
    t.replacementStarted = f.ReplacementStarted;
    t.replacementVerified = f.ReplacementVerified;
    t.restartVerified = f.RestartVerified;
    t.cleanupPending = f.CleanupPending;
    t.publicationAttempted = f.PublicationAttempted;
    t.publicationCommitted = f.PublicationCommitted;
    t.compensationAttempted = f.CompensationAttempted;
    t.compensationVerified = f.CompensationVerified;
    t.originalPreserved = f.OriginalPreserved;
    r.targets.push_back(std::move(t));
  }
  return r;
}

// Has to run before either registry is consulted, or this family's entries will not be found
// there. The key must match the table name used in the SQL above.
void installBatchCookiePublicationFamily() {
  migrationFamilies().tableAuthentications["cookie_batch_publication_jobs"] = authenticateBatchPublicationRows;
  installTargetTaskTest(TargetTaskLevel::publishedTargets, ensureNoPendingPublicationRowsTx);
}

void fillBatchPublicationTaskHooks(BatchPublicationTaskHooks& hooks, std::function<size_t()> executableBound) {
  // executableBound is captured by value because the hooks outlive this call, and it is called at
  // each use, so the bound is the one in force at that moment.
  hooks.createBatchPublicationTaskAt = [executableBound](Store& store, std::string_view root,
                                                         std::string_view requestKey, int64_t createdUnix,
                                                         const batchPublicationTaskInput& input) -> Result<bool> {
    batchPublicationTaskInputWire wire = batchPublicationInputWire(input);
    auto created = createBatchPublicationTaskAt(store, root, requestKey, createdUnix, wire, executableBound());
    // Cleared before the result is examined, so the source copy is wiped whether or not creation
    // worked. The returned bool is false when the request key already had a matching task.
    wire.clear();
    if (!created) return fail(created.error());
    return created->created;
  };
  hooks.getBatchPublicationTask = [](Store& store, std::string_view id) -> Result<batchPublicationTaskRecord> {
    auto task = getBatchPublicationTask(store, id);
    if (!task) return fail(task.error());
    batchPublicationTaskRecord record = batchPublicationTaskRecordOf(task->envelope);
    // The record already has its own copies, so the decoded task can be wiped here.
    task->clear();
    return record;
  };
  // Applies the same size test as creation, so a caller can learn beforehand whether a request
  // would be refused for its size. Each intermediate copy of the source is cleared once the next
  // step no longer needs it.
  hooks.worstCaseRecordFits = [executableBound](const batchPublicationPublicBinding& binding) {
    batchPublicationTaskInput input = batchPublicationSourceInput(binding);
    batchPublicationTaskInputWire wire = batchPublicationInputWire(input);
    input.clear();
    const bool fits = batchPublicationInputSealable(binding.root, wire, executableBound());
    wire.clear();
    return fits;
  };
}

}  // namespace halvestra
