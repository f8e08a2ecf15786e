/*
 * Keeps export jobs as rows whose plain columns repeat fields of a sealed receipt, which also
 * holds the exported document while a job is succeeded. Reading a row opens the receipt, checks it
 * and compares it with the columns; writing checks the envelope again before sealing it. Most
 * state changes are small callbacks run by one shared transaction, which stamps, seals, updates
 * and audits. A job goes from queued to running and then to an end state, by way of cancelling or
 * cleanup_pending if needed. A succeeded one is later consumed once or discarded, and both wipe
 * the document from the row.
 */
#include "cookies/export/cookie_export_task.h"

#include <chrono>

#include "browsers/browser_trust.h"
#include "cookies/documents/cookie_records.h"
#include "cookies/documents/cookie_v2_document.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "internal/base/digest.h"
#include "internal/base/json.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {

namespace {

using namespace std::chrono_literals;

// The row scanner reads these by position: index 6 must be the receipt and 7 the scope. A change
// of order here needs the same change there.
constexpr const char* kColumns =
    "id,request_key,profile_id,state,created_at,updated_at,receipt,public_scope";
constexpr std::string_view kChangeDetail =
    "Cookie导出任务状态已记录；不记录Cookie身份、值或私有错误";

Error api(int status, std::string code, std::string message) {
  return Error::fromApi(apiError{status, std::move(code), std::move(message)});
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// 1 to 64 bytes of UTF-8 with no control character.
bool plainField(std::string_view s) {
  if (s.empty() || s.size() > 64 || !json::isValidUtf8(s)) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Upper-case digits are refused, so a digest has just one accepted spelling and can be compared as
// text.
bool lowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Ties the scope to the consent: the local scope requires the plaintext confirmation, the internal
// one requires its absence, and any other scope pairs with nothing.
bool scopePaired(std::string_view scope, const cookieExportTaskInput& input) {
  return (scope == cookieExportScopeInternal && !input.PlaintextConfirmed) ||
         (scope == cookieExportScopeLocal && input.PlaintextConfirmed);
}

// Parses the document and wipes what the parser returned; the record count, or none.
std::optional<size_t> documentCount(std::string_view content, int64_t at) {
  // The time is handed to the parser, so one document may be accepted for one `at` and refused for
  // another. Callers choose between a fixed 0 and the current time.
  auto parsed = parseCookieNativeV2Source(content, at);
  if (!parsed) return std::nullopt;
  const size_t n = parsed->size();
  for (cookieNativeCandidate& c : *parsed) c.Record.wipe();
  return n;
}

// The member order is part of the format, because the decoder checks it. PlaintextConfirmed is
// written only when true; the decoder accepts its absence.
json::Value inputJson(const cookieExportTaskInput& in) {
  json::Value v = json::Value::object();
  v.set("ProfileID", in.ProfileID);
  v.set("RequestKey", in.RequestKey);
  v.set("UpdatedAt", in.UpdatedAt);
  v.set("BrowserVersion", in.BrowserVersion);
  v.set("CookieSHA256", in.CookieSHA256);
  v.set("Confirm", in.Confirm);
  if (in.PlaintextConfirmed) v.set("PlaintextConfirmed", true);
  return v;
}

json::Value metadataJson(const cookieExportJobMetadata& m) {
  json::Value v = json::Value::object();
  v.set("ID", m.ID);
  v.set("ProfileID", m.ProfileID);
  v.set("RequestKey", m.RequestKey);
  v.set("State", m.State);
  v.set("CreatedAt", m.CreatedAt);
  v.set("UpdatedAt", m.UpdatedAt);
  v.set("FinishedAt", m.FinishedAt);
  v.set("ExpiresAt", m.ExpiresAt);
  v.set("BeforeSnapshotID", m.BeforeSnapshotID);
  v.set("ErrorCode", m.ErrorCode);
  v.set("CookieCount", static_cast<long long>(m.CookieCount));
  return v;
}

// Builds the receipt in the order the decoder demands, with the document placed between Metadata
// and CancelRequested only if there is one.
Result<json::Value> envelopeJson(const cookieExportTaskEnvelope& e) {
  json::Value v = json::Value::object();
  v.set("Format", e.Format);
  v.set("Version", static_cast<long long>(e.Version));
  v.set("Scope", e.Scope);
  v.set("Input", inputJson(e.Input));
  v.set("Metadata", metadataJson(e.Metadata));
  if (!e.content.empty()) {
    // The document is embedded as a JSON object, not as a quoted string. Reopening therefore
    // yields what json::write makes of it, and the digest check at expiry holds only if the
    // exported text already had that form.
    auto content = json::parse(e.content);
    if (!content) return fail(cookieExportTaskInvalid());
    v.set("content", std::move(*content));
  }
  v.set("CancelRequested", e.CancelRequested);
  return v;
}

// The members of an object in order, exactly these names; optional ones may be missing.
bool membersAre(const json::Value& v,
                std::initializer_list<std::pair<std::string_view, bool>> names) {
  if (!v.isObject()) return false;
  // `at` moves on only when a name matches. Without "content" it stays on CancelRequested, which
  // the next name then matches, so six members end with at = 6. An unknown, repeated or misplaced
  // member stops it, and either a required name or the final count fails.
  size_t at = 0;
  for (const auto& [name, required] : names) {
    if (at < v.members().size() && v.members()[at].first == name) {
      ++at;
    } else if (required) {
      return false;
    }
  }
  return at == v.members().size();
}

// An absent member is accepted and leaves `out` as it was; only a member of another type fails.
// Whether it may be absent is settled by membersAre.
bool boolMember(const json::Value& v, std::string_view name, bool& out) {
  const json::Value* m = v.find(name);
  if (!m) return true;
  if (!m->isBool()) return false;
  out = m->asBool();
  return true;
}

// The receipt from its opened text: members in order, each of its type. The text was sealed by
// this agent, so opening does not encode it again to compare.
std::optional<cookieExportTaskEnvelope> decodeEnvelope(std::string_view text) {
  if (text.empty() || text.size() > cookieExportReceiptLimit || !cookieImportUniqueJSON(text))
    return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  cookieExportTaskEnvelope e;
  // This check has to come first: the direct dereferences of find() further down rely on the &&
  // chain having proven that the required members exist.
  bool ok = membersAre(*parsed, {{"Format", true},
                                 {"Version", true},
                                 {"Scope", true},
                                 {"Input", true},
                                 {"Metadata", true},
                                 {"content", false},
                                 {"CancelRequested", true}});
  const json::Value* in = parsed->find("Input");
  const json::Value* md = parsed->find("Metadata");
  ok = ok && json::readMember(*parsed, "Format", e.Format) &&
       json::readMember(*parsed, "Version", e.Version) &&
       json::readMember(*parsed, "Scope", e.Scope) && parsed->find("CancelRequested")->isBool() &&
       boolMember(*parsed, "CancelRequested", e.CancelRequested);
  ok = ok && in &&
       membersAre(*in, {{"ProfileID", true},
                        {"RequestKey", true},
                        {"UpdatedAt", true},
                        {"BrowserVersion", true},
                        {"CookieSHA256", true},
                        {"Confirm", true},
                        {"PlaintextConfirmed", false}}) &&
       json::readMember(*in, "ProfileID", e.Input.ProfileID) &&
       json::readMember(*in, "RequestKey", e.Input.RequestKey) &&
       json::readMember(*in, "UpdatedAt", e.Input.UpdatedAt) &&
       json::readMember(*in, "BrowserVersion", e.Input.BrowserVersion) &&
       json::readMember(*in, "CookieSHA256", e.Input.CookieSHA256) &&
       in->find("Confirm")->isBool() && boolMember(*in, "Confirm", e.Input.Confirm) &&
       boolMember(*in, "PlaintextConfirmed", e.Input.PlaintextConfirmed);
  ok = ok && md &&
       membersAre(*md, {{"ID", true},
                        {"ProfileID", true},
                        {"RequestKey", true},
                        {"State", true},
                        {"CreatedAt", true},
                        {"UpdatedAt", true},
                        {"FinishedAt", true},
                        {"ExpiresAt", true},
                        {"BeforeSnapshotID", true},
                        {"ErrorCode", true},
                        {"CookieCount", true}}) &&
       json::readMember(*md, "ID", e.Metadata.ID) &&
       json::readMember(*md, "ProfileID", e.Metadata.ProfileID) &&
       json::readMember(*md, "RequestKey", e.Metadata.RequestKey) &&
       json::readMember(*md, "State", e.Metadata.State) &&
       json::readMember(*md, "CreatedAt", e.Metadata.CreatedAt) &&
       json::readMember(*md, "UpdatedAt", e.Metadata.UpdatedAt) &&
       json::readMember(*md, "FinishedAt", e.Metadata.FinishedAt) &&
       json::readMember(*md, "ExpiresAt", e.Metadata.ExpiresAt) &&
       json::readMember(*md, "BeforeSnapshotID", e.Metadata.BeforeSnapshotID) &&
       json::readMember(*md, "ErrorCode", e.Metadata.ErrorCode) &&
       json::readMember(*md, "CookieCount", e.Metadata.CookieCount);
  // The document is copied out only after every other member has passed, and it has to be an
  // object.
  if (ok) {
    if (const json::Value* content = parsed->find("content")) {
      ok = content->isObject();
      if (ok) e.content = json::write(*content);
    }
  }
  // The parsed tree may hold cookie values, so it is wiped on success as well as on failure.
  wipeJson(*parsed);
  if (!ok) {
    wipeText(e.content);
    return std::nullopt;
  }
  return e;
}

// Turns an empty result into a not-found error, which callers tell from a real failure by its 404
// status. The opened task may carry the document, so the caller has to clear it.
Result<cookieExportTask> openRow(Database& db, const std::string& sql,
                                 std::span<const SqlValue> args) {
  auto row = db.queryRow(sql, args);
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(notFound());
  return scanCookieExportTask(**row);
}

std::optional<std::chrono::system_clock::time_point> timeOf(std::string_view s) {
  return stampTime(s);
}

// False also when either stamp cannot be parsed, so false does not prove that `a` is the later
// one.
bool before(std::string_view a, std::string_view b) {
  auto ta = timeOf(a), tb = timeOf(b);
  return ta && tb && *ta < *tb;
}

// The single path for callback changes: it reads the row, lets the callback edit the envelope,
// then seals and writes it with its audit entry in one transaction. Each failure returns before
// the commit. The returned metadata is what was written, without the document.
Result<cookieExportJobMetadata> changeTaskTx(Database& db, const std::string& id,
                                             std::string_view scope, std::string_view action,
                                             const cookieExportChange& change) {
  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  std::string sql = std::string("SELECT ") + kColumns + " FROM cookie_export_jobs WHERE id=?";
  std::vector<SqlValue> args{id};
  // An empty scope matches a row of either scope, as the worker and recovery need. With a scope
  // given, a job of the other one looks as if it did not exist.
  if (!scope.empty()) {
    sql += " AND public_scope=?";
    args.emplace_back(std::string(scope));
  }
  auto task = openRow(db, sql, args);
  if (!task) return fail(task.error());
  // Copies from before the callback; they serve to detect a change and to guard the update.
  const cookieExportJobMetadata read = task->envelope.Metadata;
  const bool readCancel = task->envelope.CancelRequested;
  if (auto changed = change(*task); !changed) {
    task->clear();
    return fail(changed.error());
  }
  cookieExportTaskEnvelope& e = task->envelope;
  // A callback that changed nothing commits without a new stamp or audit entry. Cancelling an
  // already consumed job, for instance, just returns its metadata. An edit to the content alone
  // would not count as a change.
  if (e.Metadata == read && e.CancelRequested == readCancel) {
    task->clear();
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return read;
  }
  // When the job has a finish time, the update stamp is derived from it, because a valid envelope
  // may not finish later than it was updated.
  e.Metadata.UpdatedAt =
      nextRevisionStamp(e.Metadata.FinishedAt.empty() ? read.UpdatedAt : e.Metadata.FinishedAt);
  // Consuming keeps the old finish time, which can lie before the row's last update. If the stamp
  // derived from it falls before that update, it is derived again from the update, so the row does
  // not move back in time.
  if (before(e.Metadata.UpdatedAt, read.UpdatedAt))
    e.Metadata.UpdatedAt = nextRevisionStamp(read.UpdatedAt);
  auto sealed = sealCookieExportTask(e);
  const cookieExportJobMetadata out = e.Metadata;
  // Wiped before the sealing result is looked at, so the failure path is covered too.
  task->clear();
  if (!sealed) return fail(sealed.error());
  // The state and stamp that were read are part of the WHERE clause. If the row no longer has
  // them, no row is updated and the change fails instead of overwriting newer data.
  const SqlValue update[] = {out.State, out.UpdatedAt, Blob(sealed->begin(), sealed->end()),
                             id,        read.State,    read.UpdatedAt};
  auto rows = db.execute(
      "UPDATE cookie_export_jobs SET state=?,updated_at=?,receipt=? WHERE id=? AND state=? AND "
      "updated_at=?",
      update);
  if (!rows) return fail(dbErr(rows.error()));
  if (*rows != 1) return fail(cookieExportTaskInvalid());
  // The audit entry shares the transaction, so a state change and its entry are committed together
  // or not at all.
  if (auto audited = auditTx(db, action, "profile", out.ProfileID, kChangeDetail); !audited) {
    return fail(audited.error());
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return out;
}

}  // namespace

void cookieExportTask::clear() {
  wipeText(envelope.content);
  envelope.content.clear();
}

// Checks only the form of the request, not whether the profile exists or still matches. Confirm
// must be true, and the version text must also parse as a browser version.
bool cookieExportInputValid(const cookieExportTaskInput& in) {
  return in.Confirm && isID(in.ProfileID) && isID(in.RequestKey) && lowerHex(in.CookieSHA256, 64) &&
         plainField(in.UpdatedAt) && plainField(in.BrowserVersion) &&
         parseBrowserVersion(in.BrowserVersion).has_value();
}

// Decides which field combinations each state may have. It runs before sealing and after opening,
// so a new state or field rule affects both new writes and the reading of rows already stored.
bool cookieExportEnvelopeValid(const cookieExportTaskEnvelope& e) {
  const cookieExportJobMetadata& m = e.Metadata;
  if (e.Format != "halvestra.cookie-export-task" || e.Version != 1) return false;
  if (!cookieExportInputValid(e.Input) || !scopePaired(e.Scope, e.Input)) return false;
  if (!isID(m.ID) || m.ProfileID != e.Input.ProfileID || m.RequestKey != e.Input.RequestKey)
    return false;
  auto created = timeOf(m.CreatedAt), updated = timeOf(m.UpdatedAt);
  if (!created || !updated || *updated < *created) return false;
  // A finish time must lie between creation and the last update, both ends included.
  auto finishedOk = [&] {
    auto f = timeOf(m.FinishedAt);
    return f && *f >= *created && *f <= *updated;
  };
  // The fields that belong to a result. States without a result must have all of them empty, so a
  // forgotten field makes sealing fail.
  const bool none =
      e.content.empty() && m.ExpiresAt.empty() && m.BeforeSnapshotID.empty() && m.CookieCount == 0;
  const std::string& s = m.State;
  if (s == "queued" || s == "running") return !e.CancelRequested && none && m.FinishedAt.empty();
  // cancelling requires the cancel flag, while queued and running forbid it; state and flag must
  // therefore change together. cleanup_pending accepts both values, which lets it remember a
  // cancel.
  if (s == "cancelling") return e.CancelRequested && none && m.FinishedAt.empty();
  if (s == "cleanup_pending") return none && m.FinishedAt.empty();
  if (s == "failed" || s == "cancelled" || s == "discarded") return none && finishedOk();
  // A consumed job has given its document away but keeps the snapshot id and the count as a record
  // of the export.
  if (s == "consumed") {
    return e.content.empty() && m.ExpiresAt.empty() && isID(m.BeforeSnapshotID) &&
           m.CookieCount >= 1 && m.CookieCount <= 1000 && m.ErrorCode.empty() && finishedOk();
  }
  if (s == "succeeded") {
    auto expires = timeOf(m.ExpiresAt);
    // The expiry must come after the last update and at most 300 seconds later. With the update at
    // 10:00:01, an expiry at 10:05:00 passes, being 299 seconds on, and 10:05:02 does not.
    if (e.CancelRequested || !expires || *expires <= *updated || *expires > *updated + 300s)
      return false;
    if (!isID(m.BeforeSnapshotID) || !m.ErrorCode.empty() || !finishedOk()) return false;
    // The fixed time 0 keeps this check independent of the clock, so a stored receipt does not
    // become invalid merely because time has passed.
    auto n = documentCount(e.content, 0);
    return n && static_cast<int64_t>(*n) == m.CookieCount;
  }
  return false;
}

// Refuses an invalid envelope before anything is serialized, so a faulty state change stops here
// and does not reach the database. The caller still owns the envelope and has to wipe it.
Result<std::vector<uint8_t>> sealCookieExportTask(const cookieExportTaskEnvelope& receipt) {
  if (!cookieExportEnvelopeValid(receipt)) return fail(cookieExportTaskInvalid());
  auto v = envelopeJson(receipt);
  if (!v) return fail(v.error());
  std::string text = json::write(*v);
  wipeJson(*v);
  // The same limit applies when decoding, so a receipt too large to be read again is not written.
  if (text.size() > cookieExportReceiptLimit) {
    wipeText(text);
    return fail(cookieExportTaskInvalid());
  }
  auto sealed = secretstore::Protect(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // The plain text goes as soon as sealing has been tried, whatever the result.
  wipeText(text);
  if (!sealed) return fail(cookieExportTaskInvalid());
  return std::move(*sealed);
}

// Authenticates one row. Each failure gives the same error, whether the receipt cannot be opened,
// cannot be decoded or disagrees with the columns. A returned task can hold cookie values, so
// callers clear it once they have the metadata.
Result<cookieExportTask> scanCookieExportTask(const Row& r) {
  if (r.size() != 8) return fail(cookieExportTaskInvalid());
  const Blob* sealed = std::get_if<Blob>(&r[6]);
  if (!sealed) return fail(cookieExportTaskInvalid());
  auto opened = secretstore::Unprotect(*sealed);
  if (!opened) return fail(cookieExportTaskInvalid());
  auto e = decodeEnvelope(opened->view());
  if (!e) return fail(cookieExportTaskInvalid());
  cookieExportTask task{std::move(*e)};
  const cookieExportJobMetadata& m = task.envelope.Metadata;
  // The columns are compared with the receipt, so editing state or updated_at in the table alone
  // makes the row unreadable. The envelope rules are applied in the same step.
  const bool matches =
      cookieExportEnvelopeValid(task.envelope) && textOf(r[7]) == task.envelope.Scope &&
      textOf(r[0]) == m.ID && textOf(r[1]) == m.RequestKey && textOf(r[2]) == m.ProfileID &&
      textOf(r[3]) == m.State && textOf(r[4]) == m.CreatedAt && textOf(r[5]) == m.UpdatedAt;
  if (!matches) {
    task.clear();
    return fail(cookieExportTaskInvalid());
  }
  return task;
}

// Ends a job without a result: wipes the document and empties the fields that failed, cancelled
// and discarded states must not have. It changes only the task in memory; the caller has to seal
// and store it.
void cookieExportRetire(cookieExportTask& task, std::string_view state, std::string_view code) {
  task.clear();
  cookieExportJobMetadata& m = task.envelope.Metadata;
  m.State = std::string(state);
  m.ErrorCode = std::string(code);
  // Derived from the previous update stamp, which is still in place here; the caller sets the new
  // update stamp afterwards from this one.
  m.FinishedAt = nextRevisionStamp(m.UpdatedAt);
  m.ExpiresAt.clear();
  m.BeforeSnapshotID.clear();
  m.CookieCount = 0;
  if (state == "cancelled") task.envelope.CancelRequested = true;
}

Result<cookieExportTask> getCookieExportTask(Store& store, const std::string& id) {
  if (!isID(id)) return fail(bad("导出任务ID无效"));
  return store.withConnection([&](Database& db) {
    const SqlValue args[] = {id};
    return openRow(db, std::string("SELECT ") + kColumns + " FROM cookie_export_jobs WHERE id=?",
                   args);
  });
}

// No such key is an empty optional, not an error; only the 404 from openRow is read that way, and
// other failures are passed on. A found task still holds its document until the caller clears it.
Result<std::optional<cookieExportTask>> findCookieExportTaskByRequestKey(
    Store& store, const std::string& requestKey) {
  return store.withConnection([&](Database& db) -> Result<std::optional<cookieExportTask>> {
    const SqlValue args[] = {requestKey};
    auto task = openRow(
        db, std::string("SELECT ") + kColumns + " FROM cookie_export_jobs WHERE request_key=?",
        args);
    if (task) return std::optional<cookieExportTask>(std::move(*task));
    const apiError* a = findApiError(task.error());
    if (a && a->Status == 404) return std::optional<cookieExportTask>();
    return fail(task.error());
  });
}

// Creates the queued row, or finds the one the key already names; the flag is true only for a new
// row. Look-up, profile check, open-job count and insert share one transaction, so they judge the
// same data.
Result<std::pair<bool, cookieExportJobMetadata>> createCookieExportTaskScope(
    Store& store, std::string_view scope, const cookieExportTaskInput& input) {
  if (!cookieExportInputValid(input) || !scopePaired(scope, input))
    return fail(cookieExportTaskInvalid());
  return store.withConnection(
      [&](Database& db) -> Result<std::pair<bool, cookieExportJobMetadata>> {
        auto tx = Transaction::begin(db);
        if (!tx) return fail(tx.error());
        {
          const SqlValue args[] = {input.RequestKey};
          auto existing = openRow(
              db,
              std::string("SELECT ") + kColumns + " FROM cookie_export_jobs WHERE request_key=?",
              args);
          if (existing) {
            existing->clear();
            // A key stays bound to its first request. The same scope and input return that job in
            // whatever state it is now, and a difference in any of them is a conflict.
            if (existing->envelope.Scope != scope || !(existing->envelope.Input == input)) {
              return fail(conflict("导出请求键已绑定其他来源"));
            }
            if (auto committed = tx->commit(); !committed) return fail(committed.error());
            return std::make_pair(false, existing->envelope.Metadata);
          }
          const apiError* a = findApiError(existing.error());
          if (!a || a->Status != 404) return fail(existing.error());
        }
        auto profile = getProfileTx(db, input.ProfileID);
        if (!profile) {
          const apiError* a = findApiError(dbErr(profile.error()));
          if (!a || a->Status != 404) return fail(profile.error());
          // A profile that is gone is reported as a changed source, not as a missing job; other
          // database errors keep their own meaning.
          return fail(conflict("导出环境来源已变化"));
        }
        // Compared as text, so the client must send the stamp just as the preview gave it.
        if (profile->deletedAt || profile->updatedAt != input.UpdatedAt)
          return fail(conflict("导出环境来源已变化"));
        // The active-job index would refuse a second open export too, but only as a name clash;
        // the client needs to hear that the profile already has one.
        {
          const SqlValue args[] = {input.ProfileID};
          // A succeeded job is not counted, so an unfetched result does not block a new export of
          // the profile.
          auto open = db.queryRow(
              "SELECT COUNT(*) FROM cookie_export_jobs WHERE profile_id=? AND state IN "
              "('queued','running','cancelling','cleanup_pending')",
              args);
          if (!open) return fail(dbErr(open.error()));
          if (intOf((**open)[0]) > 0)
            return fail(conflict("此环境已有未完成的Cookie导出任务，请等待结束或取消后重试"));
        }
        cookieExportTaskEnvelope e;
        e.Scope = std::string(scope);
        e.Input = input;
        e.Metadata.ID = newID();
        e.Metadata.ProfileID = input.ProfileID;
        e.Metadata.RequestKey = input.RequestKey;
        e.Metadata.State = "queued";
        e.Metadata.CreatedAt = now();
        e.Metadata.UpdatedAt = e.Metadata.CreatedAt;
        // Seals before the insert, which also checks that the new envelope follows the rules for
        // queued.
        auto sealed = sealCookieExportTask(e);
        if (!sealed) return fail(sealed.error());
        const SqlValue row[] = {e.Metadata.ID,
                                e.Metadata.RequestKey,
                                e.Metadata.ProfileID,
                                e.Metadata.State,
                                e.Metadata.CreatedAt,
                                e.Metadata.UpdatedAt,
                                Blob(sealed->begin(), sealed->end()),
                                e.Scope};
        auto inserted = db.execute(
            "INSERT INTO "
            "cookie_export_jobs(id,request_key,profile_id,state,created_at,updated_at,receipt,"
            "public_scope) "
            "VALUES(?,?,?,?,?,?,?,?)",
            row);
        if (!inserted) return fail(dbErr(inserted.error()));
        if (auto audited = auditTx(db, "cookies_export_task_queued", "profile", input.ProfileID,
                                   "Cookie导出任务已创建；不记录来源身份或内容");
            !audited) {
          return fail(audited.error());
        }
        if (auto committed = tx->commit(); !committed) return fail(committed.error());
        return std::make_pair(true, e.Metadata);
      });
}

Result<cookieExportJobMetadata> changeCookieExportTaskScope(Store& store, const std::string& id,
                                                            std::string_view scope,
                                                            std::string_view action,
                                                            const cookieExportChange& change) {
  if (!isID(id)) return fail(bad("导出任务ID无效"));
  return store.withConnection(
      [&](Database& db) { return changeTaskTx(db, id, scope, action, change); });
}

// Claims a queued job for its worker. As only queued is accepted, a second start or a job
// cancelled in the meantime is refused, and one job is not executed twice.
Result<cookieExportJobMetadata> beginCookieExportTask(Store& store, const std::string& id) {
  return changeCookieExportTaskScope(store, id, "", "cookies_export_task_running",
                                     [](cookieExportTask& t) -> Result<void> {
                                       if (t.envelope.Metadata.State != "queued") {
                                         return fail(conflict("导出任务不能再次执行"));
                                       }
                                       t.envelope.Metadata.State = "running";
                                       return {};
                                     });
}

// What a cancel does depends on the state. Queued ends at once, since no export has begun; running
// only becomes cancelling, because its worker must still clean up and finish. A succeeded result
// is discarded, and end states are left unchanged without an error.
Result<cookieExportJobMetadata> cancelCookieExportTaskScope(Store& store, const std::string& id,
                                                            std::string_view scope) {
  return changeCookieExportTaskScope(
      store, id, scope, "cookies_export_task_cancel", [](cookieExportTask& t) -> Result<void> {
        const std::string state = t.envelope.Metadata.State;
        if (state == "queued") {
          cookieExportRetire(t, "cancelled", "request_cancelled");
        } else if (state == "running") {
          t.envelope.Metadata.State = "cancelling";
          t.envelope.CancelRequested = true;
        } else if (state == "succeeded") {
          cookieExportRetire(t, "discarded", "export_result_discarded");
        } else if (state == "cleanup_pending") {
          // The job stays open because the staged copy still has to be checked; the flag lets
          // recovery close it later as cancelled instead of failed.
          t.envelope.CancelRequested = true;
        }
        return {};
      });
}

// Records how the worker ended. The outcome is only a proposal: the state and cancel flag in the
// row are read in the same transaction and can override it.
Result<cookieExportJobMetadata> finishCookieExportTask(Store& store, const std::string& id,
                                                       std::string_view content,
                                                       int64_t cookieCount,
                                                       const std::string& snapshotId,
                                                       std::string_view outcome) {
  return changeCookieExportTaskScope(
      store, id, "", "cookies_export_task_finished", [&](cookieExportTask& t) -> Result<void> {
        cookieExportJobMetadata& m = t.envelope.Metadata;
        if (m.State != "running" && m.State != "cancelling" && m.State != "cleanup_pending") {
          return fail(conflict("导出任务已结束"));
        }
        // A job waiting for cleanup may only be reported as such again; it leaves that state
        // through recovery, which looks for leftovers first.
        if (m.State == "cleanup_pending" && outcome != "cleanup_pending") {
          return fail(conflict("导出任务必须先核对副本清理"));
        }
        // Comes before the cancel test, so a leftover copy keeps even a cancelled job open. The
        // cancel flag is left as it is.
        if (outcome == "cleanup_pending") {
          m.State = "cleanup_pending";
          m.ErrorCode = "cookie_export_cleanup_failed";
          return {};
        }
        // A recorded cancel wins over "succeeded": if the request lands just before this
        // transaction, the document is not stored.
        if (t.envelope.CancelRequested || outcome == "cancelled") {
          cookieExportRetire(t, "cancelled", "request_cancelled");
          return {};
        }
        if (outcome == "failed") {
          cookieExportRetire(t, "failed", "cookie_export_failed");
          return {};
        }
        if (outcome != "succeeded" || m.State != "running" || !isID(snapshotId))
          return fail(cookieExportTaskInvalid());
        // The document is parsed again at the current time, and its count must equal the one
        // reported; otherwise nothing is stored and the job does not become succeeded.
        auto n = documentCount(content, unixSeconds(currentTime()));
        if (!n || static_cast<int64_t>(*n) != cookieCount) return fail(cookieExportTaskInvalid());
        m.State = "succeeded";
        m.CookieCount = cookieCount;
        m.BeforeSnapshotID = snapshotId;
        m.FinishedAt = nextRevisionStamp(m.UpdatedAt);
        auto finished = stampTime(m.FinishedAt);
        if (!finished) return fail(cookieExportTaskInvalid());
        // The lifetime runs from the finish stamp. The update stamp set afterwards is not earlier,
        // so the remaining time stays within the envelope's limit: a finish at 10:00:00 plus 300
        // seconds gives 10:05:00.
        m.ExpiresAt = formatStamp(*finished + std::chrono::seconds(cookieExportResultSeconds));
        m.ErrorCode.clear();
        t.envelope.content = std::string(content);
        return {};
      });
}

// Hands the document out once. The values leave this function only after the commit that removes
// them from the row, so a second call finds the state consumed and fails. A caller that then loses
// the text cannot fetch it again.
Result<std::string> consumeCookieExportTaskScope(Store& store, const std::string& id,
                                                 std::string_view scope,
                                                 const cookieExportTaskInput& input) {
  std::string result;
  bool expired = false;
  auto changed = changeCookieExportTaskScope(
      store, id, scope, "cookies_export_task_consumed", [&](cookieExportTask& t) -> Result<void> {
        cookieExportJobMetadata& m = t.envelope.Metadata;
        // The caller must repeat the whole input of the job, not only its id.
        if (!(t.envelope.Input == input) || m.State != "succeeded")
          return fail(cookieExportTaskInvalid());
        const auto at = currentTime();
        auto expires = stampTime(m.ExpiresAt);
        // The expiry instant itself already counts as expired. A document that no longer parses at
        // the current time is treated the same way.
        if (!expires || at >= *expires || !documentCount(t.envelope.content, unixSeconds(at))) {
          cookieExportRetire(t, "discarded", "export_result_expired");
          expired = true;
          // Returns success so that the retirement is committed; the expiry becomes an error only
          // after the transaction. An error here would leave the document in the row.
          return {};
        }
        result = std::move(t.envelope.content);
        t.envelope.content.clear();
        m.State = "consumed";
        // Needed because a consumed envelope must have no expiry; the count, snapshot id and
        // finish time stay.
        m.ExpiresAt.clear();
        return {};
      });
  // The callback may already have moved the document out when sealing, the update or the commit
  // fails, so it is wiped before the error is returned.
  if (!changed) {
    wipeText(result);
    return fail(changed.error());
  }
  if (expired) {
    wipeText(result);
    return fail(api(410, "export_result_expired", "Cookie 导出结果已过期，请重新选择来源"));
  }
  return result;
}

Result<void> auditCookieExportResultWriteFailed(Store& store, const std::string& profileId) {
  // The empty callback changes no job; the call is made for its audit entry alone, as the job is
  // already consumed.
  return mutate(store, "cookies_export_result_write_failed", "profile", profileId,
                "Cookie导出结果已领取但回复未送达；不会重发，不记录Cookie内容",
                [](Database&) -> Result<void> { return {}; });
}

// Closes what an earlier run left open. It treats each open job as interrupted, so it must run
// before workers start. Jobs are changed one at a time, each in its own transaction; after an
// error the earlier ones stay closed, and a repeat takes up only the rest.
Result<void> recoverCookieExportTasks(Store& store, const std::string& dataRoot) {
  auto ids = store.withConnection([&](Database& db) -> Result<std::vector<std::string>> {
    auto rows = db.query(std::string("SELECT ") + kColumns + " FROM cookie_export_jobs ORDER BY " +
                         stampOrderTerms("created_at", "ASC") + ",id");
    if (!rows) return fail(dbErr(rows.error()));
    std::vector<std::string> out;
    for (const Row& r : *rows) {
      // Finished rows are authenticated too, so one unreadable receipt stops recovery before any
      // job is changed.
      auto task = scanCookieExportTask(r);
      if (!task) return fail(task.error());
      task->clear();
      const std::string& s = task->envelope.Metadata.State;
      // Succeeded is included because expiry timers live only in memory: a result found at
      // start-up has no timer to retire it.
      if (s == "queued" || s == "running" || s == "cancelling" || s == "cleanup_pending" ||
          s == "succeeded") {
        out.push_back(task->envelope.Metadata.ID);
      }
    }
    return out;
  });
  if (!ids) return fail(ids.error());
  for (const std::string& id : *ids) {
    auto changed = changeCookieExportTaskScope(
        store, id, "", "cookies_export_task_restart", [&](cookieExportTask& t) -> Result<void> {
          // Looks for remains of the staged copy before closing the job. If the check fails, the
          // row keeps its state and the error stops the whole recovery.
          if (auto clean = ensureNoCookieExportResidue(dataRoot, t.envelope.Metadata.ProfileID);
              !clean) {
            return fail(clean.error());
          }
          if (t.envelope.Metadata.State == "succeeded") {
            cookieExportRetire(t, "discarded", "export_result_discarded");
          } else if (t.envelope.CancelRequested) {
            cookieExportRetire(t, "cancelled", "request_cancelled");
          } else {
            cookieExportRetire(t, "failed", "export_interrupted");
          }
          return {};
        });
    if (!changed) return fail(changed.error());
  }
  return {};
}

// Blocks other work on a profile only while a copy awaits cleanup; queued and running jobs do not
// count here.
Result<void> ensureNoPendingCookieExportTasks(Store& store, const std::string& profileId) {
  return store.withConnection([&](Database& db) -> Result<void> {
    const SqlValue args[] = {profileId};
    auto rows = db.query(
        std::string("SELECT ") + kColumns + " FROM cookie_export_jobs WHERE profile_id=?", args);
    if (!rows) return fail(dbErr(rows.error()));
    bool pending = false;
    for (const Row& r : *rows) {
      auto task = scanCookieExportTask(r);
      if (!task) return fail(task.error());
      task->clear();
      // The loop goes on after a hit, so the remaining rows are authenticated as well and an
      // unreadable one is reported in preference to the conflict.
      if (task->envelope.Metadata.State == "cleanup_pending") pending = true;
    }
    if (pending) return fail(conflict("Cookie 导出副本待清理，请保留数据根并重启核对"));
    return {};
  });
}

// Opens each row once and changes nothing; the first unreadable row fails the call. The context is
// tested before each row, so a long table can be interrupted.
Result<void> authenticateCookieExportRows(const Context& ctx, Database& db) {
  if (auto err = ctx.err()) return fail(*err);
  auto columns = db.query(
      "SELECT name FROM pragma_table_info('cookie_export_jobs') WHERE name='public_scope'");
  if (!columns) return fail(columns.error());
  // A table without the scope column gets a literal in its place. The row check compares it with
  // the scope in the receipt, so such rows pass only if they were sealed with that scope.
  const std::string scope = columns->empty() ? "'internal_cookie_export_v2'" : "public_scope";
  auto rows = db.query("SELECT id,request_key,profile_id,state,created_at,updated_at,receipt," +
                       scope + " FROM cookie_export_jobs ORDER BY id");
  if (!rows) return fail(rows.error());
  for (const Row& r : *rows) {
    if (auto err = ctx.err()) return fail(*err);
    auto task = scanCookieExportTask(r);
    if (!task) return fail(task.error());
    task->clear();
  }
  return {};
}

// Retires the result an expiry timer was armed for. True means that this call discarded it; false
// means that it was already consumed or discarded, or is not due yet. A row that does not match
// the binding is an error and stays untouched.
Result<bool> retireExpiredCookieExport(Store& store, const Context& ctx,
                                       const cookieExportExpiryBinding& b, bool deadlinePassed) {
  if (!isID(b.meta.ID) || b.meta.State != "succeeded" || !cookieExportInputValid(b.input) ||
      !scopePaired(b.scope, b.input) || !stampTime(b.meta.ExpiresAt)) {
    return fail(cookieExportTaskInvalid());
  }
  if (auto err = ctx.err()) return fail(*err);
  return store.withConnection([&](Database& db) -> Result<bool> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    const SqlValue args[] = {b.meta.ID};
    auto task = openRow(
        db, std::string("SELECT ") + kColumns + " FROM cookie_export_jobs WHERE id=?", args);
    if (!task) return fail(task.error());
    cookieExportTaskEnvelope& e = task->envelope;
    const cookieExportJobMetadata read = e.Metadata;
    auto refuse = [&]() -> Result<bool> {
      task->clear();
      return fail(cookieExportTaskInvalid());
    };
    // The identity of the job is compared first and must hold in any state. State, stamps and
    // content are compared later, since a consumed or discarded job rightly differs in them.
    if (e.Scope != b.scope || !(e.Input == b.input) || read.ID != b.meta.ID ||
        read.CreatedAt != b.meta.CreatedAt || read.ProfileID != b.meta.ProfileID ||
        read.RequestKey != b.meta.RequestKey) {
      return refuse();
    }
    // The client or a cancel was faster, so there is nothing left to retire.
    if (read.State == "consumed" || read.State == "discarded") {
      task->clear();
      if (auto err = ctx.err()) return fail(*err);
      return false;
    }
    Sha256 sha;
    sha.update(e.content);
    const auto digest = sha.final();
    // All metadata and the digest of the document must be those the timer was armed with; a
    // difference in the update stamp alone is enough to refuse.
    if (!(read == b.meta) || b.contentSHA.size() != digest.size() ||
        !std::equal(digest.begin(), digest.end(), b.contentSHA.begin())) {
      return refuse();
    }
    auto expires = stampTime(read.ExpiresAt);
    // The wall clock is consulted only while the steady deadline is still open. Once that has
    // passed, the result is retired even if the wall clock was set back and shows a time before
    // ExpiresAt.
    if (!deadlinePassed && expires && currentTime() < *expires) {
      task->clear();
      if (auto err = ctx.err()) return fail(*err);
      return false;
    }
    cookieExportRetire(*task, "discarded", "export_result_expired");
    // Taken from the new finish stamp, so that the finish does not lie after the update, which
    // sealing would reject.
    e.Metadata.UpdatedAt = nextRevisionStamp(e.Metadata.FinishedAt);
    auto sealed = sealCookieExportTask(e);
    if (!sealed) return fail(sealed.error());
    const SqlValue update[] = {
        e.Metadata.State, e.Metadata.UpdatedAt, Blob(sealed->begin(), sealed->end()),
        read.ID,          read.State,           read.UpdatedAt};
    auto rows = db.execute(
        "UPDATE cookie_export_jobs SET state=?,updated_at=?,receipt=? WHERE id=? AND state=? AND "
        "updated_at=?",
        update);
    if (!rows) return fail(dbErr(rows.error()));
    if (*rows != 1) return fail(cookieExportTaskInvalid());
    if (auto audited = auditTx(db, "cookies_export_result_expired", "profile", read.ProfileID,
                               "本次未领取导出结果已按原期限退休；不记录Cookie身份或内容");
        !audited) {
      return fail(audited.error());
    }
    // The last point at which a cancel can stop the retirement; returning here leaves the row
    // uncommitted and the result as it was.
    if (auto err = ctx.err()) return fail(*err);
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return true;
  });
}

cookieExportPublicJob projectCookieExportJob(const cookieExportJobMetadata& m) {
  cookieExportPublicJob j;
  j.id = m.ID;
  j.requestKey = m.RequestKey;
  j.profileId = m.ProfileID;
  j.state = m.State;
  j.createdAt = m.CreatedAt;
  j.updatedAt = m.UpdatedAt;
  j.finishedAt = m.FinishedAt;
  j.expiresAt = m.ExpiresAt;
  j.beforeSnapshotId = m.BeforeSnapshotID;
  j.errorCode = m.ErrorCode;
  j.cookieCount = m.CookieCount;
  auto expires = stampTime(m.ExpiresAt);
  // Worked out from the clock at each call, so a result past its expiry is shown as unavailable
  // even while its row still says succeeded. An empty or unreadable expiry also gives false.
  j.resultAvailable = m.State == "succeeded" && expires && currentTime() < *expires;
  j.cleanupPending = m.State == "cleanup_pending";
  return j;
}

Result<cookieExportPublicJob> getPublicCookieExportTask(Store& store, const std::string& id) {
  if (!isID(id)) return fail(bad("导出任务ID无效"));
  auto task = store.withConnection([&](Database& db) {
    // The scope is part of the query, so an internal job is reported as not found, just like an
    // unknown id.
    const SqlValue args[] = {id, std::string(cookieExportScopeLocal)};
    return openRow(db,
                   std::string("SELECT ") + kColumns +
                       " FROM cookie_export_jobs WHERE id=? AND public_scope=?",
                   args);
  });
  if (!task) return fail(task.error());
  task->clear();
  return projectCookieExportJob(task->envelope.Metadata);
}

// Lists the newest local jobs first, for one profile or, with an empty id, for all. The limit must
// be from 1 to 200; 0 and 201 are refused, not adjusted.
Result<std::vector<cookieExportPublicJob>> listPublicCookieExportTasks(Store& store,
                                                                       const std::string& profileId,
                                                                       int64_t limit) {
  if ((!profileId.empty() && !isID(profileId)) || limit < 1 || limit > 200) {
    return fail(bad("导出查询环境或数量无效"));
  }
  return store.withConnection([&](Database& db) -> Result<std::vector<cookieExportPublicJob>> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    std::string sql =
        std::string("SELECT ") + kColumns + " FROM cookie_export_jobs WHERE public_scope=?";
    std::vector<SqlValue> args{std::string(cookieExportScopeLocal)};
    if (!profileId.empty()) {
      sql += " AND profile_id=?";
      args.emplace_back(profileId);
    }
    // The id breaks ties between jobs created at the same time, so the order and the cut at the
    // limit stay stable.
    sql += " ORDER BY " + stampOrderTerms("created_at", "DESC") + ",id DESC LIMIT ?";
    args.emplace_back(limit);
    auto rows = db.query(sql, args);
    if (!rows) return fail(dbErr(rows.error()));
    std::vector<cookieExportPublicJob> out;
    for (const Row& r : *rows) {
      auto task = scanCookieExportTask(r);
      // One row that fails authentication fails the whole list; it is not left out silently.
      if (!task) return fail(task.error());
      task->clear();
      out.push_back(projectCookieExportJob(task->envelope.Metadata));
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return out;
  });
}

}  // namespace halvestra
