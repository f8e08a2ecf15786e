/*
 * Runs the rehearsal tasks of two families through one code path, with table, scope, codes and
 * worker group chosen by the kind. A public create is checked against the profile's present state,
 * recorded as a queued row and handed to a worker, which moves the row to "running", runs the
 * family's core and writes the outcome. The row is what the worker, a cancel and later reads
 * share, so the worker reads it afresh at its checks. The manager's mutex orders creation, worker
 * start and cancel among each other.
 */
#include "cookies/rehearsal/rehearsal_task_service.h"

#include <algorithm>
#include <chrono>

#include "cookies/documents/cookie_records.h"
#include "cookies/rehearsal/persistent_cookie_document.h"
#include "cookies/store/cookie_database.h"
#include "core/audit.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/startup_events.h"
#include "core/store.h"

namespace halvestra {

namespace {

using namespace std::chrono_literals;

bool persistentKind(rehearsalFamilyKind k) { return k == rehearsalFamilyKind::persistent; }

Error api(int status, std::string code, std::string message) {
  return Error::fromApi(apiError{status, std::move(code), std::move(message)});
}


// The code recorded for a work error that is not a cancel. The error itself is not stored in the
// row.
std::string failedCode(rehearsalFamilyKind k) {
  return persistentKind(k) ? "persistent_cookie_rehearsal_failed" : "cookie_json_v2_rehearsal_failed";
}

Error requestRefused(rehearsalFamilyKind k) {
  return persistentKind(k) ? persistentCookieJSONInvalid() : cookieRehearsalV2Invalid();
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

rehearsalPublicJob viewOf(rehearsalFamilyKind k, const rehearsalTaskMetadata& m) {
  rehearsalPublicJob v;
  v.id = m.ID;
  v.requestKey = m.RequestKey;
  v.profileId = m.ProfileID;
  v.state = m.State;
  v.createdAt = m.CreatedAt;
  v.updatedAt = m.UpdatedAt;
  v.finishedAt = m.FinishedAt;
  v.expiresAt = m.ExpiresAt;
  v.beforeSnapshotId = m.BeforeSnapshotID;
  v.copyId = m.CopyID;
  v.copyDiscarded = m.CopyDiscarded;
  v.cleanupPending = m.CleanupPending;
  v.errorCode = m.ErrorCode;
  v.inputVersion = persistentKind(k) ? 1 : 2;
  return v;
}

// The input as text, for comparing a stored input with an expected one. The text holds the whole
// input, so callers wipe it with wipeText once compared.
std::string inputBytesOf(const rehearsalTask& t) { return json::write(t.envelope.Input); }

}  // namespace

const rehearsalTaskFamily& rehearsalFamilyOf(rehearsalFamilyKind kind) {
  return persistentKind(kind) ? persistentRehearsalFamily() : cookieRehearsalV2Family();
}

// Under mu once shutdown began, every armed worker of both families is told to stop at the
// place of persistent rehearsals.
CookieRehearsalTaskService::CookieRehearsalTaskService(Manager& manager)
    : manager_(manager),
      staging_(manager),
      cores_(manager, {}),
      persistentRehearsalWorkers_(manager, {.name = "persistent rehearsals", .cancelAt = ShutdownPhase::cancel}),
      cookieRehearsalV2Workers_(manager, {.name = "persistent rehearsals", .cancelAt = ShutdownPhase::cancel}) {}

// The worker groups, declared last, cancel the armed workers and wait for them first.
CookieRehearsalTaskService::~CookieRehearsalTaskService() = default;

// Both groups share one time limit instead of getting `d` each. With 5 s given and 3 s spent on
// the first group, the second gets 2 s; if nothing is left it gets zero, never a negative wait.
bool CookieRehearsalTaskService::waitWorkers(std::chrono::steady_clock::duration d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  if (!persistentRehearsalWorkers_.waitIdleFor(d)) return false;
  return cookieRehearsalV2Workers_.waitIdleFor(
      std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now()));
}

// Takes the manager's mutex itself, so it must not be called with that mutex already held.
void CookieRehearsalTaskService::keepGateForCleanup(DataReservation& gate) {
  std::lock_guard lock(manager_.mu);
  gate.keepLocked();
}

// ---- Public operations ---------------------------------------------------------------------

Result<rehearsalPublicJob> CookieRehearsalTaskService::getPublicTask(rehearsalFamilyKind kind, const std::string& id) {
  const rehearsalTaskFamily& f = rehearsalFamilyOf(kind);
  if (!isID(id)) return fail(bad("排演任务ID无效"));
  auto task = manager_.store.withConnection([&](Database& db) -> Result<rehearsalTask> {
    // The scope is part of the look-up, so a task of another scope is answered as not found rather
    // than as forbidden.
    const SqlValue args[] = {id, std::string(f.publicScope)};
    auto row = db.queryRow("SELECT id,request_key,profile_id,state,created_at,updated_at,receipt,scope FROM " +
                               std::string(f.table) + " WHERE id=? AND scope=?",
                           args);
    if (!row) return fail(dbErr(row.error()));
    if (!*row) return fail(notFound());
    return scanRehearsalTask(f, **row);
  });
  if (!task) return fail(task.error());
  // The input is cleared as soon as the row is read. The metadata outlives clear(), which is why
  // the view can still be made from it.
  task->clear();
  return viewOf(kind, task->envelope.Metadata);
}

Result<std::vector<rehearsalPublicJob>> CookieRehearsalTaskService::listPublicTasks(rehearsalFamilyKind kind,
                                                                                   const std::string& profileId,
                                                                                   int64_t limit) {
  const rehearsalTaskFamily& f = rehearsalFamilyOf(kind);
  if ((!profileId.empty() && !isID(profileId)) || limit < 1 || limit > 200) {
    return fail(bad("排演查询环境或数量无效"));
  }
  return manager_.store.withConnection([&](Database& db) -> Result<std::vector<rehearsalPublicJob>> {
    // Newest first by the instant created_at names (its text drops trailing zeros), then id.
    std::string sql = "SELECT id,request_key,profile_id,state,created_at,updated_at,receipt,scope FROM " +
                      std::string(f.table) + " WHERE scope=?";
    std::vector<SqlValue> args{std::string(f.publicScope)};
    // Without a profile id the filter is left out and the tasks of all profiles are listed. The
    // arguments must be added in the order of their question marks.
    if (!profileId.empty()) {
      sql += " AND profile_id=?";
      args.emplace_back(profileId);
    }
    sql += " ORDER BY " + stampOrderTerms("created_at", "DESC") + ",id DESC LIMIT ?";
    args.emplace_back(limit);
    auto rows = db.query(sql, args);
    if (!rows) return fail(dbErr(rows.error()));
    std::vector<rehearsalPublicJob> out;
    for (const Row& r : *rows) {
      auto task = scanRehearsalTask(f, r);
      // One row that cannot be read fails the whole list instead of being dropped from it.
      if (!task) return fail(task.error());
      task->clear();
      out.push_back(viewOf(kind, task->envelope.Metadata));
    }
    return out;
  });
}

// Writes nothing. It returns true with the metadata of the task already bound to this key, or
// false with empty metadata when the key is free and the profile still matches what the caller
// confirmed.
Result<std::pair<bool, rehearsalTaskMetadata>> CookieRehearsalTaskService::validatePublicSource(
    rehearsalFamilyKind kind, const std::string& requestKey, const json::Value& input) {
  const rehearsalTaskFamily& f = rehearsalFamilyOf(kind);
  if (!isID(requestKey)) return fail(requestRefused(kind));
  auto canonical = f.canonical(0, input);
  if (!canonical) return fail(canonical.error());
  // Wipes the canonical input on every return from here on, the refusals included. It holds a
  // reference, so it is made only after the canonical form is known to exist.
  struct Wipe {
    rehearsalCanonicalInput& c;
    ~Wipe() { c.wipe(); }
  } wipe{*canonical};
  auto existing = manager_.store.withConnection([&](Database& db) -> Result<std::optional<rehearsalTask>> {
    const SqlValue args[] = {requestKey};
    // Searched by key alone, without the scope, so a key already used under another scope is found
    // here and refused below.
    auto row = db.queryRow("SELECT id,request_key,profile_id,state,created_at,updated_at,receipt,scope FROM " +
                               std::string(f.table) + " WHERE request_key=?",
                           args);
    if (!row) return fail(dbErr(row.error()));
    if (!*row) return std::optional<rehearsalTask>();
    auto task = scanRehearsalTask(f, **row);
    if (!task) return fail(task.error());
    return std::optional<rehearsalTask>(std::move(*task));
  });
  if (!existing) return fail(existing.error());
  // This comes before the profile checks, so a repeat with the same input gets its earlier task
  // even if the profile has changed since. The same key with a different input or scope is a
  // conflict.
  if (*existing) {
    std::string stored = inputBytesOf(**existing);
    const bool same = (*existing)->envelope.Scope == f.publicScope && stored == canonical->bytes;
    wipeText(stored);
    (*existing)->clear();
    if (!same) return fail(conflict("请求键已绑定其他排演来源或权限"));
    return std::make_pair(true, (*existing)->envelope.Metadata);
  }
  // Held while the profile, its runtime and its cookie file are compared, so that the three
  // comparisons concern one state of the profile.
  auto gate = manager_.reserveSnapshotData(canonical->profileId);
  if (!gate) return fail(gate.error());
  const Profile& profile = gate->profile;
  const std::optional<ProfileRuntimeVersion>& runtime = gate->runtimeVersion;
  std::string expectedVersion, expectedSHA;
  // Either spelling of the member is accepted; if both are present, the capitalised one is read
  // last and wins.
  for (std::string_view n : {"expectedBrowserVersion", "ExpectedBrowserVersion"}) {
    if (const json::Value* m = canonical->value.find(n)) expectedVersion = m->asString();
  }
  for (std::string_view n : {"expectedCookieSHA256", "ExpectedCookieSHA256"}) {
    if (const json::Value* m = canonical->value.find(n)) expectedSHA = m->asString();
  }
  // The test for a missing runtime has to stay ahead of the ones that dereference it.
  if (profile.updatedAt != canonical->expectedUpdatedAt || !runtime || runtime->browserVersion != expectedVersion ||
      runtime->browserProduct != profile.browser || runtime->dataFormatVersion != 1) {
    return fail(conflict("排演环境来源已变化，请重新预览并确认"));
  }
  auto dataPath = profileDataPath(manager_.root, profile.id);
  if (!dataPath) return fail(dataPath.error());
  auto inspected = inspectCookieClearFile(*dataPath);
  if (!inspected) return fail(inspected.error());
  // Compares the cookie source as it is now with the hash sent by the caller. No row exists yet,
  // so a refusal leaves the request key unused.
  if (inspected->preview.sha256 != expectedSHA) return fail(conflict("排演Cookie来源已变化，请重新预览并确认"));
  // The hold ends with the check, so the answer describes the profile at this moment only; the
  // worker's core runs later.
  gate->release();
  return std::make_pair(false, rehearsalTaskMetadata{});
}

Result<rehearsalPublicJob> CookieRehearsalTaskService::submitPublic(rehearsalFamilyKind kind,
                                                                    const std::string& requestKey,
                                                                    const json::Value& input) {
  {
    // An early refusal only. The mutex is given back at the end of the block because
    // submitTaskScopeRun takes it again, and it is there that closing is decided for good.
    std::lock_guard lock(manager_.mu);
    if (manager_.closing) return fail(conflict("Agent正在关闭"));
  }
  // A repeat sent while the first create of its key is still being checked waits here and then
  // finds that create's task, instead of missing it and meeting the gate its check or its worker
  // holds. Creates under other keys go on meanwhile.
  KeyTurns::Turn turn = createTurns_.take(std::string(rehearsalFamilyOf(kind).table) + "/" + requestKey);
  auto validated = validatePublicSource(kind, requestKey, input);
  if (!validated) return fail(validated.error());
  // A repeat is answered with the task as it stands, finished or not, and starts no worker.
  if (validated->first) return viewOf(kind, validated->second);
  auto created = submitTaskScopeRun(kind, requestKey, rehearsalFamilyOf(kind).publicScope, input);
  if (!created) return fail(created.error());
  return viewOf(kind, *created);
}

Result<rehearsalPublicJob> CookieRehearsalTaskService::submitPublicCookieRehearsalV2(const std::string& requestKey,
                                                                                     const cookieRehearsalV2Input& input) {
  json::Value v = json::toValue(input);
  auto r = submitPublic(rehearsalFamilyKind::cookieV2, requestKey, v);
  // The JSON form is a second copy of the input, wiped whether the submit succeeded or not. The
  // caller's own input is const here and stays the caller's to clear.
  wipeJson(v);
  return r;
}

Result<rehearsalPublicJob> CookieRehearsalTaskService::submitPublicPersistentRehearsal(
    const std::string& requestKey, const persistentRehearsalInput& input) {
  json::Value v = persistentRehearsalTaskInputWireFromInput(input);
  auto r = submitPublic(rehearsalFamilyKind::persistent, requestKey, v);
  wipeJson(v);
  return r;
}

Result<rehearsalPublicJob> CookieRehearsalTaskService::submitPublicPersistentRehearsalBody(std::string_view body) {
  auto parsed = parsePersistentCookieRehearsalRequest(body, 0);
  if (!parsed) return fail(parsed.error());
  auto r = submitPublicPersistentRehearsal(parsed->key, parsed->input);
  parsed->clear();
  return r;
}

Result<rehearsalPublicJob> CookieRehearsalTaskService::cancelPublicTask(rehearsalFamilyKind kind,
                                                                        const std::string& id) {
  const rehearsalTaskFamily& f = rehearsalFamilyOf(kind);
  if (!isID(id)) return fail(bad("排演任务ID无效"));
  std::lock_guard lock(manager_.mu);
  // The row is changed before the worker is told, so a worker woken by the cancel already finds it
  // recorded. There may be no worker to tell, so the result of cancelLocked is ignored: the row is
  // what counts.
  auto changed = cancelRehearsalTaskScope(f, manager_.store, id, f.publicScope);
  if (!changed) return fail(changed.error());
  (void)workersOf(kind).cancelLocked(id);
  return viewOf(kind, *changed);
}

// ---- The runner ----------------------------------------------------------------------------

Result<rehearsalTaskMetadata> CookieRehearsalTaskService::submitTaskScopeRun(rehearsalFamilyKind kind,
                                                                             const std::string& requestKey,
                                                                             std::string_view scope,
                                                                             const json::Value& input) {
  // Held over both the insert and the worker's start, so cancelPublicTask, which takes the same
  // mutex, cannot fall between the two.
  std::lock_guard lock(manager_.mu);
  const Error closing = Error::fromApi(conflict("Agent 正在关闭"));
  if (manager_.closingLocked()) return fail(closing);
  auto created = createRehearsalTaskScope(rehearsalFamilyOf(kind), manager_.store, requestKey, scope, input);
  if (!created) return fail(created.error());
  // False means that the key already had a task; its metadata is returned and no second worker is
  // started.
  if (!created->first) return created->second;
  const rehearsalTaskMetadata meta = created->second;
  TaskGroup& workers = workersOf(kind);
  if (manager_.closingLocked()) return fail(closing);
  if (workers.runningLocked(meta.ID)) return fail(conflict("排演任务已在执行"));
  // Counted from the submit, not from the worker's first step: a worker that begins 5 s later has
  // 115 s left.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // No worker (no thread could be made): the task stays queued until the next recovery pass
  // closes it.
  (void)workers.startLocked(
      TaskStart{.name = meta.ID,
                .run =
                    [this, kind, deadline, id = meta.ID](const Context& task) {
                      auto [ctx, cancel] = withDeadline(task, deadline);
                      // Only an outcome that could not be recorded is reported here. A rehearsal
                      // that failed or was cancelled has its state in the row, and runTask returns
                      // success for it.
                      if (auto ran = runTask(kind, ctx, id); !ran) {
                        if (persistentKind(kind)) {
                          reportStartup("persistent_cookie_rehearsal_worker_failed",
                                        "Cookie 副本排演任务未能完成受保护状态记录");
                        } else {
                          reportStartup("cookie_rehearsal_v2_task_record_failed",
                                        "独立排演任务待启动事实核对；请保留数据根，不会重放来源");
                        }
                      }
                      cancel();
                    }},
      closing);
  // The metadata from the moment of creation; the worker may already have moved the row on.
  return meta;
}

// Claims the queued row, reads its input, runs the family's core and writes the outcome in one
// last change. Errors of the work are collected rather than returned, because the row must still
// leave "running"; a returned error concerns the claim, the reading or the recording.
Result<void> CookieRehearsalTaskService::runTask(rehearsalFamilyKind kind, const Context& ctx, const std::string& id) {
  const rehearsalTaskFamily& f = rehearsalFamilyOf(kind);
  Store& store = manager_.store;
  const std::string prefix(f.actionPrefix);
  auto started = changeRehearsalTaskScope(f, store, id, "", prefix + "_running", [](rehearsalTask& t) -> Result<void> {
    // The state is tested inside the change that sets it, so a task is claimed once: a second run
    // finds "running" or a later state and is refused.
    if (t.envelope.Metadata.State != "queued") return fail(conflict("排演任务不能再次执行"));
    t.envelope.Metadata.State = "running";
    return {};
  });
  if (!started) {
    // A cancel may have closed the row before the claim. Its outcome is then already recorded, so
    // this counts as success and no event is reported.
    if (ctx.done()) {
      auto read = getRehearsalTask(f, store, id);
      if (read) {
        read->clear();
        if (read->envelope.Metadata.State == "cancelled") return {};
      }
    }
    return fail(started.error());
  }
  auto task = getRehearsalTask(f, store, id);
  if (!task) return fail(task.error());
  // Moved out before clear(), which would otherwise wipe the input that the run still needs.
  json::Value input = std::move(task->envelope.Input);
  task->clear();
  // The reference text for the whole run: each check and the final change compare the stored input
  // with it, so a row whose input changed meanwhile cannot go on or succeed.
  std::string inputBytes = json::write(input);
  struct Wipe {
    json::Value& v;
    std::string& s;
    ~Wipe() {
      wipeJson(v);
      wipeText(s);
    }
  } wipe{input, inputBytes};

  rehearsalTracking tracking;
  tracking.check = [&]() -> Result<void> {
    // The code "request_cancelled" matters: the final change recognises it and records "cancelled"
    // instead of "failed".
    if (ctx.done()) return fail(api(408, "request_cancelled", "启动请求已取消，环境未继续启动"));
    auto fresh = getRehearsalTask(f, store, id);
    if (!fresh) return fail(fresh.error());
    std::string stored = inputBytesOf(*fresh);
    fresh->clear();
    const rehearsalTaskMetadata& m = fresh->envelope.Metadata;
    auto expires = stampTime(m.ExpiresAt);
    // The expiry is exclusive, so at exactly ExpiresAt the task may no longer go on. An ExpiresAt
    // that cannot be read also stops it.
    const bool ok = m.State == "running" && !fresh->envelope.CancelRequested && expires &&
                    currentTime() < *expires && stored == inputBytes;
    wipeText(stored);
    if (!ok) return fail(rehearsalTaskInvalid(f));
    return {};
  };
  tracking.fact = [&](const std::string& snapshotId, const std::string& copyId) -> Result<void> {
    auto changed = changeRehearsalTaskScope(f, store, id, "", prefix + "_copy", [&](rehearsalTask& t) -> Result<void> {
      rehearsalTaskMetadata& m = t.envelope.Metadata;
      // "cancelling" is accepted here, though the check above refuses it, so that a copy made just
      // as the cancel came in is still recorded.
      if (m.State != "running" && m.State != "cancelling") return fail(rehearsalTaskInvalid(f));
      // Each id is written once. Reporting ("s1", "") and then ("s1", "c1") leaves s1 and c1; a
      // later "s2" is refused, and an empty id leaves the stored one alone.
      for (auto [given, stored] : {std::pair{&snapshotId, &m.BeforeSnapshotID}, std::pair{&copyId, &m.CopyID}}) {
        if (given->empty()) continue;
        if (stored->empty()) *stored = *given;
        else if (*stored != *given) return fail(rehearsalTaskInvalid(f));
      }
      return {};
    });
    if (!changed) return fail(changed.error());
    return {};
  };

  // Both are filled by whichever branch runs. The result is kept even beside an error, since a
  // failed core may still have a copy to account for.
  std::optional<Error> workError;
  cookieOwnedCopyResult result;
  if (auto checked = tracking.check(); !checked) {
    workError = checked.error();
  } else if (persistentKind(kind)) {
    auto in = persistentRehearsalInputFromTaskWire(input);
    if (!in) {
      workError = rehearsalTaskInvalid(f);
    } else {
      auto permit = sealPersistentRehearsalInput(*in);
      // The permit has been sealed from the decoded input, so this copy is wiped before the core
      // runs, on the refused path as well.
      in->wipe();
      if (!permit) {
        workError = permit.error();
      } else {
        auto outcome = rehearsePersistentCookiesTracked(ctx, **permit, &tracking);
        result = outcome.result;
        workError = outcome.error;
      }
    }
  } else {
    cookieRehearsalV2Input in;
    if (!json::decodeInto(input, in)) {
      workError = rehearsalTaskInvalid(f);
    } else {
      auto permit = sealCookieRehearsalV2Input(in);
      if (!permit) {
        workError = permit.error();
      } else {
        auto outcome = rehearseCookieJSONV2Tracked(ctx, **permit, &tracking);
        result = outcome.result;
        workError = outcome.error;
      }
    }
    // Placed after both branches, so an input that was decoded only in part is wiped too.
    in.wipe();
  }

  // The cancel is put on the row before the outcome is written. If that fails, the run ends here
  // without an outcome and the worker reports it.
  if (ctx.done()) {
    if (auto cancelled = cancelRehearsalTaskScope(f, store, id, ""); !cancelled) return fail(cancelled.error());
  }
  // The outcome is chosen in a fixed order, the first match winning: cleanup pending, cancelled,
  // failed, expired, succeeded.
  auto ended = changeRehearsalTaskScope(f, store, id, "", prefix + "_finished", [&](rehearsalTask& t) -> Result<void> {
    rehearsalTaskMetadata& m = t.envelope.Metadata;
    std::string stored = inputBytesOf(t);
    const bool same = stored == inputBytes;
    wipeText(stored);
    if ((m.State != "running" && m.State != "cancelling") || !same) return fail(rehearsalTaskInvalid(f));
    for (auto [given, kept] : {std::pair{&result.BeforeSnapshotID, &m.BeforeSnapshotID}, std::pair{&result.CopyID, &m.CopyID}}) {
      if (given->empty()) continue;
      // The core's ids may fill a gap or repeat what was reported during the run, but never
      // replace it.
      if (!kept->empty() && *kept != *given) return fail(rehearsalTaskInvalid(f));
      *kept = *given;
    }
    m.CopyDiscarded = result.CopyDiscarded;
    // A copy still to be removed outranks everything else. Even a cancelled run ends as
    // "cleanup_pending" with the cleanup code, and FinishedAt is not set.
    if (result.CleanupPending) {
      m.State = "cleanup_pending";
      m.CleanupPending = true;
      m.ErrorCode = std::string(f.cleanupCode);
      return {};
    }
    m.FinishedAt = "set";  // stamped by the change
    const apiError* a = workError ? findApiError(*workError) : nullptr;
    const ContextErrorKind* k = workError ? findPayload<ContextErrorKind>(*workError) : nullptr;
    // Tested before the plain error, because a cancelled core usually returns an error as well. A
    // context that has ended counts whether or not the core noticed it.
    if (t.envelope.CancelRequested || ctx.done() || (k && *k == ContextErrorKind::Canceled) ||
        (a && a->Code == "request_cancelled")) {
      m.State = "cancelled";
      t.envelope.CancelRequested = true;
      m.ErrorCode = "request_cancelled";
      return {};
    }
    if (workError) {
      m.State = "failed";
      m.ErrorCode = failedCode(kind);
      return {};
    }
    // The work may have outlasted its source, so a run without errors is still judged once more.
    // With an expiry of 12:00:00, ending at 12:00:00 gives "rehearsal_source_expired"; so does an
    // input that canonical refuses at the present time.
    auto expires = stampTime(m.ExpiresAt);
    auto current = f.canonical(unixNow(), t.envelope.Input);
    const bool fresh = expires && currentTime() < *expires && current.has_value();
    if (current) current->wipe();
    if (!fresh) {
      m.State = "failed";
      m.ErrorCode = "rehearsal_source_expired";
      return {};
    }
    m.State = "succeeded";
    m.ErrorCode.clear();
    return {};
  });
  if (!ended) return fail(ended.error());
  return {};
}

}  // namespace halvestra
