#include "cookiebatch/gates/batch_gate_task.h"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>

#include "cookiebatch/gates/batch_gate_json.h"
#include "cookiebatch/gates/batch_gate_pair.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookiebatch/sources/batch_task_rows.h"
#include "cookiebatch/sources/batch_task_tables.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/migration_checks.h"
#include "core/row_checks.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "internal/base/fault_point.h"
#include "internal/base/secure_buffer.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/pending_work.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

constexpr std::string_view taskMembers[] = {"Format",   "Version",         "Scope",
                                            "Binding",  "Metadata",        "CancelRequested",
                                            "FinalRecoveryRecord"};
constexpr std::string_view recoveryMembers[] = {"Format",  "Version", "Scope",    "Root",           "Request",
                                                "PublicationRecord", "Current", "Metadata", "CancelRequested"};
constexpr std::string_view selectAll =
    "SELECT id,request_key,profile_id,state,created_at,updated_at,receipt,scope FROM cookie_batch_recovery_gate_jobs";
constexpr std::string_view activeRows = " WHERE state IN ('queued','running','cancelling','cleanup_pending')";
constexpr std::string_view factAction = "cookies_batch_recovery_gate_task_fact";
constexpr std::string_view factDetail = "独立受保护处置任务事实更新；历史不产生执行资格";

std::string_view bytesView(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

using sysTime = std::chrono::system_clock::time_point;

std::optional<sysTime> stamp(std::string_view text) { return stampTime(text); }

sysTime atSecond(int64_t unix) { return sysTime(std::chrono::seconds(unix)); }

int64_t secondOf(sysTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

struct jsonWipe {
  std::vector<json::Value*> values;
  ~jsonWipe() {
    for (auto* v : values)
      if (v) wipeBatchJson(*v);
  }
};

std::optional<std::string> canonicalOf(const batchGateTaskEnvelope& env) {
  json::Value v = json::toValue(env);
  auto text = batchCanonicalText(v);
  wipeBatchJson(v);
  return text;
}

// A copy of the record that owns its bytes, for the comparison of a change.
void wipeEnvelope(batchGateTaskEnvelope& env) {
  env.Binding.clear();
  secureWipe(env.FinalRecoveryRecord.data(), env.FinalRecoveryRecord.size());
  env.FinalRecoveryRecord.clear();
  env = batchGateTaskEnvelope{};
}

// The bound record with its metadata UpdatedAt taken from the current one; equal to the current
// record member by member.
bool sameButUpdatedAt(std::span<const uint8_t> bound, std::span<const uint8_t> current) {
  auto b = batchGateRecordJSON(bound), c = batchGateRecordJSON(current);
  jsonWipe wipe{{b ? &*b : nullptr, c ? &*c : nullptr}};
  if (!b || !c || !b->isObject() || !c->isObject()) return false;
  const json::Value* cm = c->find("Metadata");
  if (!cm || !cm->isObject() || !cm->find("UpdatedAt")) return false;
  bool replaced = false;
  for (auto& [key, value] : b->members()) {
    if (key != "Metadata" || !value.isObject() || !value.find("UpdatedAt")) continue;
    value.set("UpdatedAt", *cm->find("UpdatedAt"));
    replaced = true;
  }
  return replaced && *b == *c;
}

int64_t recordVersion(const json::Value& v) {
  bool ok = true;
  int64_t n = gateJSON(&v, ok)["Version"].i();
  return ok ? n : 0;
}

// The resolution fact's operation id of a recovery record; empty without one.
std::string resolutionOperation(const json::Value& v) {
  bool ok = true;
  gateJSON g = gateJSON(&v, ok)["Metadata"]["GateResolution"];
  if (!g.present()) return {};
  std::string op = g["OperationID"].s();
  return ok ? op : std::string();
}

std::string resolutionParent(const json::Value& v) {
  bool ok = true;
  std::string text = gateJSON(&v, ok)["Metadata"]["GateResolution"]["ParentRecord"].s();
  return ok ? text : std::string();
}

// The bound recovery metadata moved on to the final one only forward.
bool recoveryMonotonic(gateJSON before, gateJSON after) {
  for (std::string_view k : {"ID", "RequestKey", "PublicationTaskID", "OperationID", "CreatedAt", "ExpiresAt"}) {
    if (before[k].s() != after[k].s()) return false;
  }
  for (std::string_view k : {"PreflightRecorded", "Completed"}) {
    if (before[k].b() && !after[k].b()) return false;
  }
  const size_t n = before["Targets"].size();
  if (n != after["Targets"].size()) return false;
  for (size_t i = 0; i < n; ++i) {
    const json::Value& f0 = before["Targets"][i].raw();
    if (!f0.isObject()) return false;
    for (const auto& [key, value] : f0.members()) {
      if (value.isBool() && value.asBool() && !after["Targets"][i][key].b()) return false;
    }
  }
  return true;
}

}  // namespace

Error batchGateTaskError() {
  return Error::fromStartup(
      StartupError{std::string(batchGateTaskErrorCode), "受保护门禁处置任务认证失败；全部目标门禁与真实部分事实保持"});
}

void batchGateTask::clear() { wipeEnvelope(env); }

bool batchGateTaskActive(std::string_view s) {
  return s == "queued" || s == "running" || s == "cancelling" || s == "cleanup_pending";
}

bool batchGateFinalRecordValid(std::span<const uint8_t> finalRecord, const batchGateTaskEnvelope& env) {
  const batchRecoveryGateBindingWire& b = env.Binding;
  // The final record is exactly its canonical text and holds as a recovery record.
  if (!cookieTaskV2JSONValid(bytesView(finalRecord), batchGateRecoveryRecordWideCap, recoveryMembers)) return false;
  auto fin = batchGateRecordJSON(finalRecord);
  auto bound = batchGateRecordJSON(b.RecoveryRecord);
  auto parent = batchGateRecordJSON(b.PublicationRecord);
  jsonWipe wipe{{fin ? &*fin : nullptr, bound ? &*bound : nullptr, parent ? &*parent : nullptr}};
  if (!fin || !bound || !parent || !gateRecoveryRecordValid(*fin)) return false;
  bool ok = true;
  gateJSON f(&*fin, ok), r0(&*bound, ok);
  gateJSON m = f["Metadata"], g = m["GateResolution"];
  // It is the resolved form of the bound recovery task, for this gate's request and window.
  if (f["Version"].i() != 2 || f["Root"].s() != b.Root || m["ID"].s() != b.Request.RecoveryTaskID ||
      g["OperationID"].s() != b.Request.OperationID || g["CreatedUnix"].i() != b.Created ||
      g["ExpiresUnix"].i() != b.Expires || g["Current"].size() != b.Current.size() || !ok)
    return false;
  for (size_t i = 0; i < b.Current.size(); ++i) {
    batchRecoveryGateCurrent c;
    const bool same = json::decodeInto(g["Current"][i].raw(), c) && sameGateCurrent(c, b.Current[i]);
    wipeGateCurrent(c);
    if (!same) return false;
  }
  // Beside the resolution it keeps the bound record's members and moved on only forward.
  if (r0["Version"].i() != 1 || !ok) return false;
  for (std::string_view k : {"PublicationRecord", "Current", "Request", "CancelRequested"}) {
    if (!(f[k].raw() == r0[k].raw())) return false;
  }
  if (m["FinishedAt"].s() != r0["Metadata"]["FinishedAt"].s() || !recoveryMonotonic(r0["Metadata"], m) || !ok)
    return false;
  // The resolution names the parent as it is.
  return batchRecoveryGateResolutionValid(*fin, *parent) && batchGateCanonicalBytes(finalRecord, *fin) && ok;
}

bool batchGateTaskValid(const batchGateTaskEnvelope& e) {
  const batchGateTaskMetadata& m = e.Metadata;
  const batchRecoveryGateBindingWire& b = e.Binding;
  // The record's own kind and ids, none of them one of the pair's.
  if (e.Format != batchGateTaskFormat || e.Version != 1 || e.Scope != batchGateTaskScope) return false;
  if (!isID(m.ID) || !isID(m.RequestKey)) return false;
  if (m.ID == b.Request.OperationID || m.ID == b.Request.PublicationTaskID || m.ID == b.Request.RecoveryTaskID)
    return false;
  // The profile and the times before the binding's own rules, which read both records whole.
  if (b.Current.empty() || m.ProfileID != b.Current.front().current.ProfileID) return false;
  auto created = stamp(m.CreatedAt), updated = stamp(m.UpdatedAt), expires = stamp(m.ExpiresAt);
  if (!created || !updated || !expires) return false;
  if (*created != atSecond(b.Created) || secondOf(*expires) != b.Expires ||
      *expires != *created + std::chrono::seconds(batchWindowSeconds) || *updated < *created)
    return false;
  const bool C = e.CancelRequested, I = m.IntentRecorded, G = m.GatesResolved, R = m.ResourcesRetired;
  const bool F = !m.FinishedAt.empty();
  const bool E = m.ErrorCode == batchGateTaskErrorCode, noE = m.ErrorCode.empty();
  if (G != !e.FinalRecoveryRecord.empty()) return false;
  if (G && (!I || !R)) return false;
  const std::string& s = m.State;
  bool stateOK = false;
  if (s == "queued") stateOK = !C && !I && !G && !R && !F && noE;
  else if (s == "running") stateOK = !C && !G && !R && !F && noE;
  else if (s == "cancelling") stateOK = C && !G && !R && !F && noE;
  else if (s == "cleanup_pending") stateOK = E && !G && !F;
  else if (s == "resolved") stateOK = I && G && R && noE && F;
  // A failed task may carry its recorded intent: a resolution that never committed ends here.
  else if (s == "failed") stateOK = !G && R && F && E;
  else if (s == "cancelled") stateOK = !G && !I && R && F && E && C;
  if (!stateOK) return false;
  if (F) {
    auto finished = stamp(m.FinishedAt);
    if (!finished || *finished < *created || *finished > *updated) return false;
  }
  // 3 and the final record of 6.
  if (!batchRecoveryGateBindingValid(Context::background(), b.Created, b)) return false;
  return !G || batchGateFinalRecordValid(e.FinalRecoveryRecord, e);
}

bool batchGateResolvedRecordSealable(const batchGateTaskEnvelope& env, std::span<const uint8_t> finalRecoveryRecord) {
  batchGateTask resolved;
  resolved.env = env;
  auto& m = resolved.env.Metadata;
  m.State = "resolved";
  m.ErrorCode.clear();
  m.IntentRecorded = m.GatesResolved = m.ResourcesRetired = true;
  // The longest stamps the finish can write.
  m.UpdatedAt = m.FinishedAt = "2006-01-02T15:04:05.999999999Z";
  resolved.env.FinalRecoveryRecord.assign(finalRecoveryRecord.begin(), finalRecoveryRecord.end());
  json::Value v = json::toValue(resolved.env);
  auto length = batchCanonicalLength(v);
  wipeBatchJson(v);
  return length && *length <= batchSealLimit && *length <= batchGateTaskPlainCap;
}

Result<std::vector<uint8_t>> sealBatchGateTask(const batchGateTaskEnvelope& env) {
  if (!batchGateTaskValid(env)) return fail(batchGateTaskError());
  json::Value v = json::toValue(env);
  auto length = batchCanonicalLength(v);
  if (!length || *length > batchGateTaskPlainCap || *length > batchSealLimit) {
    wipeBatchJson(v);
    return fail(batchGateTaskError());
  }
  std::string text;
  text.reserve(*length);
  json::writeTo(text, v);
  wipeBatchJson(v);
  struct Wipe {
    std::string& s;
    ~Wipe() { secureWipe(s.data(), s.size()); }
  } wipe{text};
  if (!cookieTaskV2JSONValid(text, batchGateTaskPlainCap, taskMembers)) return fail(batchGateTaskError());
  auto sealed = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!sealed) return fail(batchGateTaskError());
  return std::move(*sealed);
}

Result<batchGateTaskEnvelope> scanBatchGateTask(const Row& row) {
  const Error refused = batchGateTaskError();
  if (row.size() != 8) return fail(refused);
  const std::string* text[8] = {};
  for (int i = 0; i < 8; ++i) {
    if (i == 6) continue;
    text[i] = std::get_if<std::string>(&row[i]);
    if (!text[i]) return fail(refused);
  }
  const Blob* receipt = std::get_if<Blob>(&row[6]);
  if (!receipt || receipt->empty() || receipt->size() >= batchGateTaskSealedCap) return fail(refused);
  auto plain = secretstore::Unprotect(*receipt);
  if (!plain || !cookieTaskV2JSONValid(plain->view(), batchGateTaskPlainCap, taskMembers)) return fail(refused);
  auto parsed = json::parse(plain->view());
  if (!parsed) return fail(refused);
  batchGateTaskEnvelope env;
  auto decoded = json::decodeInto(*parsed, env);
  wipeBatchJson(*parsed);
  if (!decoded) {
    wipeEnvelope(env);
    return fail(refused);
  }
  auto again = canonicalOf(env);
  const bool same = again && *again == plain->view();
  if (again) secureWipe(again->data(), again->size());
  const auto& m = env.Metadata;
  if (!same || !batchGateTaskValid(env) || *text[7] != env.Scope || *text[0] != m.ID || *text[1] != m.RequestKey ||
      *text[2] != m.ProfileID || *text[3] != m.State || *text[4] != m.CreatedAt || *text[5] != m.UpdatedAt) {
    wipeEnvelope(env);
    return fail(refused);
  }
  return env;
}

Result<batchGateTaskEnvelope> getBatchGateTask(const Context& ctx, Database& db, const std::string& id) {
  if (ctx.done() || !isID(id)) return fail(batchGateTaskError());
  auto row = db.queryRow(std::string(selectAll) + " WHERE id=?", std::vector<SqlValue>{id});
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(dbErr(noRowError()));
  return scanBatchGateTask(**row);
}

Result<batchGateTaskEnvelope> getBatchGateTask(const Context& ctx, Store& store, const std::string& id) {
  return store.withConnection([&](Database& db) { return getBatchGateTask(ctx, db, id); });
}

Result<void> changeBatchGateTaskTx(Database& db, const std::string& id, const batchGateTaskChangeTx& change) {
  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  auto env = getBatchGateTask(Context::background(), db, id);
  if (!env) return fail(env.error());
  batchGateTask held;
  held.env = std::move(*env);
  batchGateTaskEnvelope& e = held.env;
  auto oldText = canonicalOf(e);
  if (!oldText) return fail(batchGateTaskError());
  struct Wipe {
    std::string& s;
    ~Wipe() { secureWipe(s.data(), s.size()); }
  } wipeOld{*oldText};
  const batchGateTaskMetadata old = e.Metadata;
  const bool oldCancel = e.CancelRequested;
  if (auto r = change(e, db); !r) return r;
  // Only the metadata, the cancel flag and the final record may differ from what was read.
  {
    auto parsed = json::parse(*oldText);
    if (!parsed) return fail(batchGateTaskError());
    batchGateTask copy;
    auto decoded = json::decodeInto(*parsed, copy.env);
    wipeBatchJson(*parsed);
    if (!decoded) return fail(batchGateTaskError());
    copy.env.Metadata = e.Metadata;
    copy.env.CancelRequested = e.CancelRequested;
    copy.env.FinalRecoveryRecord = e.FinalRecoveryRecord;
    auto a = canonicalOf(copy.env), b = canonicalOf(e);
    const bool same = a && b && *a == *b;
    if (a) secureWipe(a->data(), a->size());
    if (b) secureWipe(b->data(), b->size());
    if (!same) return fail(batchGateTaskError());
  }
  const batchGateTaskMetadata& m = e.Metadata;
  if (m.ID != old.ID || m.RequestKey != old.RequestKey || m.ProfileID != old.ProfileID || m.CreatedAt != old.CreatedAt ||
      m.ExpiresAt != old.ExpiresAt)
    return fail(batchGateTaskError());
  if ((old.IntentRecorded && !m.IntentRecorded) || (old.GatesResolved && !m.GatesResolved) ||
      (old.ResourcesRetired && !m.ResourcesRetired) || (oldCancel && !e.CancelRequested))
    return fail(batchGateTaskError());
  if (!batchGateTaskActive(old.State)) return fail(batchGateTaskError());
  // A wall clock set back must not put the change before what the row already records.
  std::string updated = laterStamp(now(), old.UpdatedAt);
  if (!m.FinishedAt.empty()) updated = laterStamp(updated, m.FinishedAt);
  e.Metadata.UpdatedAt = updated;
  auto sealed = sealBatchGateTask(e);
  if (!sealed) return fail(sealed.error());
  faultPoint("batch_gate_change_before_update");
  auto changed = db.execute("UPDATE cookie_batch_recovery_gate_jobs SET state=?,updated_at=?,receipt=? WHERE id=? AND "
                            "state=? AND updated_at=?",
                            std::vector<SqlValue>{e.Metadata.State, updated, std::move(*sealed), id, old.State,
                                                  old.UpdatedAt});
  if (!changed) return fail(changed.error());
  if (*changed != 1) return fail(batchGateTaskError());
  if (auto r = auditTx(db, factAction, "operation", id, factDetail); !r) return r;
  return tx->commit();
}

Result<void> changeBatchGateTask(Store& store, const std::string& id, const batchGateTaskChange& change) {
  return store.withConnection([&](Database& db) {
    return changeBatchGateTaskTx(db, id, [&](batchGateTaskEnvelope& e, Database&) { return change(e); });
  });
}

Result<void> ensureNoPendingRecoveryGateTx(Database& db, const std::string& profileId, const std::string& exceptTaskId) {
  // Final rows were proven at start-up and never change again; only active ones are opened here.
  auto rows = db.query(std::string(selectAll) + std::string(activeRows));
  if (!rows) return fail(rows.error());
  for (const Row& row : *rows) {
    auto env = scanBatchGateTask(row);
    if (!env) return fail(env.error());
    batchGateTask held;
    held.env = std::move(*env);
    if (!exceptTaskId.empty() && held.env.Metadata.ID == exceptTaskId) continue;
    if (!batchGateTaskActive(held.env.Metadata.State)) continue;
    for (const auto& c : held.env.Binding.Current) {
      if (c.current.ProfileID == profileId) return fail(conflict("独立门禁处置受保护任务或未知部分事实尚未退休"));
    }
  }
  return {};
}

Result<std::vector<std::string>> batchGateTaskIDs(Store& store) {
  return store.withConnection([&](Database& db) -> Result<std::vector<std::string>> {
    auto rows = db.query("SELECT id FROM cookie_batch_recovery_gate_jobs ORDER BY created_at,id");
    if (!rows) return fail(rows.error());
    std::vector<std::string> ids;
    for (const Row& row : *rows) {
      const std::string* id = row.empty() ? nullptr : std::get_if<std::string>(&row[0]);
      if (!id) return fail(batchGateTaskError());
      ids.push_back(*id);
    }
    return ids;
  });
}

namespace {

// A final task that did not resolve its pair holds nothing and decides nothing: its pair may
// since have moved on under another gate, so it is only authenticated.
bool gateTaskChecksPair(const batchGateTaskMetadata& m) { return batchGateTaskActive(m.State) || m.GatesResolved; }

// The resources of a task that checks its pair, against the pair's rows as read.
Result<void> checkGateTaskPair(const std::string& root, const batchGateTaskEnvelope& env, const gateParentRows& rows) {
  const batchGateTaskMetadata& m = env.Metadata;
  const Error refused = batchGateTaskError();
  auto pair = openBatchRecoveryGatePair(rows);
  if (!pair) return fail(refused);
  struct ClearPair {
    gateParentPair& p;
    ~ClearPair() { p.clear(); }
  } clearPair{*pair};
  auto pub = batchGateRecordJSON(pair->publication), rec = batchGateRecordJSON(pair->recoveryRecord);
  jsonWipe wipe{{pub ? &*pub : nullptr, rec ? &*rec : nullptr}};
  if (!pub || !rec) return fail(refused);
  // Only the snapshots an active task may still depend on are verified.
  if (batchGateTaskActive(m.State)) {
    if (!gateVerifyPublicationArchives(root, *pub)) return fail(refused);
  }
  if (recordVersion(*rec) == 2) {
    if (!m.IntentRecorded || !batchGateFinalRecordValid(pair->recoveryRecord, env)) return fail(refused);
    auto parentBytes = base64Decode(resolutionParent(*rec));
    const bool sameParent = parentBytes && *parentBytes == pair->publication;
    if (parentBytes) secureWipe(parentBytes->data(), parentBytes->size());
    if (!sameParent) return fail(refused);
    if (m.GatesResolved && env.FinalRecoveryRecord != pair->recoveryRecord) return fail(refused);
    return {};
  }
  if (m.GatesResolved || !sameButUpdatedAt(env.Binding.PublicationRecord, pair->publication) ||
      !sameButUpdatedAt(env.Binding.RecoveryRecord, pair->recoveryRecord))
    return fail(refused);
  return {};
}

}  // namespace

Result<void> validateBatchGateTaskResources(Database& db, const std::string& root, const batchGateTaskEnvelope& env) {
  if (!gateTaskChecksPair(env.Metadata)) return {};
  const auto& r = env.Binding.Request;
  return checkGateTaskPair(root, env, readBatchRecoveryGatePairRows(db, r.PublicationTaskID, r.RecoveryTaskID));
}

namespace {

// What this start proved of the table: a final row never changes, so the recovery pass of the
// same start meets a final row it proved with the same bytes without opening it again. A task
// that resolved its pair answers for that pair too, so it counts as proved only while both
// parent rows are also the bytes its validation read.
class provenGates {
 public:
  using Digest = std::array<uint8_t, 32>;
  // One proved row: its digest, and for a task that resolved its pair the pair's ids and the
  // digests of both parent rows.
  struct Entry {
    std::string id;
    Digest row{};
    std::optional<std::pair<std::string, std::string>> pair;
    Digest publication{}, recoveryDigest{};
  };

  void clear() {
    rows_.clear();
    parents_.clear();
    pairs_.clear();
  }
  void add(const Entry& e) {
    if (e.pair) {
      parents_.add(e.pair->first, e.publication);
      parents_.add(e.pair->second, e.recoveryDigest);
      pairs_[e.id] = *e.pair;
    }
    rows_.add(e.id, e.row);
  }
  // The parent rows a row of this id answers for, read on the connection; none when it
  // resolved no pair.
  std::optional<gateParentRows> parentsOf(Database& db, const Row& row) const {
    const std::string* id = row.empty() ? nullptr : std::get_if<std::string>(&row[0]);
    if (!id) return std::nullopt;
    auto it = pairs_.find(*id);
    if (it == pairs_.end()) return std::nullopt;
    return gateParentRows{parentRow(db, "cookie_batch_publication_jobs", it->second.first),
                          parentRow(db, "cookie_batch_recovery_jobs", it->second.second)};
  }
  // Whether the row, and its pair's rows as read by parentsOf, are the bytes this start proved.
  // Safe to call from several threads at once while nothing is added.
  bool holds(const Row& row, const std::optional<gateParentRows>& parents) const {
    if (!rows_.holds(row)) return false;
    const std::string* id = std::get_if<std::string>(&row[0]);
    if (!pairs_.contains(*id)) return true;
    return parents && parents->publication && parents->recoveryRow && parents_.holds(*parents->publication) &&
           parents_.holds(*parents->recoveryRow);
  }

  static std::optional<Row> parentRow(Database& db, std::string_view table, const std::string& id) {
    auto row = db.queryRow("SELECT id,request_key,profile_id,state,created_at,updated_at,receipt,scope FROM " +
                               std::string(table) + " WHERE id=?",
                           std::vector<SqlValue>{id});
    if (!row || !*row) return std::nullopt;
    return std::move(**row);
  }

 private:
  batchProvenRows rows_, parents_;
  std::unordered_map<std::string, std::pair<std::string, std::string>> pairs_;
};

provenGates& provenGateRows() {
  static provenGates proven;
  return proven;
}

// Every row in listing order; a row the record holds with the same bytes is proved already, any
// other row is opened under every rule. The rows are read in order on the connection a window
// at a time; the connection's reads (the parents the record names, the pairs the tasks name)
// stay on this thread in row order, and the opening and the checks run concurrently. What the
// rows leave is taken in order, so the first row that fails in listing order is the one reported.
Result<void> validateGateRows(Store& store, const std::string& root, const provenGates* known, provenGates* proving) {
  const Context& ctx = Context::background();
  return store.withConnection([&](Database& db) -> Result<void> {
    auto onWindow = [&](std::vector<Row>& window) -> Result<void> {
      const size_t n = window.size();
      std::vector<std::optional<gateParentRows>> knownParents(n);
      if (known) {
        for (size_t i = 0; i < n; ++i) knownParents[i] = known->parentsOf(db, window[i]);
      }
      // Each row opened, or none where the record holds it already.
      auto opened = checkConcurrently<std::unique_ptr<batchGateTask>>(
          ctx, n, [&](size_t i) -> Result<std::unique_ptr<batchGateTask>> {
            if (known && known->holds(window[i], knownParents[i])) return nullptr;
            auto env = scanBatchGateTask(window[i]);
            if (!env) return fail(env.error());
            auto task = std::make_unique<batchGateTask>();
            task->env = std::move(*env);
            return task;
          });
      knownParents.clear();
      // The pairs of the rows that opened, read in row order; about as many bytes as the window,
      // whose rows each hold a copy of both their parents.
      const size_t m = opened.passed.size();
      std::vector<gateParentRows> pairs(m);
      for (size_t i = 0; i < m; ++i) {
        const batchGateTask* t = opened.passed[i].get();
        if (!t || !gateTaskChecksPair(t->env.Metadata)) continue;
        const auto& r = t->env.Binding.Request;
        pairs[i] = readBatchRecoveryGatePairRows(db, r.PublicationTaskID, r.RecoveryTaskID);
      }
      auto checked = checkConcurrently<std::optional<provenGates::Entry>>(
          ctx, m, [&](size_t i) -> Result<std::optional<provenGates::Entry>> {
            std::unique_ptr<batchGateTask> task = std::move(opened.passed[i]);
            if (!task) return std::optional<provenGates::Entry>();
            const batchGateTaskEnvelope& env = task->env;
            if (gateTaskChecksPair(env.Metadata)) {
              if (auto r = checkGateTaskPair(root, env, pairs[i]); !r) return fail(r.error());
            }
            if (!proving || batchGateTaskActive(env.Metadata.State)) return std::optional<provenGates::Entry>();
            provenGates::Entry e;
            e.id = env.Metadata.ID;
            e.row = batchProvenRows::digestOf(window[i]);
            if (env.Metadata.GatesResolved) {
              // Both rows were read for the check just passed, so both are there.
              const auto& r = env.Binding.Request;
              e.pair.emplace(r.PublicationTaskID, r.RecoveryTaskID);
              e.publication = batchProvenRows::digestOf(*pairs[i].publication);
              e.recoveryDigest = batchProvenRows::digestOf(*pairs[i].recoveryRow);
            }
            return std::optional<provenGates::Entry>(std::move(e));
          });
      for (const auto& e : checked.passed) {
        if (e) proving->add(*e);
      }
      if (checked.failure) return fail(*checked.failure);
      if (opened.failure) return fail(*opened.failure);
      return {};
    };
    return forEachRowWindow(db, std::string(selectAll) + " ORDER BY created_at,id", {}, onWindow);
  });
}

// The rows in an active state, in listing order.
Result<std::vector<batchGateTaskEnvelope>> activeGateTasks(Store& store) {
  return store.withConnection([&](Database& db) -> Result<std::vector<batchGateTaskEnvelope>> {
    auto rows = db.query(std::string(selectAll) + std::string(activeRows) + " ORDER BY created_at,id");
    if (!rows) return fail(rows.error());
    std::vector<batchGateTaskEnvelope> active;
    for (const Row& row : *rows) {
      auto env = scanBatchGateTask(row);
      if (!env) {
        for (auto& e : active) wipeEnvelope(e);
        return fail(env.error());
      }
      active.push_back(std::move(*env));
    }
    return active;
  });
}

}  // namespace

Result<void> validateBatchRecoveryGateTasks(Store& store, const std::string& root) {
  provenGateRows().clear();
  return validateGateRows(store, root, nullptr, &provenGateRows());
}

Result<void> blockBatchRecoveryGateProfiles(Store& store, recoveryTable& recovery) {
  // Final rows were proven by the validation of this start and block nothing.
  auto active = activeGateTasks(store);
  if (!active) return fail(active.error());
  for (auto& e : *active) {
    for (const auto& c : e.Binding.Current) recovery[c.current.ProfileID] = recoveryEntry(0);
    wipeEnvelope(e);
  }
  return {};
}

// A committed resolution of this very binding is recorded as resolved (a fact, nothing
// replayed); a pair still exactly as bound saw no resolution, so the task failed and a new gate
// may follow; anything else stays awaiting clean-up.
Result<void> settleBatchGateIntent(batchGateTaskEnvelope& e, Database& tx) {
  auto& m = e.Metadata;
  m.ErrorCode = std::string(batchGateTaskErrorCode);
  auto pair = readBatchRecoveryGatePair(tx, e.Binding.Request.PublicationTaskID, e.Binding.Request.RecoveryTaskID);
  if (!pair) {
    m.State = "cleanup_pending";
    return {};
  }
  struct ClearPair {
    gateParentPair& p;
    ~ClearPair() { p.clear(); }
  } clearPair{*pair};
  auto rec = batchGateRecordJSON(pair->recoveryRecord);
  jsonWipe wipe{{rec ? &*rec : nullptr}};
  const int64_t version = rec ? recordVersion(*rec) : 0;
  if (version == 2 && resolutionOperation(*rec) == e.Binding.Request.OperationID &&
      batchGateFinalRecordValid(pair->recoveryRecord, e)) {
    m.State = "resolved";
    m.ErrorCode.clear();
    m.GatesResolved = true;
    m.ResourcesRetired = true;
    m.FinishedAt = laterStamp(now(), m.UpdatedAt);
    e.FinalRecoveryRecord = pair->recoveryRecord;
  } else if (version == 1 && sameButUpdatedAt(e.Binding.RecoveryRecord, pair->recoveryRecord) &&
             sameButUpdatedAt(e.Binding.PublicationRecord, pair->publication)) {
    m.State = "failed";
    m.ResourcesRetired = true;
    m.FinishedAt = laterStamp(now(), m.UpdatedAt);
  } else {
    m.State = "cleanup_pending";
  }
  return {};
}

Result<void> recoverBatchRecoveryGateTasks(Store& store, const std::string& root) {
  // The validation again; a final row this start proved with the same bytes counts as proved.
  if (auto r = validateGateRows(store, root, &provenGateRows(), nullptr); !r) return r;
  auto active = activeGateTasks(store);
  if (!active) return fail(active.error());
  std::vector<std::string> ids;
  for (auto& e : *active) {
    ids.push_back(e.Metadata.ID);
    wipeEnvelope(e);
  }
  for (const std::string& id : ids) {
    auto changed = store.withConnection([&](Database& db) {
      return changeBatchGateTaskTx(db, id, [](batchGateTaskEnvelope& e, Database& tx) -> Result<void> {
        if (e.Metadata.IntentRecorded) return settleBatchGateIntent(e, tx);
        e.CancelRequested = true;
        e.Metadata.State = "cancelled";
        e.Metadata.FinishedAt = laterStamp(now(), e.Metadata.UpdatedAt);
        e.Metadata.ResourcesRetired = true;
        e.Metadata.ErrorCode = std::string(batchGateTaskErrorCode);
        return {};
      });
    });
    if (!changed) return changed;
  }
  return {};
}

namespace {

Result<void> authenticateGateRows(const Context& ctx, Database& conn) {
  if (auto err = ctx.err()) return fail(*err);
  auto rows = conn.query(selectAll);
  if (!rows) return fail(rows.error());
  for (const Row& row : *rows) {
    auto env = scanBatchGateTask(row);
    if (!env) return fail(env.error());
    wipeEnvelope(*env);
  }
  return {};
}

}  // namespace

void installBatchGateTaskFamily() {
  migrationFamilies().tableAuthentications["cookie_batch_recovery_gate_jobs"] = authenticateGateRows;
  installTargetTaskTest(TargetTaskLevel::heldTargets, ensureNoPendingRecoveryGateTx);
}

}  // namespace halvestra
