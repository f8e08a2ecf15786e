/*
 * Decides before and after each browser request whether a candidate phase may go on, and carries
 * its cookie requests. checkSteps tests the registration, the tracking hook and the source
 * records, then every target in parallel, and, once cipher is filled, the contract and the backup
 * archives. A full pass compares digests and stores file states in seen; a lighter pass compares
 * the present states with those, so seen has to be filled first. read() fetches and decodes live
 * cookies through call(), and kill() empties the capability so that later checks refuse.
 */
#include "cookiebatch/candidates/batch_candidate_capability.h"

#include <filesystem>

#include "cookiebatch/candidates/batch_candidate_browser.h"
#include "cookiebatch/candidates/batch_candidate_service.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/staging/cookie_staging.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/base/parallel.h"
#include "internal/platform/data_tree.h"
#include "profiledata/snapshot.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

Error refused() { return batchCandidateContractError(); }

constexpr uint64_t kArchiveBuffers = 4 << 20;
// At 4 MiB for each archive, 64 MiB leaves room for the buffers of 16 archives at a time.
constexpr uint64_t kArchiveBuffersInFlight = 64 << 20;
Result<void> refuse() { return fail(refused()); }

batchCandidateFileState stateOf(const platform::EntryStatus& st) {
  return {st.device,
          st.inode,
          st.kind,
          st.mode,
          st.size,
          st.mtime,
          st.mtimeNsec,
          st.ctime,
          st.ctimeNsec};
}

std::optional<batchCandidateFileState> descriptorState(int fd) {
  auto st = platform::handleStatus(fd, "examine a held file");
  if (!st) return std::nullopt;
  return stateOf(*st);
}

// The held executable and its path, which must still name the held file.
bool executableStates(const HeldExecutable& lease, batchCandidateFileState& held,
                      batchCandidateFileState& path) {
  auto h = descriptorState(lease.fd());
  auto p = batchCandidateStatePath(lease.path());
  // Only identity is compared here; size, mode and times go back to the caller, which compares
  // them with an earlier state. On failure neither output is touched.
  if (!h || !p || h->device != p->device || h->inode != p->inode) return false;
  held = *h;
  path = *p;
  return true;
}

}  // namespace

std::optional<batchCandidateFileState> batchCandidateStatePath(const std::string& path) {
  auto st = platform::existingEntryStatus(path);
  if (!st) return std::nullopt;
  return stateOf(*st);
}

// Maps each path relative to root to its state, so that two maps are equal only if no entry was
// added, removed or changed. One unreadable or unsuitable entry fails the whole walk, since a
// partial map could hide a change.
Result<batchCandidateTreeState> batchCandidateTreeStates(const Context& ctx,
                                                         const std::string& root) {
  namespace fs = std::filesystem;
  batchCandidateTreeState out;
  auto top = batchCandidateStatePath(root);
  if (!top || top->kind != platform::EntryKind::Directory) return fail(refused());
  out.emplace("", *top);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return fail(refused());
  for (; it != end; it.increment(ec)) {
    if (ec || ctx.done()) return fail(refused());
    const std::string path = it->path().string();
    auto st = batchCandidateStatePath(path);
    if (!st || !(st->kind == platform::EntryKind::Directory || st->kind == platform::EntryKind::Regular))
      return fail(refused());
    // root must come without a trailing slash: for "/d/p" the entry "/d/p/Default/Cookies" loses 4
    // + 1 characters and is filed as "Default/Cookies".
    out.emplace(path.substr(root.size() + 1), *st);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own test; the error is caught here.
  if (ec) return fail(refused());
  return out;
}

std::string batchCandidateManifestSHA256(const snapshotManifest& manifest) {
  std::string compact = manifestCompactJSON(manifest);
  std::string digest = batchCookieSourceSHA(std::string_view(compact));
  // The text is wiped once it is hashed, so only the digest leaves this function.
  wipeText(compact);
  return digest;
}

// Reads the states, the digest and the states again, first for the executable and then for the
// tree, and refuses if the two state readings differ. A failure in the tree part leaves
// executableSHA already written, so the outputs count only on success. The archive state is not
// touched.
Result<void> batchCandidateDigestTarget(const Context& ctx, const HeldExecutable& lease,
                                        const std::string& dir, CheckDigestMemo& memo,
                                        std::string& executableSHA, cookiePublicationDigest& tree,
                                        batchCandidateStateSeen& states) {
  batchCandidateFileState held, path;
  if (!executableStates(lease, held, path)) return refuse();
  auto digest = memo.digest(lease.fd(), [&] { return currentCookieExecutableDigest(lease); });
  if (!digest) return refuse();
  batchCandidateFileState heldAfter, pathAfter;
  // The memo may answer without reading the file again, so these states also tie a remembered
  // digest to the file as it is now.
  if (!executableStates(lease, heldAfter, pathAfter) || heldAfter != held || pathAfter != path) return refuse();
  executableSHA = std::move(*digest);
  auto before = batchCandidateTreeStates(ctx, dir);
  if (!before) return refuse();
  auto digested = cookiePublicationTree(ctx, dir);
  if (!digested) return fail(digested.error());
  auto after = batchCandidateTreeStates(ctx, dir);
  if (!after || *after != *before) return refuse();
  tree = std::move(*digested);
  states.executable = held;
  states.executablePath = path;
  states.tree = std::move(*before);
  return {};
}

bool batchCandidateCapability::registered() const {
  // kill() clears self, m and service, so a finished capability stops here, before anything is
  // dereferenced.
  if (self != this || !m || !service || ctx.done()) return false;
  // The expiry second itself is already too late: with expires at 100, second 99 passes and second
  // 100 refuses.
  if (batchUnixNow() >= expires) return false;
  std::lock_guard lock(m->mu);
  if (m->closing || m->root != binding.data.root) return false;
  const std::string& op = binding.data.request.operationId;
  auto it = service->batchCookieCandidates.find(op);
  // The entry must be this very object; another capability filed under the same operation id does
  // not count.
  if (it == service->batchCookieCandidates.end() || it->second != this) return false;
  return registration != nullptr && registration->activeLocked();
}

Result<void> batchCandidateCapability::check() const { return checkSteps(false, nullptr); }

Result<void> batchCandidateCapability::checkFull() {
  std::vector<stateSeen> found;
  if (auto r = checkSteps(true, &found); !r) return r;
  // Replaced only after the whole pass succeeded, so a failed full check leaves the earlier states
  // as they were.
  seen = std::move(found);
  return {};
}

Result<void> batchCandidateCapability::checkSteps(bool full, std::vector<stateSeen>* record) const {
  if (!registered()) return refuse();
  // The hook's error is passed on as it is, while most other failures become the one contract
  // error.
  if (tracking && tracking->check) {
    if (auto r = tracking->check(); !r) return r;
  }
  const int64_t now = batchUnixNow();
  for (const batchCookieFile& f : sources) {
    if (!validateCookieInputRecords(f.records, now)) return refuse();
  }
  const auto& targets = binding.data.targets;
  // The lighter check needs one recorded slot for each target and refuses when seen has not been
  // filled for them all.
  if (owned.size() != targets.size() || (!full && seen.size() != targets.size())) return refuse();
  // Sized before the parallel part, because growing the vector there would move slots that other
  // workers are writing.
  if (record) record->resize(targets.size());
  // The targets are independent readings, taken side by side; the first that fails fails the
  // check, and each full reading records only its own slot.
  CheckDigestMemo memo;
  CookieStagingService staging(*m);
  auto current = parallelFor(ctx, targets.size(), [&](size_t i) -> Result<void> {
    const batchCandidateTargetBinding& t = targets[i];
    const batchCookieBackupOwned& o = owned[i];
    const std::string& id = t.target.profileId;
    {
      // The lock covers only these table lookups and is released before the database and file work
      // below, which can take long.
      std::lock_guard lock(m->mu);
      // The target's mark is still the phase's own.
      if (!reservations || i >= reservations->size() || !(*reservations)[i].heldLocked() || m->runningLocked(id) ||
          m->startingLocked(id) || m->awaitingRecoveryLocked(id))
        return refuse();
    }
    const std::vector<SqlValue> number = {SqlValue(t.target.sequence)};
    const std::vector<SqlValue> profile = {SqlValue(id)};
    // The profile number must still belong to this profile, and the profile must have no run
    // without a stop time. A failed query counts as a refusal, not as zero runs.
    auto reads = m->store.withConnection([&](Database& db) -> Result<bool> {
      auto owner = db.queryRow("SELECT profile_id FROM profile_numbers WHERE number=?", number);
      if (!owner || !*owner || (*owner)->empty() || textOf((**owner)[0]) != id) return false;
      auto runs = db.queryRow("SELECT COUNT(*) FROM runs WHERE profile_id=? AND stopped_at IS NULL",
                              profile);
      return runs && *runs && !(*runs)->empty() && intOf((**runs)[0]) == 0;
    });
    if (!reads || !*reads) return refuse();
    auto current = getProfile(m->store, id);
    auto version = profileRuntimeVersion(m->store, id);
    // Both records are compared in their JSON form with those kept in owned, so a change in any
    // field that form carries refuses.
    if (!current || !version || json::toValue(*current) != json::toValue(o.p) ||
        json::toValue(*version) != json::toValue(o.version))
      return refuse();
    cookieRehearsalInput selection;
    selection.profileId = id;
    selection.expectedUpdatedAt = t.target.updatedAt;
    selection.expectedBrowserVersion = t.target.browserVersion;
    selection.expectedCookieSHA256 = t.target.cookieSHA256;
    if (!staging.verifyCookieSelectionCurrent(ctx, o.version, o.dir, selection, o.p, o.browser))
      return refuse();
    if (!o.lease) return refuse();
    batchCandidateFileState heldState, pathState;
    if (!executableStates(*o.lease, heldState, pathState)) return refuse();
    if (full) {
      std::string digest;
      cookiePublicationDigest tree;
      if (!batchCandidateDigestTarget(ctx, *o.lease, o.dir, memo, digest, tree, (*record)[i]) ||
          digest != o.executableSHA || tree != o.tree)
        return refuse();
    } else {
      const stateSeen& s = seen[i];
      // The whole state has to match, not just the identity: a rewrite in place keeps device and
      // inode but changes the times.
      if (heldState != s.executable || pathState != s.executablePath) return refuse();
      auto states = batchCandidateTreeStates(ctx, o.dir);
      if (!states || *states != s.tree) return refuse();
    }
    return {};
  });
  if (!current) return current;
  // Without a cipher there is no contract yet and the archives are not looked at. A full check
  // that ends here records no archive states, so once cipher is set another full check has to run
  // before the lighter one can pass.
  if (cipher.empty()) return {};
  {
    // Opened only to prove that the ciphertext, the permit and the binding still belong together
    // at this second; the opened contract is dropped at the end of the block.
    auto opened =
        openBatchCandidateContract(ctx, cipher.bytes(), permitID, batchUnixNow(), binding.data);
    if (!opened) return refuse();
  }
  // Every backup archive is decrypted and hashed in full, side by side, each streamed through
  // buffers of a few MiB.
  const ParallelLimits archives{0, kArchiveBuffersInFlight, [](size_t) { return kArchiveBuffers; }};
  return parallelFor(ctx, targets.size(), [&](size_t i) -> Result<void> {
    const batchCandidateTargetBinding& t = targets[i];
    auto read = readSnapshotManifest(binding.data.root, t.target.profileId, t.snapshotId);
    if (!read) return refuse();
    // The manifest, the archive digest it names and its source must all equal what was bound for
    // this target, so another snapshot of the same profile does not pass.
    const bool bound = batchCandidateManifestSHA256(read->manifest) == t.manifestSHA256 &&
                       read->manifest.archiveSha256 == t.archiveSHA256 &&
                       read->manifest.source == t.snapshotSource;
    if (!bound) return refuse();
    auto archiveBefore = batchCandidateStatePath(read->archivePath);
    if (!archiveBefore) return refuse();
    if (full) {
      if (!verifySnapshotArchiveWithTree(ctx, read->archivePath, read->key.bytes(), nullptr,
                                         nullptr, read->manifest))
        return refuse();
      // The state from before the verification must still hold after it; otherwise the recorded
      // state might describe other bytes than those verified.
      auto archiveAfter = batchCandidateStatePath(read->archivePath);
      if (!archiveAfter || *archiveAfter != *archiveBefore) return refuse();
      (*record)[i].archive = *archiveBefore;
    } else if (!seen[i].archive || *seen[i].archive != *archiveBefore) {
      return refuse();
    }
    return {};
  }, archives);
}

// Accepts only the active browser that was made for this capability; any other kind of session
// fails the cast and is refused. The request runs under the capability's own context, and the
// browser's call() repeats the checks around it.
Result<void> batchCandidateCapability::call(cookieStageBrowser& session, const std::string& method,
                                            const json::Value* params, json::Value* result) {
  if (method != "Storage.getCookies" && method != "Storage.clearCookies" &&
      method != "Storage.setCookies")
    return refuse();
  auto* browser = dynamic_cast<batchCandidateBrowser*>(&session);
  if (!browser || browser->capability() != this || active != browser) return refuse();
  return browser->call(ctx, method, params, result);
}

Result<std::vector<nativeLiveCookie>> batchCandidateCapability::read(cookieStageBrowser& session) {
  json::Value raw;
  auto called = call(session, "Storage.getCookies", nullptr, &raw);
  // Declared after raw and so destroyed before it, which wipes the browser's answer on every
  // return below, including a failed call or a failed decode.
  struct wipeRaw {
    json::Value& v;
    ~wipeRaw() { wipeJson(v); }
  } wiped{raw};
  if (!called) return fail(called.error());
  auto decoded = decodeParsedNativeLiveCookieProjection(raw, batchUnixNow());
  if (!decoded) return fail(decoded.error());
  // Decoding takes time after the browser's own closing check, so the cookies are handed out only
  // if the phase still holds now.
  if (auto checked = check(); !checked) {
    decoded->clear();
    return fail(checked.error());
  }
  // The caller now owns the cookie values and has to wipe them, as the sessions do.
  return std::move(decoded->records);
}

// Wipes the ciphertext, permit and copy paths before letting go of them, and drops the held
// executables. It does not close a browser: active is only forgotten, and that browser's valid()
// fails from then on.
void batchCandidateCapability::kill() {
  cipher.wipe();
  cipher = SecureBuffer();
  wipeText(permitID);
  // This alone makes registered() refuse, and every check begins there, so the pointers left set
  // below are not followed by a later check.
  self = nullptr;
  binding.clear();
  for (batchCookieBackupOwned& o : owned) {
    o.lease.reset();
    o.tree.clear();
  }
  owned.clear();
  for (std::string& c : copies) wipeText(c);
  copies.clear();
  counts.clear();
  clearBatchCookieFiles(sources);
  seen.clear();
  facts = nullptr;
  m = nullptr;
  service = nullptr;
  ctx = Context();
  active = nullptr;
}

}  // namespace halvestra
