// The backup step of version 2 imports: the selection again, the "before_cookie_import"
// snapshot, its proof by an extracted copy compared file by file with the live profile, and the
// binding sealed into the job's credential slot.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cookies/documents/cookie_conflicts.h"
#include "cookies/documents/cookie_task_v2_codec.h"
#include "cookies/documents/cookie_task_v2_labels.h"
#include "cookies/import/cookie_import_store.h"
#include "cookies/import/cookie_import_v2_service.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "cookies/store/cookie_database.h"
#include "core/audit.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "internal/base/fault_point.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"

namespace halvestra {

using namespace cookietaskv2;

namespace {

using namespace std::chrono_literals;

// Used when the context has ended before the work starts, after the binding is stored, or inside
// the recording transaction before its commit.
Error cancelled() { return Error::fromApi(apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"}); }
Error closingRefusal() { return Error::fromApi(conflict("Agent 正在关闭")); }
// Reports that the live profile no longer matches the file tree taken before the backup. It is a
// 409 of its own, apart from cookieTaskV2Error, which covers records that do not fit each other.
Error treeMoved() { return Error::fromApi(conflict("原浏览数据与备份不一致，请重新核对")); }
Error backupFailed() {
  return Error::fromApi(
      apiError{500, "cookie_import_v2_backup_failed", "Cookie v2 备份准备未完成；原环境未提交，请保留数据根"});
}
Error cleanupFailed() {
  return Error::fromApi(apiError{500, "cookie_import_v2_backup_cleanup_failed",
                                 "Cookie v2 备份校验副本清理失败；原环境未提交，请保留数据根并重启核对"});
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

// Returns the manifest exactly as stored. The binding's digest is taken over these bytes, so
// parsing and encoding again could change the digest without any change in meaning.
Result<std::string> readManifestBytes(const std::string& root, const std::string& profileId,
                                      const std::string& snapshotId) {
  auto dir = snapshotDirectory(root, profileId, snapshotId);
  if (!dir) return fail(dir.error());
  std::ifstream in(*dir + "/manifest.json", std::ios::binary);
  if (!in) return fail(cookieTaskV2Error());
  std::ostringstream s;
  s << in.rdbuf();
  if (!in.good() && !in.eof()) return fail(cookieTaskV2Error());
  return s.str();
}

// The cookie database of dir: its location relative to dir and its digest, both empty without one.
Result<std::pair<std::string, std::string>> cookieStoreOf(const std::string& dir) {
  auto cookies = inspectCookieClearFile(dir);
  if (!cookies) {
    const apiError* a = findApiError(cookies.error());
    // A profile without a cookie database is a valid state, so this one code becomes a pair of
    // empty strings. Such a profile matches a copy that has no database either; any other error is
    // passed on.
    if (a && a->Code == "cookies_missing") return std::pair<std::string, std::string>{};
    return fail(cookies.error());
  }
  return std::pair{cookies->preview.location, cookies->preview.sha256};
}

// A coded error as it is, anything else as the backup's own failure.
Error coded(const Error& e) { return findApiError(e) ? e : backupFailed(); }

}  // namespace

// Proves that a snapshot can stand in for the live profile. The manifest is held against the
// binding, the profile and the runtime record; then the archive is extracted to a scratch
// directory, whose target check, cookie store and file tree must match. The scratch copy is
// removed whether the proof succeeds or fails.
Result<void> CookieImportV2Service::verifyCookieImportV2BackupSnapshot(
    const Context& ctx, const std::optional<ProfileRuntimeVersion>& runtime,
    const std::map<std::string, std::string>& tree, const cookieTaskV2Input& input, const Profile& profile,
    const cookieTaskV2BackupBinding& binding) {
  auto read = readSnapshotManifest(manager_.root, profile.id, binding.snapshotId);
  if (!read) return fail(cookieTaskV2Error());
  const snapshotManifest& m = read->manifest;
  auto bytes = readManifestBytes(manager_.root, profile.id, binding.snapshotId);
  if (!bytes) return fail(bytes.error());
  // The digest fixes the whole manifest, but the binding also carries single values from it. Those
  // are compared one by one, so a binding with the right digest and a wrong version or archive
  // digest is still refused.
  if (cookieImportBackupV2RawDigest(cookieTaskV2ManifestKind, *bytes) != binding.manifestSHA256 ||
      m.archiveSha256 != binding.archiveSHA256 || m.source != "before_cookie_import" ||
      m.createdAt != binding.createdAt || m.browser != binding.browserProduct ||
      m.browserVersion != binding.browserVersion || m.dataFormatVersion != binding.dataFormatVersion)
    return fail(cookieTaskV2Error());
  if (m.browser != profile.browser) {
    return fail(Error::fromApi(
        apiError{409, "snapshot_browser_mismatch", "快照浏览器产品与当前环境不一致，原数据未修改"}));
  }
  // With a runtime record, both version and data format must be equal. Without one, the manifest
  // must be just as blank, with an empty version and format 0; a snapshot that names a version is
  // then refused.
  if (runtime) {
    if (m.browserVersion != runtime->browserVersion || m.dataFormatVersion != runtime->dataFormatVersion) {
      return fail(Error::fromApi(apiError{409, "snapshot_version_mismatch",
                                          "快照与当前浏览器数据版本不同，原数据未修改；请使用匹配的版本恢复"}));
    }
  } else if (!m.browserVersion.empty() || m.dataFormatVersion != 0) {
    return fail(
        Error::fromApi(apiError{409, "snapshot_version_mismatch", "当前环境缺少相同的浏览器版本记录，原数据未修改"}));
  }
  auto parent = restoreParent(manager_.root, profile.id);
  if (!parent) return fail(parent.error());
  // A negative size is raised to 0 before the cast, since -1 would otherwise become the largest
  // unsigned value.
  const uint64_t plain = static_cast<uint64_t>(std::max<int64_t>(m.plainBytes, 0));
  // Asks for the plain size, a tenth more and a fixed 67108864 bytes. For 100000000 plain bytes
  // that is 100000000 + 10000000 + 67108864 = 177108864.
  if (auto budget = checkDiskBudget(*parent, plain + plain / 10 + 67108864); !budget) return fail(budget.error());
  const std::string copy = *parent + "/.restore-" + newID();
  std::error_code ec;
  // A name that already exists makes create_directory return false, which counts as a failure, so
  // the archive is not unpacked over existing files.
  if (!std::filesystem::create_directory(copy, ec) || ec) return fail(backupFailed());
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all, ec);
  // Runs as a lambda so that each failure lands in out and still passes the removal below. The
  // result of setting the permissions is tested inside for the same reason: returning before this
  // point would leave the directory behind.
  Result<void> out = [&]() -> Result<void> {
    if (ec) return fail(backupFailed());
    if (auto x = verifySnapshotArchiveWithTree(ctx, read->archivePath, read->key.bytes(), &copy, nullptr, m); !x)
      return fail(snapshotExtractionError(x.error(), cookieTaskV2Error()));
    faultPoint("cookie_v2_verification_copy");
    // The same check that sameJob makes on the live directory, here on the extracted copy, so both
    // must be acceptable targets for this input.
    if (auto t = verifyCookieImportV2Target(ctx, runtime, copy, input, profile); !t) return fail(t.error());
    auto store = cookieStoreOf(copy);
    if (!store || store->first != binding.targetCookieLocation || store->second != binding.targetCookieSHA256)
      return fail(cookieTaskV2Error());
    auto copied = cookiePublicationTree(ctx, copy);
    // The file map is compared with the caller's tree of the live profile, then its digest with
    // the binding. The first ties the copy to the present data, the second ties the stored binding
    // to that same data.
    if (!copied || *copied != tree) return fail(cookieTaskV2Error());
    auto digest = cookieImportBackupV2Digest(cookieTaskV2TreeKind, *copied);
    if (!digest || *digest != binding.originalTreeSHA256) return fail(cookieTaskV2Error());
    return {};
  }();
  // A copy that cannot be removed turns even a successful proof into a failure, because extracted
  // profile data would stay on disk. If the proof had failed too, both errors are joined so that
  // neither is lost.
  if (auto removed = safeRemoveSnapshotTree(*parent, copy); !removed) {
    return fail(out ? cleanupFailed() : join(out.error(), cleanupFailed()));
  }
  return out;
}

// Collects the binding from the manifest, the job row, the sealed plan and the live profile
// directory. It does not prove that they agree: prepareCookieImportV2BackupRun verifies the result
// against the archive, and recordCookieImportBackupV2Context checks it against the stored rows.
Result<cookieTaskV2BackupBinding> CookieImportV2Service::cookieImportV2BackupBinding(
    const Context& ctx, const std::string& id, const std::string& snapshotId,
    const std::map<std::string, std::string>& tree, const cookieTaskV2Input& input, const std::string& profileDigest,
    const std::string& runtimeDigest) {
  auto read = readSnapshotManifest(manager_.root, input.profileId, snapshotId);
  if (!read) return fail(read.error());
  // Copied rather than referenced, and the key is wiped right after, since the rest of this method
  // needs only the manifest's values.
  const snapshotManifest m = read->manifest;
  read->key.wipe();
  auto bytes = readManifestBytes(manager_.root, input.profileId, snapshotId);
  if (!bytes) return fail(bytes.error());
  auto job = getCookieImportJobV2(manager_.store, id);
  if (!job) return fail(job.error());
  auto receipt = manager_.store.withConnection([&](Database& db) -> Result<Blob> {
    const SqlValue args[] = {id};
    auto row = db.queryRow("SELECT plan_receipt FROM cookie_import_jobs WHERE id=? AND input_version=2", args);
    if (!row) return fail(dbErr(row.error()));
    // A missing row and a column that holds no blob, such as NULL before planning, end the same
    // way: without a sealed plan there is no selection to bind.
    if (!*row || !std::get_if<Blob>(&(**row)[0])) return fail(cookieTaskV2Error());
    return std::get<Blob>((**row)[0]);
  });
  if (!receipt) return fail(receipt.error());
  auto planText = openCookieTaskV2Secret(*receipt, cookieTaskV2PlanLimit);
  if (!planText) return fail(planText.error());
  // Decoded against the identity built from the job row, not on its own, so the plan has to fit
  // the job it was read with.
  auto plan = decodeCookieTaskV2Plan(planText->view(), cookieImportV2Identity(*job));
  if (!plan) return fail(plan.error());
  auto dir = profileDataPath(manager_.root, input.profileId);
  if (!dir) return fail(dir.error());
  auto store = cookieStoreOf(*dir);
  if (!store) return fail(store.error());
  auto treeDigest = cookieImportBackupV2Digest(cookieTaskV2TreeKind, tree);
  if (!treeDigest) return fail(treeDigest.error());
  (void)ctx;
  cookieTaskV2BackupBinding b;
  b.snapshotId = snapshotId;
  b.manifestSHA256 = cookieImportBackupV2RawDigest(cookieTaskV2ManifestKind, *bytes);
  b.archiveSHA256 = m.archiveSha256;
  b.originalTreeSHA256 = *treeDigest;
  b.profileSHA256 = profileDigest;
  b.runtimeSHA256 = runtimeDigest;
  b.browserProduct = m.browser;
  b.browserVersion = m.browserVersion;
  // Comes from the request, while browserVersion above comes from the manifest. Recording requires
  // the manifest's version to equal the expected one, so the two are equal in any binding that
  // gets stored.
  b.lastVersion = input.expectedBrowserVersion;
  b.expectedUpdatedAt = input.expectedUpdatedAt;
  b.targetCookieLocation = store->first;
  b.targetCookieSHA256 = store->second;
  b.createdAt = m.createdAt;
  b.selectionDigest = plan->selectionDigest;
  b.dataFormatVersion = m.dataFormatVersion;
  // The counts come from the job row and the selection digest from the sealed plan. Recording
  // compares each with its source again inside the transaction.
  b.candidateCount = job->candidateCount;
  b.skippedCount = job->skippedCount;
  return b;
}

// Takes a planned job to a proven and recorded backup. It reserves the profile's data, repeats the
// selection, notes the file tree, makes and verifies a snapshot, stores the binding and reads it
// back. Job and tree are checked again between the long steps, as either may change meanwhile. A
// run that finds a stored binding proves that one instead of making another snapshot.
Result<void> CookieImportV2Service::prepareCookieImportV2BackupRun(const Context& ctx, const std::string& id) {
  if (ctx.done()) return fail(cancelled());
  // The input and candidates read here are the baseline: sameJob compares each later reading with
  // them.
  auto planned = cookieImportExecutionV2Context(manager_.store, ctx, id, unixNow());
  if (!planned) return fail(coded(planned.error()));
  // Bounds the whole step at 120 seconds. cancel has to be called on each way out, both when the
  // reservation is refused and after the work has returned.
  auto [stepCtx, cancel] = withTimeout(ctx, 120s);
  // Holds the profile's data until gate->release() below. The reservation also hands over the
  // profile and runtime record that all later checks use as their reference.
  auto gate = manager_.reserveSnapshotData(
      planned->input.profileId,
      DataTask{.group = &steps_, .cancel = cancel, .refusal = closingRefusal(), .name = id});
  if (!gate) {
    cancel();
    return fail(gate.error());
  }
  const Context& step = stepCtx;
  const cookieTaskV2Input& input = planned->input;
  // Reads job and profile afresh and fails if anything differs from the start of the run, then
  // checks the given directory as a target. Comparing the profile as JSON covers each encoded
  // member without a list here that could fall behind the type.
  auto sameJob = [&](const std::string& dir) -> Result<void> {
    auto again = cookieImportExecutionV2Context(manager_.store, step, id, unixNow());
    if (!again) return fail(again.error());
    auto profile = getProfile(manager_.store, gate->profile.id);
    if (!profile || !sameCookieTaskV2Input(again->input, input) || !sameCookieImportV2Candidates(again->candidates, planned->candidates) ||
        json::toValue(*profile) != json::toValue(gate->profile))
      return fail(cookieTaskV2Error());
    return verifyCookieImportV2Target(step, gate->runtimeVersion, dir, input, gate->profile);
  };
  Result<void> out = [&]() -> Result<void> {
    auto dir = profileDataPath(manager_.root, gate->profile.id);
    if (!dir) return fail(dir.error());
    if (auto r = sameJob(*dir); !r) return r;
    // The keys keep the order of the source cookies, because the positions returned by the
    // selection are used below as indexes into that same list.
    std::vector<cookieConflictKey> keys;
    for (const auto& r : input.source.cookies) keys.push_back(cookieRecordKey(r.record));
    auto selection = planCookieConflictSelection(step, *dir, keys, input.conflictPolicy);
    if (!selection) return fail(selection.error());
    // The live cookie database must still have the digest that the request was made for, and the
    // repeated selection must be as long as the planned one. The loop below relies on that equal
    // length when it indexes both lists.
    if (selection->targetSHA256 != input.expectedCookieSHA256 ||
        selection->positions.size() != planned->candidates.size())
      return fail(cookieTaskV2Error());
    // Pairs the i-th selected position with the i-th planned candidate. With three source cookies
    // and positions 0 and 2, candidate 0 is compared with source cookie 0 and candidate 1 with
    // source cookie 2.
    for (size_t i = 0; i < selection->positions.size(); ++i) {
      const auto& r = input.source.cookies[static_cast<size_t>(selection->positions[i])];
      std::vector<cookieNativeCandidate> one{{r.record, r.sameSite, true}};
      std::vector<cookieNativeCandidate> held{planned->candidates[i]};
      if (!sameCookieImportV2Candidates(one, held)) return fail(cookieTaskV2Error());
    }
    if (auto r = sameJob(*dir); !r) return r;
    // With nothing selected there is nothing to protect, so the run succeeds without a snapshot or
    // binding. The check just before makes sure that this answer rests on an unchanged job and
    // profile.
    if (planned->candidates.empty()) return {};
    // Taken before the snapshot. The extracted copy and each later look at the live directory are
    // compared with this map, so a file changed while the snapshot was being made shows up as a
    // difference.
    auto tree = cookiePublicationTree(step, *dir);
    if (!tree) return fail(tree.error());
    auto profileDigest = cookieImportBackupV2Digest(cookieTaskV2ProfileKind, gate->profile);
    if (!profileDigest) return fail(profileDigest.error());
    // A profile without a runtime record gets the digest of JSON null, so its absence is bound
    // like a value and a record that appears later no longer matches.
    auto runtimeDigest = gate->runtimeVersion
                             ? cookieImportBackupV2Digest(cookieTaskV2RuntimeKind, *gate->runtimeVersion)
                             : cookieImportBackupV2Digest(cookieTaskV2RuntimeKind, json::Value());
    if (!runtimeDigest) return fail(runtimeDigest.error());
    // Walks the live directory again. A walk that fails is reported like a changed tree, since
    // equality could not be shown.
    auto unchanged = [&]() -> Result<void> {
      auto again = cookiePublicationTree(step, *dir);
      if (!again || *again != *tree) return fail(treeMoved());
      return {};
    };
    auto recorded = cookieImportBackupV2Context(manager_.store, step, id);
    if (!recorded) return fail(recorded.error());
    // An earlier run got as far as recording. Its binding is used again only if the tree, profile
    // and runtime digests still match the present ones and the snapshot passes the full
    // verification.
    if (*recorded) {
      const cookieTaskV2BackupBinding& b = **recorded;
      auto treeDigest = cookieImportBackupV2Digest(cookieTaskV2TreeKind, *tree);
      if (!treeDigest || b.originalTreeSHA256 != *treeDigest || b.profileSHA256 != *profileDigest ||
          b.runtimeSHA256 != *runtimeDigest)
        return fail(cookieTaskV2Error());
      if (auto v = verifyCookieImportV2BackupSnapshot(step, gate->runtimeVersion, *tree, input, gate->profile, b); !v)
        return v;
      if (auto r = sameJob(*dir); !r) return r;
      return unchanged();
    }
    // The source label must stay the same string that the verification expects in the manifest, or
    // the new snapshot would be refused.
    auto snapshot = createSnapshot(step, manager_.root, gate->profile, gate->runtimeVersion, "before_cookie_import");
    if (!snapshot) return fail(snapshot.error());
    faultPoint("cookie_v2_after_snapshot");
    auto binding = cookieImportV2BackupBinding(step, id, snapshot->id, *tree, input, *profileDigest, *runtimeDigest);
    if (!binding) return fail(binding.error());
    // The archive is extracted and proven twice, with the job checked in between. The second pass
    // shows that the snapshot still holds after that check; the recording step then reads the
    // job's rows once more itself.
    for (int pass = 0; pass < 2; ++pass) {
      if (auto v = verifyCookieImportV2BackupSnapshot(step, gate->runtimeVersion, *tree, input, gate->profile,
                                                      *binding);
          !v)
        return v;
      if (pass == 0) {
        if (auto r = sameJob(*dir); !r) return r;
      }
    }
    if (auto r = unchanged(); !r) return r;
    if (auto r = recordCookieImportBackupV2Context(manager_.store, step, id, planned->candidates, input, *binding); !r)
      return r;
    faultPoint("cookie_v2_after_backup_record");
    // A cancel noticed here does not undo the record, which is already committed. The next run
    // finds the binding and takes the branch for a recorded backup.
    if (step.done()) return fail(cancelled());
    // Read back from the row, so success depends on what is really stored and not on the binding
    // in memory.
    auto back = cookieImportBackupV2Context(manager_.store, step, id);
    if (!back || !*back || !(**back == *binding)) return fail(cookieTaskV2Error());
    if (auto r = sameJob(*dir); !r) return r;
    return unchanged();
  }();
  // Reached by success and failure alike, because the work above returns into out. An early return
  // added outside that lambda would have to cancel and release by itself.
  cancel();
  gate->release();
  if (!out) return fail(coded(out.error()));
  return {};
}

// Seals the binding into the job's credential in one transaction. It trusts none of its arguments:
// input, candidates, plan, profile and runtime are read again on this connection and compared
// first. Repeating the call with the same binding changes nothing, while a different one is a 409.
Result<void> recordCookieImportBackupV2Context(Store& store, const Context& ctx, const std::string& id,
                                               const std::vector<cookieNativeCandidate>& candidates,
                                               const cookieTaskV2Input& input,
                                               const cookieTaskV2BackupBinding& binding) {
  if (ctx.done()) return fail(cancelled());
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  // Read once, so the payload and the plan are both opened against the same moment.
  const int64_t now_ = unixNow();
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    const SqlValue idArgs[] = {id};
    auto row = db.queryRow(
        std::string("SELECT ") + cookieImportJobColumns + " FROM cookie_import_jobs WHERE id=? AND input_version=2",
        idArgs);
    if (!row) return fail(dbErr(row.error()));
    if (!*row) return fail(notFound());
    const cookieImportJob job = scanCookieImportJob(**row);
    const cookieTaskV2Identity identity = cookieImportV2Identity(job);
    auto opened = cookieImportPayloadV2Row(db, now_, job);
    if (!opened || !job.planReady || !sameCookieTaskV2Input(*opened, input)) return fail(cookieTaskV2Error());
    auto sealed = db.queryRow(
        "SELECT request_fingerprint,plan_receipt FROM cookie_import_jobs WHERE id=? AND input_version=2", idArgs);
    if (!sealed) return fail(dbErr(sealed.error()));
    const Blob* fingerprint = *sealed ? std::get_if<Blob>(&(**sealed)[0]) : nullptr;
    const Blob* receipt = *sealed ? std::get_if<Blob>(&(**sealed)[1]) : nullptr;
    if (!fingerprint || !receipt) return fail(cookieTaskV2Error());
    auto plannedNow = unprotectCookieTaskV2Plan(*fingerprint, *receipt, now_, input, identity);
    // An empty plan is refused as well. prepareCookieImportV2BackupRun returns before this point
    // when nothing is selected, so a binding always belongs to at least one candidate.
    if (!plannedNow || plannedNow->empty() || !sameCookieImportV2Candidates(*plannedNow, candidates)) return fail(cookieTaskV2Error());
    auto slot = openCookieTaskV2Secret(*fingerprint, cookieTaskV2CredentialLimit);
    if (!slot) return fail(cookieTaskV2Error());
    auto stored = decodeCookieTaskV2StoredCredential(slot->view(), identity);
    if (!stored) return fail(stored.error());
    auto planText = openCookieTaskV2Secret(*receipt, cookieTaskV2PlanLimit);
    if (!planText) return fail(cookieTaskV2Error());
    auto plan = decodeCookieTaskV2Plan(planText->view(), identity);
    // Ties the binding to the job's counts, the sealed plan's digest and the request. The cookie
    // digest must be the expected one, so a backup of a different cookie state cannot be recorded.
    if (!plan || binding.candidateCount != job.candidateCount || binding.skippedCount != job.skippedCount ||
        binding.selectionDigest != plan->selectionDigest || binding.expectedUpdatedAt != input.expectedUpdatedAt ||
        binding.browserVersion != input.expectedBrowserVersion ||
        binding.targetCookieSHA256 != input.expectedCookieSHA256)
      return fail(cookieTaskV2Error());
    auto profile = getProfileTx(db, job.profileId);
    if (!profile) return fail(profile.error());
    const SqlValue profileArgs[] = {job.profileId};
    auto runtimeRow = db.queryRow(
        "SELECT browser_product,browser_version,data_format_version,last_used_at FROM profile_runtime_versions "
        "WHERE profile_id=?",
        profileArgs);
    // Recording needs a runtime record. The snapshot check also accepts a profile without one, but
    // such a job ends here.
    if (!runtimeRow || !*runtimeRow) return fail(cookieTaskV2Error());
    ProfileRuntimeVersion runtime{textOf((**runtimeRow)[0]), textOf((**runtimeRow)[1]), intOf((**runtimeRow)[2]),
                                  textOf((**runtimeRow)[3])};
    auto profileDigest = cookieImportBackupV2Digest(cookieTaskV2ProfileKind, *profile);
    if (!profileDigest) return fail(profileDigest.error());
    auto runtimeDigest = cookieImportBackupV2Digest(cookieTaskV2RuntimeKind, runtime);
    // The digests are recomputed from the rows in this transaction, which catches a profile or
    // runtime edit made after the last sameJob. A profile moved to the recycle bin is refused too.
    if (!runtimeDigest || profile->deletedAt || *profileDigest != binding.profileSHA256 ||
        *runtimeDigest != binding.runtimeSHA256 || profile->browser != binding.browserProduct ||
        runtime.browserProduct != binding.browserProduct || runtime.browserVersion != binding.browserVersion ||
        runtime.dataFormatVersion != binding.dataFormatVersion)
      return fail(cookieTaskV2Error());
    // The stored credential already has a binding. An equal one commits without an update or audit
    // entry, so a retry leaves no second trace.
    if (stored->binding) {
      if (!(*stored->binding == binding)) return fail(conflict("Cookie v2 备份凭据不可更改"));
      if (ctx.done()) return fail(cancelled());
      return tx->commit();
    }
    auto backup = protectCookieTaskV2BackupCredential(*fingerprint, binding, identity);
    if (!backup) return fail(cookieTaskV2Error());
    auto digest = cookieTaskV2BackupDigest(stored->credential, binding, identity);
    if (!digest) return fail(cookieTaskV2Error());
    // The order follows the placeholders: three new values, then the id, then the old fingerprint
    // for the WHERE clause. The sealed blob must be copied into args before the wipe, or blanked
    // bytes would be stored.
    const SqlValue args[] = {Blob(*backup), binding.snapshotId, *digest, id, *fingerprint};
    wipeBlob(*backup);
    // The WHERE clause repeats what was read: still running, planned, uncommitted, the same old
    // fingerprint and no backup yet. If another writer changed any of it, no row matches, the
    // count is 0 and the answer is 409 instead of an overwrite.
    auto changed = db.execute(
        "UPDATE cookie_import_jobs SET request_fingerprint=?,backup_snapshot_id=?,backup_digest=? WHERE id=? AND "
        "input_version=2 AND state='running' AND stage='planned' AND committed=0 AND request_fingerprint=? AND "
        "backup_snapshot_id='' AND backup_digest=''",
        args);
    if (!changed) return fail(changed.error());
    if (*changed != 1) return fail(conflict("Cookie v2 私有任务状态已变化"));
    // Written in the same transaction as the update, so a failed audit entry returns before the
    // commit and the binding is not kept without its trace.
    if (auto audited = auditTx(db, "cookies_import_v2_backup_prepared", "profile", job.profileId,
                               "内部 Cookie v2 加密备份凭据已保存；原环境未提交，不记录 Cookie 内容");
        !audited) {
      return fail(audited.error());
    }
    // The last point at which a cancel still prevents the record; after the commit it can only
    // stop the caller's later steps.
    if (ctx.done()) return fail(cancelled());
    return tx->commit();
  });
}

}  // namespace halvestra
