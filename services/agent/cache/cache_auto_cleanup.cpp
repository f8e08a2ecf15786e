// The automatic cleanup before a start: the preference read from the settings record, a plan of
// the selected caches, and, when they hold files, the ordinary clear under a fresh operation id.
// The start continues only when nothing was needed or the clear finished completely.
#include <chrono>
#include <mutex>

#include "cache/cache_clear_checks.h"
#include "cache/cache_inventory.h"
#include "cache/cache_restore.h"
#include "cache/cache_service.h"
#include "core/cache_cleanup_policy.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/settings_store.h"
#include "core/strict_json.h"
#include "runtime/manager.h"

namespace halvestra {

// Reports that another cleanup of the same profile is still in flight. It is kept apart from the
// unverified error so that the caller can wait and retry rather than treat the cleanup as failed.
Error cacheAutoCleanupBusyError() {
  return Error::fromApi(apiError{409, "cache_auto_cleanup_busy", "此环境正在执行自动缓存清理，请等待后重试"});
}

// The refusal for almost every other failure on this path; underlying causes are folded into it,
// so the detail of a failed step does not reach the caller.
Error cacheAutoCleanupUnverifiedError() {
  return Error::fromApi(apiError{409, "cache_auto_cleanup_unverified",
                                 "自动缓存清理未能完成完整备份与核验；本次环境未启动，旧归档保留"});
}

namespace {

Error planError() {
  return Error::fromApi(apiError{422, "cache_cleanup_plan_unverified",
                                 "缓存清理计划未完整核对；未备份或删除，原数据与持久门禁保持"});
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

// Whether every family the clear's pre-flight counts holds only operation directories and one of
// them is full: the profile simply has no room for another clear.
bool cacheClearFamiliesFull(const std::string& root, const std::string& profileId) {
  // Turns true once one family reaches its limit, but the loop still visits the remaining
  // families, because a stray name or an unreadable folder in a later one must turn the answer
  // back to false.
  bool full = false;
  for (const auto& [family, limit] : std::initializer_list<std::pair<const char*, size_t>>{
           {"cache-clear-v1", 4}, {"cache-v1", 16}, {"cache-security-v1", 4}, {"cache-reconstruction-v1", 4}}) {
    auto names = cacheClearNamesIfPresent(root + "/backups/" + family + "/" + profileId, 1024);
    // A listing that fails proves nothing about capacity, so the answer is false and the caller
    // goes on to the clear, whose own result then decides the start.
    if (!names) return false;
    if (!*names) continue;
    for (const std::string& n : **names) {
      if (!isID(n)) return false;
    }
    // Reaching the limit already counts as full: 16 operation directories under cache-v1 leave no
    // room for another, while 15 do.
    if ((*names)->size() >= limit) full = true;
  }
  return full;
}

}  // namespace

// Accepts a body of 1 to 4096 bytes. The strict key check runs before the ordinary decoding, and
// the decoded values are then compared with the fixed format, version and strategy. Every failure
// gives the same plan error.
Result<cacheCleanupPlanRequest> parseCacheCleanupPlanRequest(std::span<const uint8_t> body) {
  if (body.empty() || body.size() > 4096) return fail(planError());
  SecureBuffer copy(body);
  if (!cookieTaskV2JSONValid(copy.view(), 4096,
                             {"format", "version", "profileId", "operationId", "categories", "strategy"})) {
    return fail(planError());
  }
  auto value = json::parse(copy.view());
  if (!value) return fail(planError());
  cacheCleanupPlanRequest r;
  if (!json::decodeInto(*value, r)) return fail(planError());
  // The two ids must differ, and the request written out again must also fit in 4096 bytes, not
  // just the text that arrived.
  if (r.format != "halvestra.cache-cleanup-plan-request" || r.version != 1 || !isID(r.profileId) ||
      !isID(r.operationId) || r.profileId == r.operationId || r.strategy != "backup_then_clear_fixed_cache" ||
      !cacheSelectionValid(r.categories) || json::write(json::toValue(r)).size() > 4096) {
    return fail(planError());
  }
  return r;
}

// Builds the plan from one inventory of the selected categories and echoes the request's ids, so
// the caller can tie the counts to its operation. A context that ends during the inventory
// discards the result.
Result<cacheCleanupPlan> CacheService::inspectCacheCleanupPlan(const Context& ctx, std::span<const uint8_t> body) {
  if (ctx.done()) return fail(planError());
  auto request = parseCacheCleanupPlanRequest(body);
  if (!request) return fail(request.error());
  auto inventory = inspectSelectedProfileCache(ctx, request->profileId, request->categories);
  if (!inventory || ctx.done()) return fail(planError());
  cacheCleanupPlan plan;
  plan.format = "halvestra.cache-cleanup-plan";
  plan.version = 1;
  plan.profileId = request->profileId;
  plan.operationId = request->operationId;
  plan.checkedUnix = inventory->checkedUnix;
  plan.profileDataPresent = inventory->profileDataPresent;
  plan.fileCount = inventory->fileCount;
  plan.logicalBytes = inventory->logicalBytes;
  plan.categories = inventory->categories;
  return plan;
}

// Answers true when a completed clear of exactly this selection, not restored since, finished less
// than a day before now. One record that cannot be loaded or proved fails the whole question
// instead of being skipped.
Result<bool> cacheAutoCleanupRecentlyCompleted(const Context& ctx, const std::string& root,
                                               const std::string& profileId, const cacheSelection& selection,
                                               int64_t now) {
  const Error refusal = cacheAutoCleanupUnverifiedError();
  if (ctx.done() || !isID(profileId) || !cacheSelectionValid(selection)) return fail(refusal);
  auto names = cacheClearNamesIfPresent(root + "/backups/cache-clear-v1/" + profileId, 4);
  if (!names) return fail(refusal);
  if (!*names) return false;
  std::optional<int64_t> latest;
  for (const std::string& op : **names) {
    if (ctx.done() || !isID(op)) return fail(refusal);
    auto loaded = loadCacheClearRecord(root, profileId, op);
    if (!loaded) return fail(refusal);
    auto restored = cacheRestoreTerminalForClear(ctx, root, loaded->sealed.bytes(), true, loaded->record);
    if (!restored) return fail(refusal);
    // A marker that is present, or that cannot be read, means this operation's state is not
    // settled, so no answer is given from the history.
    cacheClearMarker marker = cacheClearActive(cacheClearOperationDir(root, profileId, op));
    if (marker.error || marker.present) return fail(refusal);
    // A clear whose restore reached its end put the caches back, so it must not count as a recent
    // cleanup.
    if (*restored) continue;
    if (!loaded->record.completed) return fail(refusal);
    auto proof = cacheClearEvidence(ctx, loaded->record);
    if (!proof) return fail(refusal);
    // The categories come from the verified backup evidence. The comparison below depends on
    // order, so the selection must list its categories in the same order as the backup did.
    cacheSelection categories;
    for (const cacheCategoryInventory& line : proof->backup.categories) categories.push_back(line.category);
    proof->backup.clear();
    if (categories == selection) latest = std::max(latest.value_or(loaded->record.finishedUnix), loaded->record.finishedUnix);
  }
  if (!latest) return false;
  // A finish time up to 300 seconds ahead is tolerated as clock drift; beyond that the record is
  // refused, since a far future time would otherwise suppress the daily cleanup for long.
  if (*latest > now + 300) return fail(refusal);
  // With a finish at 1000000, now = 1086399 gives 86399 and true, while now = 1086400 gives 86400
  // and false, so the cleanup is due again.
  return now - *latest < 86400;
}

Result<void> CacheService::beforeProfileStartCacheCleanupWithPolicy(const Context& ctx, const std::string& profileId,
                                                                    const cachePolicyCheck& policy) {
  const Error refusal = cacheAutoCleanupUnverifiedError();
  if (ctx.done() || !isID(profileId) || !policy) return fail(refusal);
  auto stored = settings(store);
  if (!stored) return fail(refusal);
  CacheCleanupPreferences prefs{stored->cacheCleanupMode, stored->cacheCleanupHttpCache,
                                stored->cacheCleanupCodeCache, stored->cacheCleanupMediaCache, false};
  // An empty mode is treated like the disabled one: the start goes on without touching any cache.
  if (prefs.mode.empty() || prefs.mode == cacheCleanupDisabled) return {};
  if (!validate(prefs)) return fail(refusal);
  // The fixed order http, code, media matters, because the daily check compares this list element
  // by element with earlier clears.
  cacheSelection selection;
  if (prefs.httpCache) selection.push_back("http_cache");
  if (prefs.codeCache) selection.push_back("code_cache");
  if (prefs.mediaCache) selection.push_back("media_cache");
  if (!cacheSelectionValid(selection)) return fail(refusal);
  {
    auto profile = getProfile(store, profileId);
    if (!profile) return fail(refusal);
    // A profile that runs the paired kernel keeps no cache the clear can take; Edge has no media
    // cache. Neither is a reason to refuse the start.
    if (profile->browser == "chromium") return {};
    if (prefs.mediaCache) {
      if (profile->browser == "edge") return {};
      if (profile->browser != "chrome") return fail(refusal);
    }
  }
  const std::string operationId = newID();
  // One limit of 120 seconds covers the daily checks, the plan and the clear together, not each of
  // them.
  auto [cctx, cancel] = withTimeout(ctx, std::chrono::seconds(120));
  GroupTask task;
  {
    // The closing check, the duplicate check and the registration happen under one hold of the
    // manager's lock, so two starts of one profile cannot both pass and shutdown cannot slip in
    // between.
    std::lock_guard lock(manager.mu);
    if (manager.closingLocked()) {
      cancel();
      return fail(refusal);
    }
    if (cacheAutoCleanupInFlight.contains(profileId)) {
      cancel();
      return fail(cacheAutoCleanupBusyError());
    }
    auto entered = autoCleanups.enterLocked(cancel, refusal);
    if (!entered) {
      cancel();
      return fail(entered.error());
    }
    task = std::move(*entered);
    cacheAutoCleanupInFlight[profileId] = operationId;
  }
  // Undoes the registration on every return below. It is declared after the task and the id it
  // refers to, so it is destroyed before them. The context is cancelled before the lock is taken,
  // and the map entry goes only if it still carries this operation's id.
  struct Leave {
    CacheService& s;
    const std::string& profileId;
    const std::string& operationId;
    CancelFunc cancel;
    GroupTask& task;
    ~Leave() {
      cancel();
      std::lock_guard lock(s.manager.mu);
      auto it = s.cacheAutoCleanupInFlight.find(profileId);
      if (it != s.cacheAutoCleanupInFlight.end() && it->second == operationId) s.cacheAutoCleanupInFlight.erase(it);
      task.releaseLocked();
    }
  } leave{*this, profileId, operationId, cancel, task};
  if (cctx.done()) return fail(refusal);
  const bool daily = prefs.mode == cacheCleanupDailyBeforeLaunch;
  if (daily) {
    auto recent = cacheAutoCleanupRecentlyCompleted(cctx, root, profileId, selection, nowUnix());
    if (!recent) return fail(refusal);
    if (*recent) return {};
  }
  {
    // The plan takes the same encoded request path as an outside caller, so it passes the same
    // validation, and it uses the operation id that the clear will carry.
    cacheCleanupPlanRequest planRequest{"halvestra.cache-cleanup-plan-request", 1, profileId, operationId, selection,
                                        "backup_then_clear_fixed_cache"};
    SecureBuffer encoded = SecureBuffer::fromText(json::write(json::toValue(planRequest)));
    auto plan = inspectCacheCleanupPlan(cctx, encoded.bytes());
    encoded.wipe();
    if (!plan || cctx.done()) return fail(refusal);
    if (plan->fileCount == 0) return {};
  }
  // Asked a second time because another clear of the same selection may have finished while the
  // plan was being made.
  if (daily) {
    auto recent = cacheAutoCleanupRecentlyCompleted(cctx, root, profileId, selection, nowUnix());
    if (!recent) return fail(refusal);
    if (*recent) return {};
  }
  // A profile that already holds as many clears as it may keeps its caches; the start goes on.
  if (!cacheClearPreflightCapacity(cctx, root, profileId) && cacheClearFamiliesFull(root, profileId)) return {};
  cacheClearRequest clearRequest{std::string(kCacheClearRequestFormat), 1, profileId, operationId, selection,
                                 "backup_then_clear_fixed_cache", true, true};
  SecureBuffer encoded = SecureBuffer::fromText(json::write(json::toValue(clearRequest)));
  cacheClearFacts facts;
  auto cleared = clearSelectedCacheWithPolicy(cctx, encoded.bytes(), policy, facts);
  encoded.wipe();
  // A returned result alone is not enough: the clear must be complete with no cleanup pending, and
  // both backup and candidate verified, or the start is refused.
  if (!cleared || cctx.done() || !facts.completed || facts.cleanupPending || !facts.backupVerified ||
      !facts.candidateVerified) {
    return fail(refusal);
  }
  return {};
}

}  // namespace halvestra
