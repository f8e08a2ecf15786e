#include "cookiebatch/fronts/batch_creation_families.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookiebatch/recovery/cookie_batch_recovery_api.h"
#include "cookiebatch/recovery/cookie_batch_recovery_contract.h"
#include "cookiebatch/recovery/cookie_batch_recovery_tasks.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "core/ids.h"
#include "core/store.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

int64_t unixOf(const std::string& stamp) {
  auto t = stampTime(stamp);
  if (!t) return 0;
  return std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
}

// The wire form of a recovery binding, as the fronts compare a row with its capability's
// binding: the record's own root, intent request, parent record and current facts, with its
// window.
struct recoveryBindingWire {
  std::string root;
  batchRecoveryRequestWire request;
  std::vector<uint8_t> record;
  std::vector<batchRecoveryCurrent> current;
  int64_t createdUnix = 0, expiresUnix = 0;

  template <class F>
  void fields(F&& f) {
    f("root", root);
    f("request", request);
    f("record", record);
    f("current", current);
    f("createdUnix", createdUnix);
    f("expiresUnix", expiresUnix);
  }
};

json::Value recoveryBindingWireOf(const std::string& root, const batchRecoveryRequestWire& request,
                                  const std::vector<uint8_t>& record, const std::vector<batchRecoveryCurrent>& current,
                                  int64_t created, int64_t expires) {
  recoveryBindingWire w{root, request, record, current, created, expires};
  json::Value v = json::toValue(w);
  secureWipe(w.record.data(), w.record.size());
  return v;
}

batchFrontRecoveryRow recoveryRowOf(const batchRecoveryTaskEnvelope& e) {
  const auto& m = e.Metadata;
  batchFrontRecoveryRow r;
  r.id = m.ID;
  r.requestKey = m.RequestKey;
  r.operationId = m.OperationID;
  r.scope = e.Scope;
  r.state = m.State;
  r.createdAt = m.CreatedAt;
  r.expiresAt = m.ExpiresAt;
  r.root = e.Root;
  r.bound = recoveryBindingWireOf(e.Root, e.Request, e.PublicationRecord, e.Current, unixOf(m.CreatedAt),
                                unixOf(m.ExpiresAt));
  r.record = json::toValue(e);
  return r;
}

Result<batchFrontRecoveryRow> readRecoveryRow(const Context& ctx, Manager& m, std::string_view taskId) {
  auto t = getBatchRecoveryTaskContext(m.store, ctx, std::string(taskId));
  if (!t) return fail(t.error());
  batchFrontRecoveryRow r = recoveryRowOf(t->envelope);
  t->clear();
  return r;
}

}  // namespace

BatchRecoveryCreateHooks batchRecoveryCreateHooks(BatchRecoveryService& recovery) {
  BatchRecoveryCreateHooks h = defaultBatchRecoveryCreateHooks();
  h.registerBatchRecoveryTaskLocked = [&recovery](Manager&, const Context& parent, std::string_view taskId)
      -> Result<std::pair<Context, std::function<void()>>> {
    auto armed = recovery.registerBatchRecoveryTaskLocked(parent, std::string(taskId));
    if (!armed) return fail(armed.error());
    return std::pair<Context, std::function<void()>>(armed->ctx, armed->finish);
  };
  h.cancelBatchRecoveryTaskLocked = [&recovery](Manager&, std::string_view taskId) -> Result<void> {
    auto r = recovery.cancelBatchRecoveryTaskLocked(std::string(taskId));
    if (!r) return fail(r.error());
    return {};
  };
  h.getBatchRecoveryTask = readRecoveryRow;
  h.cancelBatchRecoveryTaskRowLocked =
      [&recovery](Manager& m, std::string_view taskId,
                  const std::function<Result<void>(const batchFrontRecoveryRow& row)>& identity) -> Result<bool> {
    auto row = readRecoveryRow(Context::background(), m, taskId);
    if (!row) return fail(row.error());
    auto same = identity(*row);
    const bool stoppable = row->state == "queued" || row->state == "running";
    row->clear();
    if (!same) return fail(same.error());
    // Finished work is answered with its facts; only a cancel that stops work writes the row.
    if (!stoppable) return false;
    auto changed = recovery.cancelBatchRecoveryTaskLocked(std::string(taskId));
    if (!changed) return fail(changed.error());
    return true;
  };
  h.projectBatchRecoveryTaskFacts = [](std::string_view agent, int64_t readUnix,
                                       const batchFrontRecoveryRow& row) -> Result<json::Value> {
    batchRecoveryTaskEnvelope e;
    if (auto decoded = json::decodeInto(row.record, e); !decoded) return fail(batchRecoveryTaskRouteError());
    auto facts = projectBatchRecoveryTaskFacts(agent, readUnix, e);
    batchRecoveryTask held;
    held.envelope = std::move(e);
    held.clear();
    if (!facts) return fail(facts.error());
    return json::toValue(*facts);
  };
  return h;
}

}  // namespace halvestra
