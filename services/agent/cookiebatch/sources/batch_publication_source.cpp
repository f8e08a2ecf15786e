#include "cookiebatch/sources/batch_publication_source.h"

#include "browsers/check_digest_memo.h"
#include "cookiebatch/sources/batch_candidate_records.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "cookies/store/cookie_database.h"
#include "core/data_root.h"
#include "core/profiles.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "core/audit.h"
#include "cookies/staging/cookie_staging.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/base/parallel.h"
#include "internal/base/secure_buffer.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/durable_files.h"

namespace halvestra {

namespace {

constexpr int64_t kWindow = 120;
constexpr size_t kContainerCap = 20971520;
// Each binding proves its browser from the package records, which may read the whole executable:
// a few at a time.
const ParallelLimits kBindLimits{4, 0, {}};

std::unexpected<Error> refuse() { return fail(batchPublicationAgentError()); }

// Whether the context belongs to a cookie write, import or rehearsal worker.
bool cookieTaskMarked(const Context& ctx) {
  for (ContextKey key : {static_cast<ContextKey>(&cookieImportTaskKey), static_cast<ContextKey>(&cookieImportTaskPolicyKey),
                         static_cast<ContextKey>(&cookieRehearsalTaskKey),
                         static_cast<ContextKey>(&cookieRehearsalExpectationKey)}) {
    if (ctx.value(key) != nullptr) return true;
  }
  return false;
}

// The directory's identity through a descriptor opened without following a final link.
bool directoryIdentity(const std::string& dir, uint64_t& device, uint64_t& inode) {
  auto held = platform::openDirectoryHandle(dir);
  if (!held) return false;
  auto st = platform::handleStatus(held->fd(), "examine " + dir);
  if (!st) return false;
  device = st->device;
  inode = st->inode;
  return true;
}

// A held executable cannot forbid its path's replacement here: the path must still name the
// file it holds, and that file must be unchanged.
bool leaseCurrent(const HeldExecutable& lease) {
  if (!lease.verifyUnchanged()) return false;
  auto st = platform::followedEntryStatus(lease.path());
  if (!st) return false;
  const ExecutableIdentity& id = lease.identity();
  return st->device == id.device && st->inode == id.inode && st->size == id.size && st->mtime == id.mtimeSeconds &&
         st->mtimeNsec == id.mtimeNanoseconds;
}

// The executable's digest within one pass: targets of one browser hold the same file, which the
// pass reads once while the held descriptor keeps its identity.
Result<std::string> executableDigest(const HeldExecutable& lease, CheckDigestMemo& pass) {
  return pass.digest(lease.fd(), [&] { return currentCookieExecutableDigest(lease); });
}

// The held executables of a pass, for the pass to read ahead.
std::vector<HeldRead> executableReads(const std::vector<batchPublicationHeldTarget>& held) {
  std::vector<HeldRead> reads;
  for (const batchPublicationHeldTarget& h : held) {
    if (!h.lease) continue;
    const HeldExecutable* lease = h.lease.get();
    reads.push_back({lease->fd(), [lease] { return currentCookieExecutableDigest(*lease); }});
  }
  return reads;
}

// Binds one held target: its directory, browser, executable, tree and cookie store.
Result<void> bindTarget(Manager& m, const Context& ctx, const DataReservation& reserved,
                        batchPublicationPublicTarget& target, batchPublicationHeldTarget& held, CheckDigestMemo& pass) {
  auto dir = profileDataPath(m.root, reserved.profile.id);
  if (!dir || !sameResolvedPath(m.root) || !sameResolvedPath(*dir)) return refuse();
  held.dir = *dir;
  if (!directoryIdentity(held.dir, held.device, held.inode)) return refuse();
  {
    std::lock_guard lock(m.mu);
    for (const Browser& b : m.browsers) {
      if (b.Available && b.ID == reserved.profile.browser) {
        held.browser = b;
        break;
      }
    }
  }
  if (held.browser.Path.empty()) return refuse();
  auto lease = holdBrowserExecutable(held.browser.Path);
  if (!lease) return refuse();
  held.lease = std::move(*lease);
  auto proven = inspectTrustedBrowser(ctx, held.browser.Path, reserved.profile.browser);
  if (!proven || !reserved.runtimeVersion || proven->Version != reserved.runtimeVersion->browserVersion) {
    return refuse();
  }
  held.browser = std::move(*proven);
  if (!leaseCurrent(*held.lease)) return refuse();
  auto digest = executableDigest(*held.lease, pass);
  if (!digest) return refuse();
  held.executableSHA = std::move(*digest);
  auto tree = cookiePublicationTree(ctx, held.dir);
  if (!tree || ctx.done()) return refuse();
  held.tree = std::move(*tree);
  auto cookies = inspectCookieClearFile(held.dir);
  if (!cookies) return refuse();
  target.target.cookieSHA256 = cookies->preview.sha256;
  std::string config = json::write(json::toValue(reserved.profile));
  target.original.configSHA256 = batchCookieSourceSHA(config);
  wipeText(config);
  target.original.browserProduct = reserved.profile.browser;
  target.original.dataFormatVersion = 1;
  target.original.directory = held.dir;
  target.original.executable = held.browser.Path;
  target.original.executableSHA256 = held.executableSHA;
  target.original.treeSHA256 = batchPublicationDigest(held.tree);
  target.original.cookieSHA256 = target.target.cookieSHA256;
  if (target.original.treeSHA256.empty()) return refuse();
  return {};
}

// The check's reading of one target as it stands now.
Result<void> targetCurrent(Manager& m, const Context& ctx, const DataReservation& reserved,
                           const batchPublicationPublicTarget& target, const batchPublicationHeldTarget& held,
                           CheckDigestMemo& pass) {
  const std::vector<SqlValue> number = {SqlValue(target.target.sequence)};
  const std::vector<SqlValue> profile = {SqlValue(target.target.profileId)};
  auto reads = m.store.withConnection([&](Database& db) -> Result<bool> {
    auto owner = db.queryRow("SELECT profile_id FROM profile_numbers WHERE number=?", number);
    if (!owner || !*owner || (*owner)->empty() || textOf((**owner)[0]) != target.target.profileId) return false;
    auto runs = db.queryRow("SELECT COUNT(*) FROM runs WHERE profile_id=? AND stopped_at IS NULL", profile);
    return runs && *runs && !(*runs)->empty() && intOf((**runs)[0]) == 0;
  });
  if (!reads || !*reads) return refuse();
  auto now = getProfile(m.store, target.target.profileId);
  auto version = profileRuntimeVersion(m.store, target.target.profileId);
  if (!now || !version || json::toValue(*now) != json::toValue(reserved.profile) ||
      json::toValue(*version) != json::toValue(reserved.runtimeVersion)) {
    return refuse();
  }
  uint64_t device = 0, inode = 0;
  if (!sameResolvedPath(held.dir) || !directoryIdentity(held.dir, device, inode) || device != held.device ||
      inode != held.inode) {
    return refuse();
  }
  if (!held.lease || !leaseCurrent(*held.lease)) return refuse();
  // Nothing the upload bound has moved: the profile, its runtime record, the browser version
  // the directory records and the cookie store's digest.
  cookieRehearsalInput selection;
  selection.profileId = target.target.profileId;
  selection.expectedUpdatedAt = target.target.updatedAt;
  selection.expectedBrowserVersion = target.target.browserVersion;
  selection.expectedCookieSHA256 = target.target.cookieSHA256;
  CookieStagingService staging(m);
  if (!staging.verifyCookieSelectionCurrent(ctx, reserved.runtimeVersion, held.dir, selection, reserved.profile,
                                            held.browser)) {
    return refuse();
  }
  auto tree = cookiePublicationTree(ctx, held.dir);
  if (!tree || *tree != held.tree || !batchCandidateClosedRecords(ctx, held.dir)) return refuse();
  // The executable last: the pass reads it once, side by side with the targets' other proofs.
  auto digest = executableDigest(*held.lease, pass);
  if (!digest || *digest != held.executableSHA || !leaseCurrent(*held.lease)) return refuse();
  std::lock_guard lock(m.mu);
  for (const Browser& b : m.browsers) {
    if (b.Available && b.ID == held.browser.ID && b.Path == held.browser.Path && b.Version == held.browser.Version) {
      return {};
    }
  }
  return refuse();
}

}  // namespace

bool batchPublicationPublicSource::registeredLocked(const Context& caller) {
  if (self != this || retired || agent == nullptr || ctx.done() || caller.done()) return false;
  if (batchUnixNow() >= binding.expiresUnix) return false;
  Manager& m = *agent->m;
  std::lock_guard lock(m.mu);
  if (!agent->validLocked(caller) || m.root != binding.root) return false;
  auto it = agent->sources.find(binding.request.sourceCapabilityId);
  if (it == agent->sources.end() || it->second.get() != this) return false;
  if (!registration.activeLocked()) return false;
  for (size_t i = 0; i < binding.targets.size(); ++i) {
    const std::string& id = binding.targets[i].target.profileId;
    // Every target's mark is still the source's own.
    if (i >= owned.size() || !owned[i].heldLocked() || m.runningLocked(id) || m.startingLocked(id) ||
        m.awaitingRecoveryLocked(id)) {
      return false;
    }
  }
  return true;
}

Result<void> batchPublicationPublicSource::checkLocked(const Context& caller) {
  if (!registeredLocked(caller)) return refuse();
  if (!batchPublicationPublicBindingValid(caller, batchUnixNow(), binding) || !sameResolvedPath(binding.root)) {
    return refuse();
  }
  if (owned.size() != binding.targets.size() || held.size() != binding.targets.size()) return refuse();
  // Every long step runs on the source's own context: a hang-up or the deadline ends the check.
  // The targets are independent readings, taken side by side; any one that fails fails the check.
  const Context& work = ctx;
  CheckDigestMemo pass;
  const auto current = [&](size_t i) -> Result<void> {
    if (work.done() || caller.done()) return refuse();
    return targetCurrent(*agent->m, work, owned[i], binding.targets[i], held[i], pass);
  };
  if (!parallelForReadingAhead(work, pass, executableReads(held), owned.size(), current)) return refuse();
  if (!registeredLocked(caller)) return refuse();
  return {};
}

Result<void> batchPublicationPublicSource::checkTaskReservations(
    const Context& taskCtx, const std::vector<batchPublicationHeldReservation>& reserved) {
  std::lock_guard lock(mu);
  if (taskCtx.done() || retired || !transferred || reserved.size() != owned.size() || held.size() != owned.size()) {
    return refuse();
  }
  CheckDigestMemo pass;
  const auto matches = [&](size_t i) -> Result<void> {
    if (taskCtx.done()) return refuse();
    const batchPublicationHeldReservation& theirs = reserved[i];
    const batchPublicationHeldTarget& ours = held[i];
    // The records first: the executable's digest reads the whole file.
    if (json::toValue(theirs.profile) != json::toValue(owned[i].profile) ||
        json::toValue(theirs.runtimeVersion) != json::toValue(owned[i].runtimeVersion) ||
        !(theirs.browser == ours.browser) || theirs.directory != ours.dir ||
        theirs.executableSHA256 != ours.executableSHA || theirs.tree != ours.tree) {
      return refuse();
    }
    if (!ours.lease || !leaseCurrent(*ours.lease)) return refuse();
    auto digest = executableDigest(*ours.lease, pass);
    if (!digest || *digest != ours.executableSHA) return refuse();
    return {};
  };
  if (!parallelForReadingAhead(taskCtx, pass, executableReads(held), reserved.size(), matches)) return refuse();
  return {};
}

void batchPublicationPublicSource::retireLocked() {
  if (retired) return;
  retired = true;
  batchPublicationPublicPermit::discard(permit.get());
  permit.reset();
  granted = false;
  grant.reset();
  batchPublicationPublicAgent* a = agent;
  Manager& m = *a->m;
  // The count leaves last, once the targets are back: until then shutdown waits for the source.
  GroupTask count;
  {
    std::lock_guard lock(m.mu);
    auto it = a->sources.find(binding.request.sourceCapabilityId);
    if (it != a->sources.end() && it->second.get() == this) a->sources.erase(it);
    registration.releaseLocked();
    count = std::move(counted);
  }
  // The targets go back through the gate, never by removing its marks by hand.
  if (!transferred) {
    for (DataReservation& r : owned) r.release();
  }
  owned.clear();
  held.clear();
  binding.clear();
  ctx = Context();
  cancel = nullptr;
  stopParent = nullptr;
  count.release();
  a->wg.done();
  done.trigger();
}

void batchPublicationPublicSource::discard() {
  if (self != this) return;
  {
    std::lock_guard lock(mu);
    if (cancel) cancel();
  }
  done.wait();
}

batchPublicationPublicSourceReceipt batchPublicationPublicSource::receipt() const {
  batchPublicationPublicSourceReceipt r;
  r.agentInstanceId = binding.request.agentInstanceId;
  r.sourceCapabilityId = binding.request.sourceCapabilityId;
  r.requestKey = binding.request.requestKey;
  r.operationId = binding.request.operationId;
  r.sourceSHA256 = binding.request.sourceSHA256;
  r.createdUnix = binding.createdUnix;
  r.expiresUnix = binding.expiresUnix;
  r.targetCount = static_cast<int64_t>(binding.targets.size());
  r.requestAuthorized = granted;
  r.writeAuthority = false;
  return r;
}

Result<std::pair<std::shared_ptr<batchPublicationPublicSource>, batchPublicationPublicSourceReceipt>>
batchPublicationRegisterSource(batchPublicationPublicAgent& agent, const Context& caller,
                               const batchPublicationRegistration& upload, std::span<const uint8_t> container) {
  // 1 and 2: the request itself, and never from inside another cookie task.
  if (agent.self != &agent || agent.m == nullptr || caller.done()) return refuse();
  if (!batchIdentifierForm(upload.requestKey) || !batchIdentifierForm(upload.operationId)) return refuse();
  if (!upload.confirmOriginalPublication || !upload.confirmEncryptedBackup || !upload.confirmPerTargetCompensation) {
    return refuse();
  }
  if (container.empty() || container.size() > kContainerCap) return refuse();
  if (cookieTaskMarked(caller)) return refuse();
  Manager& m = *agent.m;

  // The window is set once, from the wall clock's second, and kept on the steady clock.
  const int64_t createdUnix = batchUnixNow();
  const int64_t expiresUnix = createdUnix + kWindow;
  const auto wallExpiry = std::chrono::system_clock::time_point(std::chrono::seconds(expiresUnix));
  const auto steadyExpiry = std::chrono::steady_clock::now() + (wallExpiry - std::chrono::system_clock::now());

  // The ids, the cancel entry and the counts: the source's registration, named by its id, and
  // this registration's own count until it returns.
  const std::string sourceId = newID();
  Context sourceCtx;
  CancelFunc sourceCancel;
  TaskGroup& tasks = agent.service->sourceTasks();
  GroupTask registration, call;
  {
    std::lock_guard lock(m.mu);
    if (!agent.validLocked(caller) || agent.keys.contains(upload.requestKey) ||
        agent.operations.contains(upload.operationId)) {
      return refuse();
    }
    std::tie(sourceCtx, sourceCancel) = withDeadline(agent.ctx, steadyExpiry);
    auto named = tasks.enterLocked(sourceCancel, batchPublicationAgentError(), sourceId);
    auto counted = named ? tasks.enterLocked(nullptr, batchPublicationAgentError())
                         : Result<GroupTask>(fail(batchPublicationAgentError()));
    if (!named || !counted) {
      if (named) named->releaseLocked();
      sourceCancel();
      return refuse();
    }
    registration = std::move(*named);
    call = std::move(*counted);
    agent.keys.insert(upload.requestKey);
    agent.operations.insert(upload.operationId);
    agent.starts.add(1);
  }
  std::function<bool()> stopParent = afterFunc(caller, sourceCancel);
  struct uncount {
    batchPublicationPublicAgent& a;
    GroupTask& call;
    ~uncount() {
      a.starts.done();
      call.release();
    }
  } counted{agent, call};
  bool registered = false;
  auto undo = [&] {
    if (registered) return;
    if (stopParent) stopParent();
    sourceCancel();
    std::lock_guard lock(m.mu);
    registration.releaseLocked();
    agent.keys.erase(upload.requestKey);
    agent.operations.erase(upload.operationId);
  };

  // 5 and 6: a private copy, parsed on the source context.
  std::vector<uint8_t> copy(container.begin(), container.end());
  struct wipeCopy {
    std::vector<uint8_t>& bytes;
    ~wipeCopy() {
      if (!bytes.empty()) secureWipe(bytes.data(), bytes.size());
    }
  } wiped{copy};
  auto parsed = parseBatchCookieContainer(
      sourceCtx, upload.containerFormat, upload.sourceName,
      std::span<const uint8_t>(copy), createdUnix);
  if (!parsed) {
    undo();
    return refuse();
  }
  std::vector<batchCookieFile> files = std::move(*parsed);
  struct clearFiles {
    std::vector<batchCookieFile>& f;
    ~clearFiles() { clearBatchCookieFiles(f); }
  } cleared{files};

  // 7 and 8: the source, and every target reserved through the gate.
  auto source = std::make_shared<batchPublicationPublicSource>();
  std::vector<DataReservation> reservations;
  {
    std::unique_lock lock(m.mu);
    bool refused = !agent.validLocked(caller) || sourceCtx.done() || !registration.activeLocked();
    if (!refused) {
      source->agent = &agent;
      source->ctx = sourceCtx;
      source->cancel = sourceCancel;
      source->binding.root = m.root;
      source->binding.request = {"halvestra.local-cookie-batch-publication-request",
                                 upload.requestKey,
                                 agent.id,
                                 sourceId,
                                 upload.operationId,
                                 batchCookieSourceSHA(std::span<const uint8_t>(copy)),
                                 "replace_all_supported_records",
                                 "preserve_matching_target_unrepresented_attributes",
                                 "verified_per_target_compensation",
                                 1,
                                 true,
                                 true,
                                 true};
      source->binding.containerFormat = upload.containerFormat;
      source->binding.sourceName = upload.sourceName;
      source->binding.createdUnix = createdUnix;
      source->binding.expiresUnix = expiresUnix;
      source->self = source.get();
    }
    for (size_t i = 0; !refused && i < files.size(); ++i) {
      const int64_t sequence = files[i].sequence;
      const std::vector<SqlValue> args = {SqlValue(sequence)};
      auto row = m.store.withConnection([&](Database& db) -> Result<std::optional<Row>> {
        return db.queryRow("SELECT profile_id FROM profile_numbers WHERE number=?", args);
      });
      if (!row || !*row || (*row)->empty()) {
        refused = true;
        break;
      }
      auto reserved = m.reserveSnapshotDataForCandidateTaskLocked(textOf((**row)[0]), "");
      if (!reserved) {
        refused = true;
        break;
      }
      const bool fits = reserved->profile.number == sequence && reserved->runtimeVersion &&
                        reserved->runtimeVersion->dataFormatVersion == 1;
      batchPublicationPublicTarget target;
      target.target.sequence = sequence;
      target.target.profileId = reserved->profile.id;
      target.target.updatedAt = reserved->profile.updatedAt;
      if (reserved->runtimeVersion) target.target.browserVersion = reserved->runtimeVersion->browserVersion;
      reservations.push_back(std::move(*reserved));
      if (!fits) {
        refused = true;
        break;
      }
      source->binding.targets.push_back(std::move(target));
    }
    // The source's count while it lives.
    if (!refused) {
      auto life = tasks.enterLocked(nullptr, batchPublicationAgentError());
      refused = !life;
      if (life) source->counted = std::move(*life);
    }
    if (refused) {
      lock.unlock();
      // The reservations made so far go back through the gate, outside the manager's mutex.
      reservations.clear();
      source->counted.release();
      source->binding.clear();
      undo();
      return refuse();
    }
    // Registered; from here the ids stay consumed.
    source->owned = std::move(reservations);
    source->registration = std::move(registration);
    source->binding.source = copy;
    agent.sources[sourceId] = source;
    agent.wg.add(1);
    registered = true;
  }
  std::unique_lock sourceLock(source->mu);
  source->stopParent = std::move(stopParent);
  // The watcher waits on its own copy: the retirement clears the source's context under its lock.
  auto watching = tasks.start(TaskStart{.run =
                                            [source, watched = source->ctx](const Context&) {
                                              watched.wait();
                                              std::lock_guard lock(source->mu);
                                              if (source->stopParent) source->stopParent();
                                              if (!source->transferred) source->retireLocked();
                                            }},
                              batchPublicationAgentError());
  if (!watching) {
    // No watchdog: the source is retired here, and nothing of it stays.
    if (source->cancel) source->cancel();
    if (source->stopParent) source->stopParent();
    source->retireLocked();
    return refuse();
  }
  auto refuseRegistered = [&]() -> std::unexpected<Error> {
    // The cancel is taken while the lock is held: a source whose context has already ended (a
    // hang-up, the deadline) may be retired by its watchdog, which clears it, as soon as the lock
    // is released.
    CancelFunc cancel = source->cancel;
    sourceLock.unlock();
    if (cancel) cancel();
    source->done.wait();
    return refuse();
  };

  // A record that could not be sealed once nested is refused before any target is bound: the
  // measure reads only the root, the request, the container and the targets, and the cookie
  // digest each target gets at its binding is always 64 hex digits. The same measure is asked
  // again of the bound record below.
  if (const auto& fits = agent.service->taskHooks().worstCaseRecordFits; fits) {
    batchPublicationPublicBinding measured = source->binding;
    for (auto& t : measured.targets) t.target.cookieSHA256.assign(64, '0');
    const bool admitted = fits(measured);
    measured.clear();
    if (!admitted) return refuseRegistered();
  }

  // Every target's directory, browser, executable, tree and cookie store, on the source
  // context, so that a hang-up or the deadline ends registration at the step it reached. Each
  // target binds only its own slots, so the targets are bound side by side.
  source->held.resize(source->owned.size());
  {
    CheckDigestMemo pass;
    auto bound = parallelFor(
        source->ctx, source->owned.size(),
        [&](size_t i) -> Result<void> {
          return bindTarget(m, source->ctx, source->owned[i], source->binding.targets[i], source->held[i], pass);
        },
        kBindLimits);
    if (!bound) return refuseRegistered();
  }
  // The check.
  if (!source->checkLocked(caller)) return refuseRegistered();
  // The permit, sealed on the source context for a copy of the binding.
  {
    auto sealed = sealBatchPublicationPublicPermit(&m, &source->ctx, batchUnixNow(), source->binding);
    if (!sealed) return refuseRegistered();
    source->permit = std::move(*sealed);
  }
  if (const auto& fits = agent.service->taskHooks().worstCaseRecordFits; fits && !fits(source->binding)) {
    return refuseRegistered();
  }
  // The check again.
  if (!source->checkLocked(caller)) return refuseRegistered();
  // The source and its receipt.
  return std::pair{source, source->receipt()};
}

Result<batchPublicationPublicSourceReceipt> batchPublicationPreviewSource(batchPublicationPublicAgent& agent,
                                                                          batchPublicationPublicSource& source,
                                                                          const Context& caller) {
  if (agent.self != &agent || source.self != &source || source.agent != &agent) return refuse();
  std::lock_guard lock(source.mu);
  if (auto checked = source.checkLocked(caller); !checked) {
    // The watchdog retires the source once its context has ended.
    if (source.cancel) source.cancel();
    return fail(checked.error());
  }
  return source.receipt();
}

Result<std::shared_ptr<batchPublicationPublicSourceGrant>> batchPublicationAuthorizeSource(
    batchPublicationPublicAgent& agent, const std::shared_ptr<batchPublicationPublicSource>& source,
    const Context& caller, batchPublicationPublicRequest& request) {
  if (agent.self != &agent || !source || source->self != source.get() || source->agent != &agent) {
    (void)request.take(caller, {});
    return refuse();
  }
  std::lock_guard lock(source->mu);
  // These three refusals leave the source live.
  auto taken = request.take(caller, source->binding.request);
  if (!taken || source->grant || !source->permit) return refuse();
  auto end = [&](const Error& e) -> std::unexpected<Error> {
    if (source->cancel) source->cancel();
    return fail(e);
  };
  if (auto c = source->checkLocked(caller); !c) return end(c.error());
  {
    Manager& m = *agent.m;
    auto cipher = source->permit->take(m, caller, batchUnixNow());
    batchPublicationPublicPermit::discard(source->permit.get());
    source->permit.reset();
    if (!cipher) return end(batchPublicationAgentError());
    auto opened = openBatchPublicationPublicPermit(cipher->cipher.bytes(), cipher->id, batchUnixNow(), source->binding);
    cipher->cipher.wipe();
    if (!opened) return end(batchPublicationAgentError());
    const bool sameExpiry = opened->expiresUnix == source->binding.expiresUnix;
    opened->binding.clear();
    if (!sameExpiry) return end(batchPublicationAgentError());
  }
  if (auto c = source->checkLocked(caller); !c) return end(c.error());
  auto audited = mutate(agent.m->store, "cookies_batch_public_source_authorized", "operation",
                        source->binding.request.operationId,
                        "本次完整批量来源已认证；未创建发布任务或执行原环境动作",
                        [](Database&) -> Result<void> { return {}; });
  if (!audited) return end(batchPublicationAgentError());
  if (auto c = source->checkLocked(caller); !c) return end(c.error());
  auto grant = std::make_shared<batchPublicationPublicSourceGrant>();
  grant->self = grant.get();
  grant->source = source;
  source->grant = grant;
  source->granted = true;
  return grant;
}

Result<batchPublicationDispatched> batchPublicationDispatchSourceGrant(
    batchPublicationPublicAgent& agent, const Context& caller,
    const std::shared_ptr<batchPublicationPublicSourceGrant>& grant, const BatchPublicationTaskHooks& hooks) {
  if (agent.self != &agent || agent.m == nullptr || caller.done() || !grant || grant->self != grant.get() ||
      !grant->source || grant->source->self != grant->source.get() || grant->source->agent != &agent) {
    return refuse();
  }
  const std::shared_ptr<batchPublicationPublicSource> held = grant->source;
  batchPublicationPublicSource& source = *held;
  Manager& m = *agent.m;
  std::lock_guard lock(source.mu);
  if (source.transferred || source.grant != grant) return refuse();
  std::shared_ptr<batchPublicationPublicTask> task;
  auto end = [&]() -> std::unexpected<Error> {
    if (!source.transferred && source.cancel) source.cancel();
    if (task) task->clear();
    return refuse();
  };
  if (!source.checkLocked(caller)) return end();
  // The grant is consumed: from here every refusal ends the source.
  source.grant.reset();
  source.granted = false;
  task = std::make_shared<batchPublicationPublicTask>();
  task->agent = &agent;
  task->binding = batchPublicationPublicFromWire(batchPublicationPublicWire(source.binding));
  task->authenticatedAt = batchUnixNow();
  task->self = task.get();
  const batchPublicationPublicBinding& binding = task->binding;
  {
    auto sealed = sealBatchPublicationPublicPermit(&m, &caller, task->authenticatedAt, binding);
    if (!sealed) return end();
    auto taken = (*sealed)->take(m, caller, task->authenticatedAt);
    batchPublicationPublicPermit::discard(sealed->get());
    if (!taken) return end();
    task->cipher = std::move(taken->cipher);
    task->permitID = taken->id;
  }
  batchPublicationTaskInput input = batchPublicationSourceInput(binding);
  struct clearInput {
    batchPublicationTaskInput& in;
    ~clearInput() { in.clear(); }
  } clearedInput{input};
  std::unique_lock managerLock(m.mu);
  const std::string sourceId = binding.request.sourceCapabilityId;
  const std::string taskId = binding.request.operationId;
  auto it = agent.sources.find(sourceId);
  if (!agent.validLocked(caller) || source.ctx.done() || batchUnixNow() >= binding.expiresUnix ||
      it == agent.sources.end() || it->second.get() != &source || !source.registration.activeLocked()) {
    managerLock.unlock();
    return end();
  }
  const std::vector<SqlValue> args = {SqlValue(taskId), SqlValue(binding.request.requestKey)};
  auto count = m.store.withConnection([&](Database& db) -> Result<std::optional<Row>> {
    return db.queryRow("SELECT COUNT(*) FROM cookie_batch_publication_jobs WHERE id=? OR request_key=?", args);
  });
  if (!count || !*count || (*count)->empty() || intOf((**count)[0]) != 0) {
    managerLock.unlock();
    return end();
  }
  auto created = hooks.createBatchPublicationTaskAt
                     ? hooks.createBatchPublicationTaskAt(m.store, m.root, binding.request.requestKey,
                                                          binding.createdUnix, input)
                     : Result<bool>(fail(batchPublicationAgentError()));
  if (!created || !*created) {
    managerLock.unlock();
    return end();
  }
  // Arming: a row whose worker cannot be armed is cancelled at once; the hand-over still
  // happens, so that the task answers for its row.
  batchPublicationDispatched dispatched;
  dispatched.task = task;
  Context taskCtx;
  std::function<void()> endTask;
  auto armed = hooks.registerBatchPublicationTaskLocked
                   ? hooks.registerBatchPublicationTaskLocked(m, agent.ctx, taskId)
                   : Result<std::pair<Context, std::function<void()>>>(fail(batchPublicationAgentError()));
  if (armed) {
    std::tie(taskCtx, endTask) = std::move(*armed);
  } else {
    dispatched.armingError = armed.error();
    if (hooks.cancelBatchPublicationTaskLocked) (void)hooks.cancelBatchPublicationTaskLocked(m, taskId);
  }
  // The hand-over: from now on the queued row keeps other data work away from the targets.
  agent.tasks[sourceId] = task;
  source.transferred = true;
  if (source.stopParent) {
    source.stopParent();
    source.stopParent = nullptr;
  }
  agent.sources.erase(sourceId);
  source.registration.releaseLocked();
  // The worker counts in the agent until it has retired the source and closed the task.
  agent.wg.add(1);
  managerLock.unlock();
  // The targets' marks go back through the gate, never by hand.
  for (DataReservation& r : source.owned) r.release();
  source.cancel();

  // The worker's last steps, also when its run ends by an exception: the source's count goes with
  // its retirement.
  auto workerEnd = [&agent, &m, task, held, endTask] {
    {
      std::lock_guard managerLock(m.mu);
      task->workerRetired = true;
    }
    {
      std::lock_guard sourceLock(held->mu);
      held->retireLocked();
    }
    if (endTask) endTask();
    task->done.trigger();
    agent.wg.done();
  };
  auto started = agent.service->sourceTasks().start(
      TaskStart{.run =
                    [&m, held, taskCtx, hooks, taskId, armedOk = armed.has_value(), workerEnd](const Context&) {
                      if (armedOk && hooks.runBatchPublicationTaskFromSource) {
                        const batchPublicationSourceCheck check =
                            [held](const Context& ctx, const std::vector<batchPublicationHeldReservation>& reserved) {
                              return held->checkTaskReservations(ctx, reserved);
                            };
                        hooks.runBatchPublicationTaskFromSource(m, taskCtx, taskId, check);
                      }
                      workerEnd();
                    },
                .escaped = [workerEnd](std::exception_ptr) { workerEnd(); }},
      batchPublicationAgentError());
  if (!started) {
    // No worker: the row is cancelled as an unarmed one is, and the worker's last steps run here
    // (the source's lock is already held).
    {
      std::lock_guard cancelLock(m.mu);
      if (hooks.cancelBatchPublicationTaskLocked) (void)hooks.cancelBatchPublicationTaskLocked(m, taskId);
      task->workerRetired = true;
    }
    if (!dispatched.armingError) dispatched.armingError = started.error();
    source.retireLocked();
    if (endTask) endTask();
    task->done.trigger();
    agent.wg.done();
  }
  return dispatched;
}

}  // namespace halvestra
