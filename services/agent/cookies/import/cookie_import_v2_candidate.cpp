// The candidate step of version 2 imports: the backup restored into a work copy that the
// profile's own trusted browser writes and reads back after a restart, a publication copy rebuilt
// from the backup with only that cookie database, the sealed commit receipt binding the two, and
// the proof of that copy against the live profile, recorded as the job's decision. The same proof
// runs again when the commit starts.
#include <filesystem>
#include <regex>

#include "browsers/browser_trust.h"
#include "browsers/trusted_pipe.h"
#include "cookies/documents/cookie_devtools.h"
#include "cookies/documents/cookie_task_v2_codec.h"
#include "cookies/documents/cookie_task_v2_labels.h"
#include "cookies/import/cookie_import_store.h"
#include "cookies/import/cookie_import_v2_service.h"
#include "cookies/staging/cookie_owned_copy.h"
#include "cookies/staging/cookie_publication_guard.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/staging/cookie_staging.h"
#include "cookies/store/cookie_database.h"
#include "core/audit.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "internal/base/fault_point.h"
#include "internal/platform/durable_files.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"

namespace halvestra {

using namespace cookietaskv2;

namespace {

using namespace std::chrono_literals;

// The proof returns this when its context has ended; `verifyCookieImportV2CandidateRun` also puts
// it in place of whatever result it got.
Error cancelled() { return Error::fromApi(apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"}); }
Error closingRefusal() { return Error::fromApi(conflict("Agent 正在关闭")); }
// Reported when a copy made by the step could not be removed. It then takes the place of the
// step's own result, whether that was a success or another error.
Error recoveryFailed() {
  return Error::fromStartup(StartupError{"operation_recovery_failed",
                                         "Cookie 导入任务与磁盘提交凭据不一致；已停止启动，请保留原数据根核对"});
}
Error browserUnavailable(const char* message) { return Error::fromApi(apiError{422, "browser_unavailable", message}); }

// Whole seconds, with the fraction cut off: 10.9 s gives 10. Each plan read takes a fresh value,
// so a long step is not judged by the time at which it began.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

}  // namespace

// Reads the plan, pins the browser, reserves the profile's data, and only then lets
// `buildCookieImportV2CandidateReserved` touch the disk. The plan read here precedes the
// reservation, so the reserved part compares it with the store again before it relies on it.
Result<void> CookieImportV2Service::buildCookieImportV2Candidate(const Context& ctx, const std::string& id) {
  auto planned = cookieImportExecutionV2Context(manager_.store, ctx, id, unixNow());
  if (!planned || planned->candidates.empty()) return fail(cookieTaskV2Error());
  auto profile = getProfile(manager_.store, planned->input.profileId);
  if (!profile) return fail(profile.error());
  // Copied by value under `mu`, because the entry is still used long after the lock is gone. If no
  // available browser has the profile's ID, `Path` stays empty and stands for "not found".
  Browser entry;
  {
    std::lock_guard lock(manager_.mu);
    for (const Browser& b : manager_.browsers) {
      if (b.Available && b.ID == profile->browser) {
        entry = b;
        break;
      }
    }
  }
  // An empty path is turned into an error without trying to hold anything, so a missing browser
  // and one that cannot be held end in the same 422 below.
  auto held = entry.Path.empty() ? Result<std::shared_ptr<HeldExecutable>>(fail(cookieTaskV2Error()))
                                 : holdBrowserExecutable(entry.Path);
  if (!held) return fail(browserUnavailable("浏览器不可用或正在更新"));
  // One limit of 120 s covers the browser inspection, the restore, the browser runs and the proof
  // together. The same `cancel` goes into the data task, so the step can also be stopped through
  // the reservation.
  auto [stepCtx, cancel] = withTimeout(ctx, 120s);
  auto gate = manager_.reserveSnapshotData(
      profile->id,
      DataTask{.group = &steps_, .cancel = cancel, .refusal = closingRefusal(), .name = id});
  // The reservation's error reaches the caller unchanged, but the timer and the executable hold
  // were taken earlier and have to be given back here.
  if (!gate) {
    cancel();
    held->reset();
    return fail(gate.error());
  }
  Result<void> out = [&]() -> Result<void> {
    // The inspection happens while the executable is held, and its version must equal the one in
    // the plan exactly. A browser updated since the preview therefore ends the step before any
    // copy is made.
    auto proven = inspectTrustedBrowser(stepCtx, entry.Path, profile->browser);
    if (!proven || proven->Version != planned->input.expectedBrowserVersion)
      return fail(browserUnavailable("浏览器签名或版本检查失败"));
    // From here the profile is the one handed out with the reservation. The earlier read served
    // only to find the browser and the profile ID.
    cookieImportV2CandidateRun run{planned->input, gate->profile, *proven, startCookieStagePipe};
    return buildCookieImportV2CandidateReserved(stepCtx, id, planned->candidates, gate->runtimeVersion, run);
  }();
  // The returns inside the lambda leave only the lambda, so these three releases run on success
  // and failure alike. The hold goes last, after the data reservation.
  cancel();
  gate->release();
  held->reset();
  return out;
}

// The caller must already hold the data reservation. Two sibling directories are made under the
// restore parent: a work copy that is removed in every outcome, and a publication copy that is
// kept only once the decision is recorded.
Result<void> CookieImportV2Service::buildCookieImportV2CandidateReserved(
    const Context& ctx, const std::string& id, const std::vector<cookieNativeCandidate>& candidates,
    const std::optional<ProfileRuntimeVersion>& runtime, const cookieImportV2CandidateRun& run) {
  const cookieTaskV2Input& input = run.input;
  const Profile& profile = run.profile;
  auto dir = profileDataPath(manager_.root, profile.id);
  if (!dir) return fail(dir.error());
  // The task as read at the step's start, re-read in full before every browser start and call.
  const cookieOwnedCopyCheck recheck = [&](const Context& c) -> Result<void> {
    auto again = cookieImportExecutionV2Context(manager_.store, c, id, unixNow());
    // Comparing the input alone would miss a plan whose cookies changed, so the candidates are
    // compared too. Any difference ends the step; nothing is merged or adopted from the newer
    // read.
    if (!again || !sameCookieTaskV2Input(again->input, input) || !sameCookieImportV2Candidates(again->candidates, candidates))
      return fail(cookieTaskV2Error());
    return verifyCookieImportV2Target(c, runtime, *dir, input, profile);
  };
  if (auto r = recheck(ctx); !r) return r;
  auto binding = cookieImportBackupV2Context(manager_.store, ctx, id);
  // Two layers are tested: the read may fail, and a read that worked may still find no backup
  // bound to the job. The step needs that backup as its source, so both refuse.
  if (!binding || !*binding) return fail(cookieTaskV2Error());
  const cookieTaskV2BackupBinding backup = **binding;
  auto tree = cookiePublicationTree(ctx, *dir);
  if (!tree) return fail(tree.error());
  if (auto v = verifyCookieImportV2BackupSnapshot(ctx, runtime, *tree, input, profile, backup); !v) return v;
  auto snapshot = readSnapshotManifest(manager_.root, profile.id, backup.snapshotId);
  if (!snapshot) return fail(snapshot.error());
  // The manifest came with an open key. Until the lambda below takes over, every early return has
  // to wipe it by hand; a new return added here needs the same.
  auto parent = restoreParent(manager_.root, profile.id);
  if (!parent) {
    snapshot->key.wipe();
    return fail(parent.error());
  }
  // A negative size is raised to 0 before the cast, since -1 would turn into the largest unsigned
  // value. Even the largest signed size plus a tenth still fits into 64 unsigned bits.
  const uint64_t plain = static_cast<uint64_t>(std::max<int64_t>(snapshot->manifest.plainBytes, 0));
  // The request is the plain size, a tenth more, and a fixed 67108864 bytes. For 1000000000 bytes
  // that is 1000000000 + 100000000 + 67108864 = 1167108864; an empty snapshot still asks for the
  // fixed part.
  if (auto budget = checkDiskBudget(*parent, plain + plain / 10 + 67108864); !budget) {
    snapshot->key.wipe();
    return fail(insufficientStorage());
  }
  const std::string work = *parent + "/.restore-" + newID();
  if (auto made = platform::createPrivateDirectory(work, "the cookie work copy"); !made) {
    snapshot->key.wipe();
    return fail(made.error());
  }
  // Both variables live outside the lambda because the clean-up after it decides by them whether
  // the publication copy has to go.
  std::string publication;
  bool decided = false;
  Result<void> out = [&]() -> Result<void> {
    if (auto x = verifySnapshotArchiveWithTree(ctx, snapshot->archivePath, snapshot->key.bytes(), &work, nullptr,
                                                snapshot->manifest);
        !x)
      return fail(snapshotExtractionError(x.error(), cookieTaskV2Error()));
    // The archive has been read, so the key is dropped before any browser starts. The wipe after
    // the lambda covers the return on a failed extraction.
    snapshot->key.wipe();
    faultPoint("cookie_v2_after_work_copy");
    // The check comes before the launcher, so a changed or cancelled job starts no browser
    // process. The session is then wrapped with the same check, which carries it over to the calls
    // made after the start.
    const cookieStartBrowser guarded = [&](const Context& c, const std::string& d,
                                           const Browser& b) -> Result<std::unique_ptr<cookieStageBrowser>> {
      if (auto r = recheck(c); !r) return fail(r.error());
      auto session = run.launcher(c, d, b);
      if (!session) return fail(session.error());
      return std::unique_ptr<cookieStageBrowser>(
          std::make_unique<cookieImportV2GuardedBrowser>(std::move(*session), recheck));
    };
    if (auto r = runCookieImportV2Native(ctx, work, candidates, guarded, run.browser); !r) return r;
    // The browser runs may have used a good part of the time limit. The job and the live target
    // are checked once more before the publication copy is built from their outcome.
    if (auto r = recheck(ctx); !r) return r;
    cookieRehearsalInput request;
    request.profileId = input.profileId;
    request.expectedUpdatedAt = input.expectedUpdatedAt;
    request.expectedBrowserVersion = input.expectedBrowserVersion;
    request.expectedCookieSHA256 = input.expectedCookieSHA256;
    // The count and the records come from the same vector, so they cannot disagree: two candidates
    // give a count of 2 and two records.
    request.source.cookieCount = static_cast<int64_t>(candidates.size());
    for (const auto& c : candidates) request.source.cookies.push_back(c.Record);
    CookieStagingService staging(manager_);
    auto prepared = staging.prepareCookiePublication(ctx, runtime, *dir, work, request, profile, backup.snapshotId,
                                                     publication);
    if (!prepared) return fail(prepared.error());
    publication = *prepared;
    // Location and hash are taken from the finished publication copy and not from the work copy,
    // so the receipt binds the bytes that are meant to be published.
    auto cookies = inspectCookieClearFile(publication);
    if (!cookies) return fail(cookies.error());
    auto copyTree = cookiePublicationTree(ctx, publication);
    if (!copyTree) return fail(copyTree.error());
    auto treeDigest = cookieImportBackupV2Digest(cookieTaskV2TreeKind, *copyTree);
    if (!treeDigest) return fail(treeDigest.error());
    auto job = getCookieImportJobV2(manager_.store, id);
    if (!job) return fail(job.error());
    cookieTaskV2PublicationBinding bound;
    // `.restore-` has 9 characters, so `.restore-` followed by 32 hex digits leaves just the
    // digits. The proof cuts the name in the same way and compares the result with this ID.
    bound.publicationId = std::filesystem::path(publication).filename().string().substr(9);
    bound.cookieLocation = cookies->preview.location;
    bound.cookieSHA256 = cookies->preview.sha256;
    bound.treeSHA256 = *treeDigest;
    bound.backupDigest = job->backupDigest;
    bound.createdAt = now();
    // The blob is returned by value so that sealing happens after the connection is given back. A
    // missing row and a column that is not a blob are both refused.
    auto slot = manager_.store.withConnection([&](Database& db) -> Result<Blob> {
      const SqlValue args[] = {id};
      auto row = db.queryRow("SELECT request_fingerprint FROM cookie_import_jobs WHERE id=? AND input_version=2", args);
      if (!row) return fail(dbErr(row.error()));
      if (!*row || !std::get_if<Blob>(&(**row)[0])) return fail(cookieTaskV2Error());
      return std::get<Blob>((**row)[0]);
    });
    if (!slot) return fail(slot.error());
    auto receipt = protectCookieTaskV2CommitReceipt(*slot, bound, cookieImportV2Identity(*job));
    // Wiped before the receipt is tested, so a failed sealing leaves nothing behind either.
    wipeBlob(*slot);
    if (!receipt) return fail(cookieTaskV2Error());
    // The proof calls this as its last act and passes the binding it validated itself. The receipt
    // is captured by reference, so it may be wiped only after the proof has returned.
    const cookieImportV2Recorder recorder = [&](const Context& c,
                                                const cookieTaskV2PublicationBinding& b) -> Result<void> {
      return recordCookieImportDecisionV2Context(manager_.store, c, id, *receipt, b);
    };
    auto verified = verifyCookieImportV2CandidateReserved(ctx, id, publication, runtime, recorder, *receipt, profile);
    wipeBlob(*receipt);
    if (!verified) return fail(verified.error());
    // Set only after the proof and its recorder both succeeded. Any earlier return leaves it
    // false, and the publication copy is removed below.
    decided = true;
    faultPoint("cookie_v2_after_decision");
    return {};
  }();
  snapshot->key.wipe();
  bool clean = static_cast<bool>(safeRemoveSnapshotTree(*parent, work));
  // The removal stands left of `&& clean` on purpose. With the operands swapped, a work copy that
  // could not be removed would short-circuit the expression and the publication copy would not
  // even be tried.
  if (!decided && !publication.empty()) clean = static_cast<bool>(safeRemoveSnapshotTree(*parent, publication)) && clean;
  // A leftover directory outranks the result in `out`. The job is marked for clean-up if it has no
  // commit receipt yet, and a failure of that marking does not change the error returned.
  if (!clean) {
    (void)markCookieImportWorkerCleanupV2(manager_.store, id);
    return fail(recoveryFailed());
  }
  return out;
}

// Proves the copy in a fixed order: receipt, plan, path, live data against the backup's digests,
// the copy against both, then everything that could have moved a second time. Only after that is
// the recorder called. The caller must hold the data reservation, since nothing here takes it.
Result<cookieTaskV2PublicationBinding> CookieImportV2Service::verifyCookieImportV2CandidateReserved(
    const Context& ctx, const std::string& id, const std::string& publication,
    const std::optional<ProfileRuntimeVersion>& runtime, const cookieImportV2Recorder& recorder,
    std::span<const uint8_t> receipt, const Profile& profile) {
  auto bound = validateCookieImportCommitV2Context(manager_.store, ctx, id, receipt);
  if (!bound) return fail(bound.error());
  auto planned = cookieImportExecutionV2Context(manager_.store, ctx, id, unixNow());
  if (!planned || planned->input.profileId != profile.id) return fail(cookieTaskV2Error());
  auto parent = restoreParent(manager_.root, profile.id);
  if (!parent) return fail(cookieTaskV2Error());
  {
    static const std::regex hex("^[a-f0-9]{32}$");
    const std::filesystem::path p(publication);
    const std::string name = p.filename().string();
    // The parent is compared exactly: a case-sensitive file system holds one spelling only.
    if (!p.is_absolute() || p.lexically_normal().string() != publication || p.parent_path().string() != *parent ||
        !name.starts_with(".restore-") || !std::regex_match(name.substr(9), hex) ||
        name.substr(9) != bound->publicationId || !sameResolvedPath(publication))
      return fail(cookieTaskV2Error());
  }
  auto dir = profileDataPath(manager_.root, profile.id);
  if (!dir) return fail(dir.error());
  auto binding = cookieImportBackupV2Context(manager_.store, ctx, id);
  if (!binding || !*binding) return fail(cookieTaskV2Error());
  const cookieTaskV2BackupBinding backup = **binding;
  auto live = cookiePublicationTree(ctx, *dir);
  if (!live) return fail(live.error());
  {
    // The live tree, the profile and the runtime version must still hash to what the backup
    // recorded. Otherwise the copy, rebuilt from that backup, would replace data that has since
    // changed.
    auto treeDigest = cookieImportBackupV2Digest(cookieTaskV2TreeKind, *live);
    if (!treeDigest || *treeDigest != backup.originalTreeSHA256) return fail(cookieTaskV2Error());
    auto profileDigest = cookieImportBackupV2Digest(cookieTaskV2ProfileKind, profile);
    if (!profileDigest || *profileDigest != backup.profileSHA256) return fail(cookieTaskV2Error());
    // An absent runtime version is hashed as an empty JSON value instead of being skipped, so its
    // absence is compared with the backup like any other state.
    auto runtimeDigest = runtime ? cookieImportBackupV2Digest(cookieTaskV2RuntimeKind, *runtime)
                                 : cookieImportBackupV2Digest(cookieTaskV2RuntimeKind, json::Value());
    if (!runtimeDigest || *runtimeDigest != backup.runtimeSHA256) return fail(cookieTaskV2Error());
  }
  // Stricter than the check used while building: it opens the receipt again as well and wants the
  // very same binding. It runs once before the expensive inspections and once after them.
  auto recheck = [&]() -> Result<void> {
    auto again = validateCookieImportCommitV2Context(manager_.store, ctx, id, receipt);
    if (!again || !(*again == *bound)) return fail(cookieTaskV2Error());
    auto reopened = cookieImportExecutionV2Context(manager_.store, ctx, id, unixNow());
    if (!reopened || !sameCookieTaskV2Input(reopened->input, planned->input) ||
        !sameCookieImportV2Candidates(reopened->candidates, planned->candidates))
      return fail(cookieTaskV2Error());
    return verifyCookieImportV2Target(ctx, runtime, *dir, planned->input, profile);
  };
  if (auto r = recheck(); !r) return fail(r.error());
  if (auto v = verifyCookieImportV2BackupSnapshot(ctx, runtime, *live, planned->input, profile, backup); !v)
    return fail(v.error());
  auto proof = inspectCookiePublicationV2(ctx, *dir, publication, planned->candidates);
  if (!proof || proof->location != bound->cookieLocation || proof->candidateSHA256 != bound->cookieSHA256)
    return fail(cookieTaskV2Error());
  auto copyTree = cookiePublicationTree(ctx, publication);
  // The two trees are compared with the cookie database's location given as the expected
  // difference. The digest below then ties the whole copy, that database included, to the receipt.
  if (!copyTree || !cookiePublicationTreeMatches(*live, *copyTree, proof->location)) return fail(cookieTaskV2Error());
  auto copyDigest = cookieImportBackupV2Digest(cookieTaskV2TreeKind, *copyTree);
  if (!copyDigest || *copyDigest != bound->treeSHA256) return fail(cookieTaskV2Error());
  if (auto r = recheck(); !r) return fail(r.error());
  // Both trees are read a second time and compared with the first reading, so a file changed while
  // the inspections ran is noticed before a decision is written.
  auto liveAgain = cookiePublicationTree(ctx, *dir);
  auto copyAgain = cookiePublicationTree(ctx, publication);
  if (!liveAgain || !copyAgain || *liveAgain != *live || *copyAgain != *copyTree) return fail(cookieTaskV2Error());
  // The last look at the context before the recorder, so a cancellation seen here leaves no
  // decision behind.
  if (ctx.done()) return fail(cancelled());
  // An empty recorder is allowed: the proof then runs in full and merely returns the binding.
  if (recorder) {
    if (auto r = recorder(ctx, *bound); !r) return fail(r.error());
  }
  return *bound;
}

// Takes the reservation itself, unlike the reserved proof it calls. It must therefore not be
// called by code that expects its own reservation to be used.
Result<cookieTaskV2PublicationBinding> CookieImportV2Service::verifyCookieImportV2CandidateRun(
    const Context& ctx, const std::string& id, const std::string& publication, const cookieImportV2Recorder& recorder,
    std::span<const uint8_t> receipt) {
  // Looks at the caller's context, not at the one with the time limit. If the 120 s run out while
  // the caller is still active, the proof's cancellation error becomes the general task error; if
  // the caller has ended, even a successful proof is reported as cancelled.
  auto normalised = [&](Result<cookieTaskV2PublicationBinding> r) -> Result<cookieTaskV2PublicationBinding> {
    if (ctx.done()) return fail(cancelled());
    if (!r) return fail(cookieTaskV2Error());
    return r;
  };
  // A context that already carries one of these task keys belongs to other cookie work. It is
  // refused before the store is read or the profile reserved.
  if (ctx.value(&cookieImportTaskKey) || ctx.value(&cookieRehearsalTaskKey) ||
      ctx.value(&cookieRehearsalExpectationKey) || ctx.value(&cookieImportTaskPolicyKey))
    return fail(cookieTaskV2Error());
  // A receipt that does not validate is turned away before the reservation is taken. The reserved
  // proof validates it again, because the job may change in between.
  if (auto bound = validateCookieImportCommitV2Context(manager_.store, ctx, id, receipt); !bound)
    return normalised(fail(bound.error()));
  auto planned = cookieImportExecutionV2Context(manager_.store, ctx, id, unixNow());
  if (!planned) return normalised(fail(planned.error()));
  auto [stepCtx, cancel] = withTimeout(ctx, 120s);
  auto gate = manager_.reserveSnapshotData(
      planned->input.profileId,
      DataTask{.group = &steps_, .cancel = cancel, .refusal = cookieTaskV2Error(), .name = id});
  if (!gate) {
    cancel();
    return normalised(fail(gate.error()));
  }
  auto out =
      verifyCookieImportV2CandidateReserved(stepCtx, id, publication, gate->runtimeVersion, recorder, receipt, gate->profile);
  cancel();
  gate->release();
  return normalised(std::move(out));
}

// The conditions in the statement do the guarding: a job with a commit receipt, or in another
// state or stage, keeps its row. Matching no row is not an error, and a repeated call on a job
// already in `worker_cleanup` only renews `updated_at`.
Result<void> markCookieImportWorkerCleanupV2(Store& store, const std::string& id) {
  return store.withConnection([&](Database& db) -> Result<void> {
    const SqlValue args[] = {now(), id};
    auto r = db.execute(
        "UPDATE cookie_import_jobs SET stage='worker_cleanup',updated_at=? WHERE id=? AND input_version=2 AND "
        "plan_ready=1 AND state IN ('running','cancelling') AND stage IN ('planned','cancelling','worker_cleanup') "
        "AND commit_receipt IS NULL",
        args);
    if (!r) return fail(r.error());
    return {};
  });
}

}  // namespace halvestra
