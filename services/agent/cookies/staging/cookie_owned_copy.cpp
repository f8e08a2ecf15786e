/*
 * Runs a cookie rehearsal on a disposable copy of a profile and reports how it ended. Control goes
 * from snapshot to manifest to an empty copy directory, which is then filled, checked and handed
 * to the caller's writer together with a guarded way to start browsers. Once the directory exists,
 * failures no longer return early: they collect in one error while the copy is removed, the
 * caller's check is repeated and the audit row is written.
 */
#include "cookies/staging/cookie_owned_copy.h"

#include <filesystem>

#include "core/audit.h"
#include "core/store.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

Error api(int status, std::string code, std::string message) {
  return Error::fromApi(apiError{status, std::move(code), std::move(message)});
}

// Adds an error behind the one already there.
void addBehind(std::optional<Error>& err, Error next) { err = err ? join(std::move(*err), std::move(next)) : std::move(next); }

}  // namespace

// A failed check returns before the method reaches the browser, so a task that has moved on sends
// no further commands. An empty check lets every call through.
Result<void> cookieImportV2GuardedBrowser::call(const Context& ctx, const std::string& method, const json::Value* params,
                                                json::Value* result) {
  if (check_) {
    if (auto ok = check_(ctx); !ok) return ok;
  }
  return session_->call(ctx, method, params, result);
}

cookieOwnedCopyOutcome rehearseCookieOwnedCopy(Manager& manager, const Context& ctx,
                                               const std::optional<ProfileRuntimeVersion>& runtime,
                                               const cookieStartBrowser& launcher, const cookieOwnedCopyCheck& check,
                                               const cookieOwnedCopyTargetCheck& targetCheck,
                                               const cookieOwnedCopyWriter& writer, const cookieOwnedCopyFact& fact,
                                               const Profile& profile, const Browser& browser,
                                               std::string_view actionPrefix, std::string_view label) {
  cookieOwnedCopyOutcome out;
  cookieOwnedCopyResult& r = out.result;
  r.BrowserVersion = browser.Version;
  auto runCheck = [&](const Context& c) -> Result<void> { return check ? check(c) : Result<void>{}; };

  // Up to the copy: a failure leaves neither a copy nor an audit row.
  auto info = createSnapshot(ctx, manager.root, profile, runtime, "before_cookie_rehearsal");
  if (!info) {
    out.error = info.error();
    return out;
  }
  r.BeforeSnapshotID = info->id;
  // The first call names the snapshot alone, with an empty copy id, because no directory exists
  // yet. A refusal here leaves the snapshot in place and makes no copy.
  if (fact) {
    if (auto recorded = fact(r.BeforeSnapshotID, ""); !recorded) {
      out.error = recorded.error();
      return out;
    }
  }
  // The data key lives in the read manifest, whose buffer is wiped when it goes.
  std::optional<SnapshotManifestRead> snapshot;
  {
    auto read = readSnapshotManifest(manager.root, profile.id, r.BeforeSnapshotID);
    if (!read) {
      out.error = read.error();
      return out;
    }
    snapshot.emplace(std::move(*read));
  }
  auto made = makeCookieStagedCopy(manager.root, profile.id, snapshot->manifest);
  if (!made) {
    out.error = made.error();
    return out;
  }
  const std::string dir = *made;
  // Drops the nine characters of ".restore-", so ".restore-ab12" gives "ab12". The directory name
  // must carry that prefix; substr throws on a name shorter than it.
  r.CopyID = std::filesystem::path(dir).filename().string().substr(std::string_view(".restore-").size());

  // Checks before launching, so no browser starts for a task that is over, then wraps the session
  // so that the same check also precedes each of its calls.
  const cookieStartBrowser guardedStart = [&](const Context& c, const std::string& stagedDir,
                                              const Browser& b) -> Result<std::unique_ptr<cookieStageBrowser>> {
    if (auto ok = runCheck(c); !ok) return fail(ok.error());
    auto session = launcher(c, stagedDir, b);
    if (!session) return fail(session.error());
    return std::unique_ptr<cookieStageBrowser>(std::make_unique<cookieImportV2GuardedBrowser>(std::move(*session), check));
  };
  // Kept in a lambda so that its early returns land on the removal below; a return from the outer
  // function here would leave the copy on disk.
  auto steps = [&]() -> Result<void> {
    if (fact) {
      if (auto recorded = fact(r.BeforeSnapshotID, r.CopyID); !recorded) return recorded;
    }
    if (auto extracted = extractCookieStagedCopy(ctx, *snapshot, dir); !extracted) return extracted;
    // Must stand between extraction and the writer: before it the copy is empty, and after it the
    // browser has changed the files.
    if (targetCheck) {
      if (auto target = targetCheck(ctx, dir); !target) return target;
    }
    if (auto written = writer(ctx, dir, guardedStart, browser); !written) return written;
    return runCheck(ctx);
  };
  auto ran = steps();
  const bool completed = ran.has_value();
  if (!ran) out.error = ran.error();
  // Ends the manifest's lifetime, and with it the data key's, as soon as extraction and the writer
  // no longer need it.
  snapshot.reset();

  if (auto removed = safeRemoveSnapshotTree(manager.root, dir); removed) {
    r.CopyDiscarded = true;
  } else {
    r.CleanupPending = true;
    addBehind(out.error, api(500, "cookie_rehearsal_cleanup_failed",
                             "Cookie v2 排演副本清理失败；原环境未发布，请保留数据根并重启核对"));
  }
  if (ctx.done()) addBehind(out.error, api(408, "request_cancelled", "启动请求已取消，环境未继续启动"));
  // Asked once more because the task may have moved on during the removal; skipped when an error
  // already decides the result.
  if (!out.error && completed) {
    if (auto ok = runCheck(ctx); !ok) out.error = ok.error();
  }
  const bool passed = !out.error && completed;
  const std::string action = std::string(actionPrefix) + (passed ? "_completed" : "_failed");
  const std::string detail =
      "内部 " + std::string(label) +
      (passed ? " 副本重启验证通过且副本已清理；未导入原环境，不记录 Cookie 内容"
              : " 副本排演未完成；未导入原环境，不记录 Cookie 内容或协议错误");
  // The change itself is empty, so only the audit row is written. It comes after the removal
  // because its text says whether the copy was cleaned up, and a failure to write it turns even a
  // passed rehearsal into an error.
  if (auto audited = mutate(manager.store, action, "profile", profile.id, detail,
                            [](Database&) -> Result<void> { return {}; });
      !audited) {
    addBehind(out.error, audited.error());
  }
  return out;
}

}  // namespace halvestra
