// The two rehearsal cores: from a task's permit to the owned-copy rehearsal through the profile's
// data-task gate and its proved browser, and the translation of whatever went wrong into the
// family's answer.
#include <chrono>

#include "browsers/browser_trust.h"
#include "cookies/documents/cookie_conflicts.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/documents/native_projection.h"
#include "cookies/rehearsal/persistent_rehearsal_batches.h"
#include "cookies/rehearsal/persistent_rehearsal_writer.h"
#include "cookies/rehearsal/rehearsal_task_service.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/staging/cookie_v2_native.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "runtime/data_gate.h"

namespace halvestra {

namespace {

using namespace std::chrono_literals;

Error api(int status, std::string code, std::string message) {
  return Error::fromApi(apiError{status, std::move(code), std::move(message)});
}
Error requestCancelledError() { return api(408, "request_cancelled", "启动请求已取消，环境未继续启动"); }
Error persistentInvalid() { return persistentRehearsalInvalid(); }
Error persistentFailed() {
  return api(422, "persistent_cookie_rehearsal_failed", "持久扩展 Cookie 副本排演未完成；原环境未导入，不返回 Cookie 内容");
}
Error persistentCleanup() {
  return api(500, "persistent_cookie_rehearsal_cleanup_failed",
             "持久扩展 Cookie 副本清理未完成；原环境未导入，请保留数据根并重启核对");
}
Error v2Failed() {
  return api(422, "cookie_json_v2_rehearsal_failed", "独立 Cookie v2 副本排演未完成；原环境未导入，不返回 Cookie 内容");
}
Error v2Cleanup() {
  return api(500, "cookie_json_v2_rehearsal_cleanup_failed",
             "独立 Cookie v2 排演副本清理未完成；原环境未导入，请保留数据根并重启核对");
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

// The keys are looked up by address, so only the very objects named here match. Both cores refuse
// a context that carries a value under one of them, before they open the permit.
bool carriesStagingKey(const Context& ctx) {
  for (const void* key : {static_cast<const void*>(&cookieImportTaskKey), static_cast<const void*>(&cookieImportTaskPolicyKey),
                          static_cast<const void*>(&cookieRehearsalTaskKey),
                          static_cast<const void*>(&cookieRehearsalExpectationKey)}) {
    if (ctx.value(key)) return true;
  }
  return false;
}

// The record counts are compared before persistentRehearsalEqual, so lists of different length
// never reach it.
bool sameInput(const persistentRehearsalInput& a, const persistentRehearsalInput& b) {
  return a.profileID == b.profileID && a.updatedAt == b.updatedAt && a.browserVersion == b.browserVersion &&
         a.cookieSHA256 == b.cookieSHA256 && a.confirm == b.confirm && a.records.size() == b.records.size() &&
         persistentRehearsalEqual(a.records, b.records);
}

// The final answer of a core, the result returned unchanged beside it.
Error translate(const Error& err, const cookieOwnedCopyResult& result, const Context& given, bool persistent) {
  // The order of these tests decides the answer. A copy left behind outranks every other cause,
  // even cancellation, because the user has to act on it.
  if (result.CleanupPending) return persistent ? persistentCleanup() : v2Cleanup();
  const apiError* a = findApiError(err);
  const std::string invalidCode = persistent ? "persistent_cookie_rehearsal_invalid" : "cookie_json_v2_rehearsal_invalid";
  // The error is built anew from its code, so the caller gets the family's standard text whatever
  // message came with it.
  if (a && a->Code == invalidCode) return persistent ? persistentInvalid() : cookieRehearsalV2Invalid();
  const ContextErrorKind* kind = findPayload<ContextErrorKind>(err);
  // given is the caller's context, not the one with the 120-second limit. When only that limit has
  // run out, the persistent core answers request_cancelled for a context error of any kind, while
  // the v2 core does so only for Canceled and otherwise reports its general failure.
  if (given.done() || (kind && (*kind == ContextErrorKind::Canceled || persistent))) return requestCancelledError();
  if (a && a->Code == "request_cancelled") return api(408, "request_cancelled", a->Message);
  // Other codes are folded into the family's general failure. A browser_unavailable from
  // proveBrowser, for example, reaches the caller as persistent_cookie_rehearsal_failed or its v2
  // counterpart.
  return persistent ? persistentFailed() : v2Failed();
}

// The browser of the profile's kind from the manager's list, held and proved.
struct provedBrowser {
  std::shared_ptr<HeldExecutable> held;
  Browser browser;
};

// Copies the first available browser of the profile's kind under the manager's lock, then holds
// and inspects the executable with the lock released, so slow file work does not block other users
// of the list. The Browser returned is the one the inspection produced, not the list entry, and
// the callers compare its version with the permit.
Result<provedBrowser> proveBrowser(Manager& manager, const Context& ctx, const Profile& profile) {
  Browser picked;
  {
    std::lock_guard lock(manager.mu);
    for (const Browser& b : manager.browsers) {
      if (b.Available && b.ID == profile.browser) {
        picked = b;
        break;
      }
    }
  }
  // An empty path covers both no match in the list and a match without a path.
  if (picked.Path.empty()) return fail(api(422, "browser_unavailable", "浏览器不可用或正在更新"));
  // The hold comes before the inspection and is handed to the caller, so it spans the time from
  // the proof to the end of the run.
  auto held = holdBrowserExecutable(picked.Path);
  if (!held) return fail(held.error());
  auto proved = inspectTrustedBrowser(ctx, picked.Path, profile.browser);
  if (!proved) return fail(proved.error());
  return provedBrowser{std::move(*held), std::move(*proved)};
}

}  // namespace

// Takes the permit, which succeeds once, and works inside the run lambda so that each early return
// still reaches the release block below it. What that block must release or wipe is declared ahead
// of the lambda for this reason. out.result is set even when out.error is, and its CleanupPending
// decides what becomes of the gate.
cookieOwnedCopyOutcome CookieRehearsalTaskService::rehearsePersistentCookiesTracked(const Context& ctx,
                                                                                    rehearsalPermit& permit,
                                                                                    const rehearsalTracking* tracking) {
  cookieOwnedCopyOutcome out;
  auto taken = permit.take();
  if (!taken) {
    out.error = persistentInvalid();
    return out;
  }
  std::vector<uint8_t> sealed = std::move(taken->sealed);
  const std::string operationId = taken->operationId;
  const std::string profileId = taken->profileId;
  persistentRehearsalInput input;
  std::optional<DataReservation> gate;
  CancelFunc deadlineCancel;
  std::shared_ptr<HeldExecutable> held;

  auto run = [&]() -> Result<void> {
    if (ctx.done()) return fail(requestCancelledError());
    if (carriesStagingKey(ctx)) return fail(persistentInvalid());
    auto opened = openPersistentRehearsalPermit(sealed, operationId, profileId, unixNow());
    if (!opened) return fail(persistentInvalid());
    input = std::move(*opened);
    // The gate and the core's task in one step: another hold under the same operation is
    // refused once the gate's own tests have passed.
    auto [dctx, cancel] = withTimeout(ctx, 120s);
    // Copied out of the lambda so that the release block can cancel the context on every path. The
    // gate gets the same cancel function through its DataTask.
    deadlineCancel = cancel;
    auto reserved = manager_.reserveSnapshotData(
        profileId, DataTask{.group = &cores_, .cancel = cancel, .refusal = persistentInvalid(), .name = operationId});
    if (!reserved) return fail(reserved.error());
    gate.emplace(std::move(*reserved));
    auto dataPath = profileDataPath(manager_.root, profileId);
    if (!dataPath) return fail(dataPath.error());
    // profile and runtime are references into gate, which therefore must not be reset or replaced
    // while the lambda or its callbacks run.
    const Profile& profile = gate->profile;
    const std::optional<ProfileRuntimeVersion>& runtime = gate->runtimeVersion;
    auto proved = proveBrowser(manager_, dctx, profile);
    if (!proved) return fail(proved.error());
    held = proved->held;
    const Browser browser = proved->browser;
    // The proved browser must agree with the profile's kind, with the version sealed in the permit
    // and with the version recorded for the profile's runtime. A missing runtime record is refused
    // as well.
    if (browser.ID != profile.browser || browser.Version != input.browserVersion || !runtime ||
        runtime->browserVersion != browser.Version)
      return fail(persistentInvalid());
    cookieRehearsalInput selection;
    selection.expectedUpdatedAt = input.updatedAt;
    selection.expectedBrowserVersion = input.browserVersion;
    selection.expectedCookieSHA256 = input.cookieSHA256;
    auto profileCheck = [&, selection](const Context& c, const std::string& dir) {
      return staging_.verifyCookieSelectionCurrent(c, runtime, dir, selection, profile, browser);
    };
    if (auto current = profileCheck(dctx, *dataPath); !current) return current;
    // The digest of the source profile's tree is the baseline for the whole run. It is taken after
    // the selection was found current, and each later check must arrive at the same digest.
    auto tree = cookiePublicationTree(dctx, *dataPath);
    if (!tree) return fail(tree.error());
    const cookiePublicationDigest before = std::move(*tree);
    const std::string path = *dataPath;
    // Repeats every condition the run rests on, and is called before the copy, by the writer
    // around its browser calls and once more at the end. The cheap tests come first and the digest
    // of the tree last. It captures locals by reference, so it must not outlive the lambda.
    cookieOwnedCopyCheck check = [&, path, before](const Context& c) -> Result<void> {
      if (c.done()) return fail(requestCancelledError());
      {
        // The lock covers just these two questions. It is released before tracking->check and the
        // file work, neither of which runs under the manager's mutex.
        std::lock_guard lock(manager_.mu);
        if (manager_.closingLocked() || !gate->heldLocked()) return fail(requestCancelledError());
      }
      if (tracking && tracking->check) {
        if (auto r = tracking->check(); !r) return r;
      }
      // Opening the sealed bytes again with the current time applies the permit's window anew, so
      // a permit that expires during the rehearsal stops it at the next check.
      auto again = openPersistentRehearsalPermit(sealed, operationId, profileId, unixNow());
      if (!again) return fail(persistentInvalid());
      const bool same = sameInput(*again, input);
      again->wipe();
      if (!same) return fail(persistentInvalid());
      if (auto current = profileCheck(c, path); !current) return current;
      auto now = cookiePublicationTree(c, path);
      if (!now || *now != before) return fail(persistentInvalid());
      return {};
    };
    if (auto r = check(dctx); !r) return r;
    // The writer gets its own copy of the records. It is wiped right after the rehearsal, while
    // the copy in input is wiped in the release block.
    persistentRehearsalNativeAuthority writer{input.records, check};
    cookieStartBrowser launcher = launcherForTesting ? launcherForTesting : cookieStartBrowser(startCookieStagePipe);
    cookieOwnedCopyFact fact;
    if (tracking && tracking->fact) fact = tracking->fact;
    auto owned = rehearseCookieOwnedCopy(
        manager_, dctx, runtime, launcher, check, profileCheck,
        [&writer](const Context& c, const std::string& dir, const cookieStartBrowser& start, const Browser& b) {
          return writer.run(c, dir, start, b);
        },
        fact, profile, browser, "cookies_persistent_rehearsal", "持久扩展 Cookie");
    wipeNativePersistentCookies(writer.records);
    // Stored before the error is looked at, because translate and the gate handling need
    // CleanupPending most when the rehearsal failed.
    out.result = owned.result;
    if (owned.error) return fail(*owned.error);
    // The source profile is examined once more after the rehearsal, so a change made while the
    // browsers ran turns a passed run into a failure.
    return check(dctx);
  };
  auto ran = run();
  held.reset();
  // The context is cancelled before the gate is given up, so work still bound to it is told to
  // stop while the profile is reserved.
  if (deadlineCancel) deadlineCancel();
  // The gate is released only when the copy is gone. With cleanup pending it is passed to
  // keepGateForCleanup instead, so the reservation outlives this call.
  if (gate && !out.result.CleanupPending) gate->release();
  if (gate && out.result.CleanupPending) keepGateForCleanup(*gate);
  input.wipe();
  std::fill(sealed.begin(), sealed.end(), uint8_t{0});
  if (!ran) out.error = translate(ran.error(), out.result, ctx, true);
  return out;
}

// Follows the persistent core in its permit, gate, check and release steps. It differs in that the
// source is a JSON document: the document is planned against the profile's cookies and turned into
// candidates before the browser is proved, and the target is verified through a task input built
// from the permit. The candidates and that task input live outside the lambda so that they are
// wiped on every path.
cookieOwnedCopyOutcome CookieRehearsalTaskService::rehearseCookieJSONV2Tracked(const Context& ctx,
                                                                               rehearsalPermit& permit,
                                                                               const rehearsalTracking* tracking) {
  cookieOwnedCopyOutcome out;
  auto taken = permit.take();
  if (!taken) {
    out.error = cookieRehearsalV2Invalid();
    return out;
  }
  std::vector<uint8_t> sealed = std::move(taken->sealed);
  const std::string operationId = taken->operationId;
  const std::string profileId = taken->profileId;
  std::optional<DataReservation> gate;
  CancelFunc deadlineCancel;
  std::shared_ptr<HeldExecutable> held;
  std::vector<cookieNativeCandidate> candidates;
  cookieTaskV2Input taskInput;

  auto run = [&]() -> Result<void> {
    if (ctx.done()) return fail(requestCancelledError());
    if (carriesStagingKey(ctx)) return fail(cookieRehearsalV2Invalid());
    auto opened = openCookieRehearsalV2Permit(sealed, operationId, profileId, unixNow());
    if (!opened) return fail(cookieRehearsalV2Invalid());
    const cookieRehearsalV2Input input = std::move(*opened);
    // The written form of the input is the baseline for check: a permit opened again must write to
    // the same bytes.
    const std::string inputBytes = json::write(json::toValue(input));
    auto [dctx, cancel] = withTimeout(ctx, 120s);
    deadlineCancel = cancel;
    auto reserved = manager_.reserveSnapshotData(
        profileId, DataTask{.group = &cores_,
                            .cancel = cancel,
                            .refusal = Error::fromApi(conflict("Agent 正在关闭或排演归属冲突")),
                            .name = operationId});
    if (!reserved) return fail(reserved.error());
    gate.emplace(std::move(*reserved));
    auto dataPath = profileDataPath(manager_.root, profileId);
    if (!dataPath) return fail(dataPath.error());
    const Profile& profile = gate->profile;
    const std::optional<ProfileRuntimeVersion>& runtime = gate->runtimeVersion;
    taskInput.version = 1;
    taskInput.profileId = input.profileId;
    taskInput.requestKey = "00000000000000000000000000000000";
    taskInput.expectedUpdatedAt = input.expectedUpdatedAt;
    taskInput.expectedBrowserVersion = input.expectedBrowserVersion;
    taskInput.expectedCookieSHA256 = input.expectedCookieSHA256;
    taskInput.confirm = input.confirm;
    taskInput.source = input.source;
    taskInput.conflictPolicy = "reject";
    // Reads taskInput by reference, so the fields above have to be filled before the first call.
    auto profileCheck = [&](const Context& c, const std::string& dir) {
      return verifyCookieTaskV2Target(manager_.store, c, runtime, dir, taskInput, profile);
    };
    if (auto current = profileCheck(dctx, *dataPath); !current) return current;
    auto tree = cookiePublicationTree(dctx, *dataPath);
    if (!tree) return fail(tree.error());
    const cookiePublicationDigest before = std::move(*tree);
    {
      std::vector<cookieConflictKey> keys;
      keys.reserve(input.source.cookies.size());
      for (const auto& r : input.source.cookies) keys.push_back(cookieRecordKey(r.record));
      auto selection = planCookieConflictSelection(dctx, *dataPath, keys, "reject");
      // The plan must be made against the very cookie state the permit names, and it must place
      // every record. With 3 records and 2 positions the rehearsal is refused before any copy is
      // made.
      if (!selection || selection->targetSHA256 != input.expectedCookieSHA256 ||
          selection->positions.size() != keys.size())
        return fail(cookieRehearsalV2Invalid());
    }
    auto built = jsonCookieRehearsalV2Candidates(unixNow(), input.source);
    if (!built) return fail(built.error());
    candidates = std::move(*built);
    auto proved = proveBrowser(manager_, dctx, profile);
    if (!proved) return fail(proved.error());
    held = proved->held;
    const Browser browser = proved->browser;
    if (browser.ID != profile.browser || browser.Version != input.expectedBrowserVersion)
      return fail(cookieRehearsalV2Invalid());
    const std::string path = *dataPath;
    cookieOwnedCopyCheck check = [&, path, before](const Context& c) -> Result<void> {
      if (c.done()) return fail(requestCancelledError());
      if (tracking && tracking->check) {
        if (auto r = tracking->check(); !r) return r;
      }
      auto again = openCookieRehearsalV2Permit(sealed, operationId, profileId, unixNow());
      if (!again) return fail(cookieRehearsalV2Invalid());
      std::string againBytes = json::write(json::toValue(*again));
      const bool same = againBytes == inputBytes;
      wipeText(againBytes);
      again->wipe();
      if (!same) return fail(cookieRehearsalV2Invalid());
      if (auto current = profileCheck(c, path); !current) return current;
      auto now = cookiePublicationTree(c, path);
      // A conflict code is not the family's invalid code, so translate reports a changed source
      // tree as the general v2 failure.
      if (!now || *now != before) return fail(conflict("独立 Cookie v2 排演原浏览数据已变化"));
      return {};
    };
    if (auto r = check(dctx); !r) return r;
    cookieStartBrowser launcher = launcherForTesting ? launcherForTesting : cookieStartBrowser(startCookieStagePipe);
    cookieOwnedCopyFact fact;
    if (tracking && tracking->fact) fact = tracking->fact;
    // The JSON v2 writer: the v2 import's two native sessions with the document's candidates.
    auto owned = rehearseCookieOwnedCopy(
        manager_, dctx, runtime, launcher, check, profileCheck,
        [&](const Context& c, const std::string& dir, const cookieStartBrowser& start, const Browser& b) {
          return runCookieImportV2Native(c, dir, candidates, start, b);
        },
        fact, profile, browser, "cookies_json_v2_rehearsal", "Cookie v2");
    out.result = owned.result;
    if (owned.error) return fail(*owned.error);
    return check(dctx);
  };
  auto ran = run();
  held.reset();
  // Each record is wiped before clear, which would free the memory without overwriting it.
  for (auto& c : candidates) c.Record.wipe();
  candidates.clear();
  if (deadlineCancel) deadlineCancel();
  if (gate && !out.result.CleanupPending) gate->release();
  if (gate && out.result.CleanupPending) keepGateForCleanup(*gate);
  taskInput.wipe();
  std::fill(sealed.begin(), sealed.end(), uint8_t{0});
  if (!ran) out.error = translate(ran.error(), out.result, ctx, false);
  return out;
}

}  // namespace halvestra
