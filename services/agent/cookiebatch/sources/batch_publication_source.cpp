#include "cookiebatch/sources/batch_publication_source.h"

#include <thread>

#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookies/staging/cookie_staging.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

namespace {

constexpr int64_t kWindow = 120;
constexpr size_t kContainerCap = 20971520;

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

}  // namespace

bool batchPublicationPublicSource::registeredLocked(const Context& caller) {
  if (self != this || retired || agent == nullptr || ctx.done() || caller.done()) return false;
  if (batchUnixNow() >= binding.expiresUnix) return false;
  Manager& m = *agent->m;
  std::lock_guard lock(m.mu);
  if (!agent->validLocked(caller) || m.root != binding.root) return false;
  auto it = agent->sources.find(binding.request.sourceCapabilityId);
  if (it == agent->sources.end() || it->second.get() != this) return false;
  if (!m.opCancels.contains(binding.request.sourceCapabilityId)) return false;
  for (const batchPublicationPublicTarget& t : binding.targets) {
    const std::string& id = t.target.profileId;
    if (!m.dataBusy.contains(id) || m.runs.contains(id) || m.starting.contains(id) || m.recovery.contains(id)) {
      return false;
    }
  }
  return true;
}

Result<void> batchPublicationPublicSource::checkLocked(const Context& caller) {
  if (!registeredLocked(caller)) return refuse();
  if (owned.size() != binding.targets.size()) return refuse();
  if (!registeredLocked(caller)) return refuse();
  return {};
}

void batchPublicationPublicSource::retireLocked() {
  if (retired) return;
  retired = true;
  granted = false;
  batchPublicationPublicAgent* a = agent;
  Manager& m = *a->m;
  {
    std::lock_guard lock(m.mu);
    auto it = a->sources.find(binding.request.sourceCapabilityId);
    if (it != a->sources.end() && it->second.get() == this) a->sources.erase(it);
    m.opCancels.erase(binding.request.sourceCapabilityId);
  }
  // The targets go back through the gate, never by removing its marks by hand.
  if (!transferred) {
    for (DataReservation& r : owned) r.release();
  }
  owned.clear();
  binding.clear();
  ctx = Context();
  cancel = nullptr;
  stopParent = nullptr;
  m.opWG.done();
  a->service->batchCookiePublicSourceWG.done();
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

  // 3: the window is set once, from the wall clock's second, and kept on the steady clock.
  const int64_t createdUnix = batchUnixNow();
  const int64_t expiresUnix = createdUnix + kWindow;
  const auto wallExpiry = std::chrono::system_clock::time_point(std::chrono::seconds(expiresUnix));
  const auto steadyExpiry = std::chrono::steady_clock::now() + (wallExpiry - std::chrono::system_clock::now());

  // 4: the ids, the cancel entry and the counts.
  const std::string sourceId = newID();
  Context sourceCtx;
  CancelFunc sourceCancel;
  {
    std::lock_guard lock(m.mu);
    if (!agent.validLocked(caller) || agent.keys.contains(upload.requestKey) ||
        agent.operations.contains(upload.operationId)) {
      return refuse();
    }
    std::tie(sourceCtx, sourceCancel) = withDeadline(agent.ctx, steadyExpiry);
    m.opCancels[sourceId] = sourceCancel;
    agent.keys.insert(upload.requestKey);
    agent.operations.insert(upload.operationId);
    agent.starts.add(1);
    m.opWG.add(1);
    agent.service->batchCookiePublicSourceWG.add(1);
  }
  std::function<bool()> stopParent = afterFunc(caller, sourceCancel);
  struct uncount {
    batchPublicationPublicAgent& a;
    Manager& m;
    ~uncount() {
      a.starts.done();
      m.opWG.done();
      a.service->batchCookiePublicSourceWG.done();
    }
  } counted{agent, m};
  bool registered = false;
  auto undo = [&] {
    if (registered) return;
    if (stopParent) stopParent();
    sourceCancel();
    std::lock_guard lock(m.mu);
    m.opCancels.erase(sourceId);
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
    bool refused = !agent.validLocked(caller) || sourceCtx.done() || !m.opCancels.contains(sourceId);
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
    if (refused) {
      lock.unlock();
      // The reservations made so far go back through the gate, outside the manager's mutex.
      reservations.clear();
      source->binding.clear();
      undo();
      return refuse();
    }
    // 9: registered; from here the ids stay consumed.
    source->owned = std::move(reservations);
    source->binding.source = copy;
    agent.sources[sourceId] = source;
    m.opWG.add(1);
    agent.service->batchCookiePublicSourceWG.add(1);
    agent.wg.add(1);
    registered = true;
  }
  std::unique_lock sourceLock(source->mu);
  source->stopParent = std::move(stopParent);
  std::thread([source] {
    source->ctx.wait();
    std::lock_guard lock(source->mu);
    if (source->stopParent) source->stopParent();
    if (!source->transferred) source->retireLocked();
  }).detach();
  auto refuseRegistered = [&]() -> std::unexpected<Error> {
    sourceLock.unlock();
    source->cancel();
    source->done.wait();
    return refuse();
  };

  // 10 to 13: the targets' directories, browsers, trees and cookie databases are bound and the
  // permit sealed by the steps that follow; until they exist a registered source is retired here.
  return refuseRegistered();
}

}  // namespace halvestra
