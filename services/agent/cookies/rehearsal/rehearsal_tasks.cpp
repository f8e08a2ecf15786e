/*
 * Defines the two rehearsal task families and the sealed receipt that carries each task. Sealing
 * validates an envelope, encodes it as fixed-order JSON and protects it; scanning reverses these
 * steps and accepts a row only if the text re-encodes to the same bytes, the state rules hold and
 * the plain columns agree with the receipt. Both directions share rehearsalTaskValid, so what may
 * be written and what may be read follow one set of rules. Each family supplies its table, limits,
 * messages and canonical function, and the rest of the code is common to both. Opened tasks hold
 * cookie input, which has to be wiped after use.
 */
#include "cookies/rehearsal/rehearsal_tasks.h"

#include <chrono>

#include "cookies/documents/cookie_records.h"
#include "core/ids.h"
#include "core/strict_json.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {

namespace {

// Compares names, count and order, so the members a, b do not match the list b, a. The size check
// comes first and keeps the index within the members.
bool membersExactly(const json::Value& v, std::initializer_list<std::string_view> names) {
  if (!v.isObject() || v.members().size() != names.size()) return false;
  size_t i = 0;
  for (std::string_view n : names) {
    if (v.members()[i++].first != n) return false;
  }
  return true;
}

// Turns a v2 request into canonical bytes, a JSON value and the two profile fields that creation
// needs. The typed forms in between hold cookie data and are wiped on the way out, also when
// decoding fails halfway.
Result<rehearsalCanonicalInput> canonicalV2(int64_t t, const json::Value& v) {
  if (!membersExactly(v, {"profileId", "expectedUpdatedAt", "expectedBrowserVersion",
                          "expectedCookieSHA256", "confirm", "source"}))
    return fail(cookieRehearsalV2Invalid());
  cookieRehearsalV2Input in;
  if (!json::decodeInto(v, in)) {
    in.wipe();
    return fail(cookieRehearsalV2Invalid());
  }
  auto c = canonicalCookieRehearsalV2Input(t, in);
  in.wipe();
  if (!c) return fail(c.error());
  rehearsalCanonicalInput out;
  out.bytes = std::move(c->bytes);
  // Built from the canonicalised input and not from v, so the stored value corresponds to the
  // canonical bytes.
  out.value = json::toValue(c->input);
  out.profileId = c->input.profileId;
  out.expectedUpdatedAt = c->input.expectedUpdatedAt;
  c->input.wipe();
  return out;
}

// Persistent counterpart of canonicalV2. The canonical step already returns the wire value, so it
// is moved and not rebuilt; its member names start with capitals, unlike those of v2.
Result<rehearsalCanonicalInput> canonicalPersistent(int64_t t, const json::Value& v) {
  auto c = canonicalPersistentRehearsalTaskWire(t, v);
  if (!c) return fail(c.error());
  rehearsalCanonicalInput out;
  out.bytes = std::move(c->bytes);
  out.value = std::move(c->wire);
  json::readMember(out.value, "ProfileID", out.profileId);
  json::readMember(out.value, "ExpectedUpdatedAt", out.expectedUpdatedAt);
  return out;
}

// The member order must match the list in metadataOf, which checks order as well. Adding, dropping
// or moving a member here also makes receipts already stored fail their check.
json::Value metadataJson(const rehearsalTaskMetadata& m) {
  json::Value v = json::Value::object();
  v.set("ID", m.ID);
  v.set("RequestKey", m.RequestKey);
  v.set("ProfileID", m.ProfileID);
  v.set("State", m.State);
  v.set("CreatedAt", m.CreatedAt);
  v.set("UpdatedAt", m.UpdatedAt);
  v.set("FinishedAt", m.FinishedAt);
  v.set("ExpiresAt", m.ExpiresAt);
  v.set("BeforeSnapshotID", m.BeforeSnapshotID);
  v.set("CopyID", m.CopyID);
  v.set("ErrorCode", m.ErrorCode);
  v.set("CopyDiscarded", m.CopyDiscarded);
  v.set("CleanupPending", m.CleanupPending);
  return v;
}

// Strict reverse of metadataJson: a missing, extra or misplaced member, or one that cannot be read
// into its field, yields no metadata at all and not a partly filled one.
std::optional<rehearsalTaskMetadata> metadataOf(const json::Value& v) {
  if (!membersExactly(v, {"ID", "RequestKey", "ProfileID", "State", "CreatedAt", "UpdatedAt",
                          "FinishedAt", "ExpiresAt", "BeforeSnapshotID", "CopyID", "ErrorCode",
                          "CopyDiscarded", "CleanupPending"}))
    return std::nullopt;
  rehearsalTaskMetadata m;
  if (!json::readMember(v, "ID", m.ID) || !json::readMember(v, "RequestKey", m.RequestKey) ||
      !json::readMember(v, "ProfileID", m.ProfileID) || !json::readMember(v, "State", m.State) ||
      !json::readMember(v, "CreatedAt", m.CreatedAt) ||
      !json::readMember(v, "UpdatedAt", m.UpdatedAt) ||
      !json::readMember(v, "FinishedAt", m.FinishedAt) ||
      !json::readMember(v, "ExpiresAt", m.ExpiresAt) ||
      !json::readMember(v, "BeforeSnapshotID", m.BeforeSnapshotID) ||
      !json::readMember(v, "CopyID", m.CopyID) || !json::readMember(v, "ErrorCode", m.ErrorCode) ||
      !json::readMember(v, "CopyDiscarded", m.CopyDiscarded) ||
      !json::readMember(v, "CleanupPending", m.CleanupPending))
    return std::nullopt;
  return m;
}

// The plain text of a receipt: canonical JSON of the envelope, the input as it stands.
std::string encodeEnvelope(const rehearsalTaskEnvelope& e) {
  // Written by hand to fix the member order and leave out whitespace. scanRehearsalTask compares
  // this text byte for byte, so any change of form would invalidate the stored receipts.
  std::string out = "{\"Format\":" + json::quote(e.Format) +
                    ",\"Version\":" + std::to_string(e.Version) +
                    ",\"Scope\":" + json::quote(e.Scope) + ",\"Input\":";
  json::writeTo(out, e.Input);
  out += ",\"Metadata\":";
  json::writeTo(out, metadataJson(e.Metadata));
  out += e.CancelRequested ? ",\"CancelRequested\":true}" : ",\"CancelRequested\":false}";
  return out;
}

}  // namespace

// Clears both copies of the input, the bytes and the value; the profile ID and the stamp stay
// usable.
void rehearsalCanonicalInput::wipe() {
  wipeText(bytes);
  wipeJson(value);
}

// Built once on first use and shared from then on, so references to it stay valid. Format, table
// and scopes differ from those of the persistent family, and a receipt moved from one table to the
// other is therefore refused.
const rehearsalTaskFamily& cookieRehearsalV2Family() {
  static const rehearsalTaskFamily f{
      .table = "cookie_json_rehearsal_jobs",
      .format = "halvestra.cookie-rehearsal-task",
      .internalScope = "internal_cookie_rehearsal_v2",
      .publicScope = "local_api_cookie_rehearsal_v2",
      .receiptPlainLimit = 794624,
      .receiptSealedLimit = 860160,
      .invalidCode = "cookie_rehearsal_v2_task_invalid",
      .invalidMessage = "独立 Cookie v2 排演任务凭据无效；请保留原数据",
      .cleanupCode = "cookie_json_v2_rehearsal_cleanup_failed",
      .actionPrefix = "cookies_json_v2_rehearsal_task",
      .guardMessage = "独立 Cookie v2 排演副本待清理，请保留数据根并重启核对",
      .verifyArchive = false,
      .canonical = canonicalV2,
  };
  return f;
}

// Its size limits are larger than those of v2; in both families the sealed limit lies 65536 bytes
// above the plain one. This family also has recovery verify the whole snapshot archive.
const rehearsalTaskFamily& persistentRehearsalFamily() {
  static const rehearsalTaskFamily f{
      .table = "cookie_persistent_rehearsal_jobs",
      .format = "halvestra.persistent-cookie-rehearsal-task",
      .internalScope = "internal_persistent_cookie_rehearsal",
      .publicScope = "local_api_persistent_cookie_rehearsal",
      .receiptPlainLimit = 1585152,
      .receiptSealedLimit = 1650688,
      .invalidCode = "persistent_cookie_rehearsal_task_invalid",
      .invalidMessage = "独立持久扩展 Cookie 排演任务凭据无效；请保留原数据",
      .cleanupCode = "persistent_cookie_rehearsal_cleanup_failed",
      .actionPrefix = "cookies_persistent_rehearsal_task",
      .guardMessage = "独立持久扩展 Cookie 排演副本待清理，请保留数据根并重启核对",
      .verifyArchive = true,
      .canonical = canonicalPersistent,
  };
  return f;
}

// Wipes only the input. Callers rely on this and go on to read the metadata of a cleared task.
void rehearsalTask::clear() { wipeJson(envelope.Input); }

Error rehearsalTaskInvalid(const rehearsalTaskFamily& f) {
  return Error::fromApi(apiError{422, std::string(f.invalidCode), std::string(f.invalidMessage)});
}

// Open tasks have no finish time and are the ones recovery closes. The remaining valid states,
// succeeded, failed and cancelled, are final, and any unknown text counts as not open.
bool rehearsalTaskOpen(std::string_view s) {
  return s == "queued" || s == "running" || s == "cancelling" || s == "cleanup_pending";
}

// The full set of rules for a task, applied before each seal and after each scan. It checks
// identity and scope, the canonical input, the time stamps, the snapshot and copy fields, and
// finally which of these may occur together in the given state.
bool rehearsalTaskValid(const rehearsalTaskFamily& f, const rehearsalTaskEnvelope& e) {
  const rehearsalTaskMetadata& m = e.Metadata;
  if (e.Format != f.format || e.Version != 1) return false;
  if (e.Scope != f.internalScope && e.Scope != f.publicScope) return false;
  if (!isID(m.ID) || !isID(m.RequestKey)) return false;
  {
    // Time 0 is used here as in the first pass of creation, so the verdict on a stored task does
    // not depend on the current clock.
    auto c = f.canonical(0, e.Input);
    if (!c) return false;
    // The stored input is its own canonical form, so number forms and letter case are fixed too.
    std::string stored = json::write(e.Input);
    // The profile named inside the input must also be the one in the metadata; otherwise a task
    // could list under one profile and act on another.
    const bool same = c->bytes == stored && c->profileId == m.ProfileID;
    wipeText(stored);
    c->wipe();
    if (!same) return false;
  }
  auto created = stampTime(m.CreatedAt), updated = stampTime(m.UpdatedAt),
       expires = stampTime(m.ExpiresAt);
  // The lifetime is exactly 120 seconds: created at 10:00:00 with expiry at 10:02:01 is refused.
  if (!created || !updated || !expires || *updated < *created ||
      *expires - *created != std::chrono::seconds(120))
    return false;
  if (!m.BeforeSnapshotID.empty() && !isID(m.BeforeSnapshotID)) return false;
  // A copy requires a before-snapshot, so the snapshot ID has to be recorded no later than the
  // copy ID.
  if (!m.CopyID.empty() && (!isID(m.CopyID) || m.BeforeSnapshotID.empty())) return false;
  if (m.CopyDiscarded && m.CopyID.empty()) return false;
  const std::string& s = m.State;
  const bool copy = !m.CopyID.empty();
  // Stays false for a state none of the branches knows, so an unknown state is invalid.
  bool combination = false;
  if (s == "queued") {
    // Nothing has happened yet, hence no snapshot, copy or error. A cancelled queued task cannot
    // stay queued, as the flag is not allowed here.
    combination = !e.CancelRequested && m.BeforeSnapshotID.empty() && !copy && m.ErrorCode.empty();
  } else if (s == "running") {
    combination = !e.CancelRequested && m.ErrorCode.empty();
  } else if (s == "cancelling") {
    combination = e.CancelRequested && m.ErrorCode.empty();
  } else if (s == "cleanup_pending") {
    // The cancel flag is left open here, since a cancel may arrive while the copy waits. The error
    // code has to be the family's own cleanup code.
    combination =
        !m.BeforeSnapshotID.empty() && copy && !m.CopyDiscarded && m.ErrorCode == f.cleanupCode;
  } else if (s == "succeeded") {
    combination = !e.CancelRequested && !m.BeforeSnapshotID.empty() && copy && m.CopyDiscarded &&
                  m.ErrorCode.empty();
  } else if (s == "failed") {
    // A task may not close over a copy that still exists: either there was none or it has been
    // discarded. The same holds for cancelled below.
    combination = (!copy || m.CopyDiscarded) && !m.ErrorCode.empty();
  } else if (s == "cancelled") {
    combination = e.CancelRequested && (!copy || m.CopyDiscarded) && !m.ErrorCode.empty();
  }
  if (!combination) return false;
  // The flag must agree with the state in both directions, because ensureNoPendingRehearsal looks
  // only at the flag.
  if (m.CleanupPending != (s == "cleanup_pending")) return false;
  if (rehearsalTaskOpen(s)) return m.FinishedAt.empty();
  auto finished = stampTime(m.FinishedAt);
  // A final task must have finished between its creation and its last update, both ends included;
  // a missing or unreadable finish stamp fails as well.
  return finished && *finished >= *created && *finished <= *updated;
}

// Produces the receipt blob for a row. Validation comes first, so no caller can store a task that
// scanRehearsalTask would later refuse by the same rules.
Result<std::vector<uint8_t>> sealRehearsalTask(const rehearsalTaskFamily& f,
                                               const rehearsalTaskEnvelope& e) {
  if (!rehearsalTaskValid(f, e)) return fail(rehearsalTaskInvalid(f));
  std::string text = encodeEnvelope(e);
  // The limit applies to the plain text before it is sealed; the text holds the cookie input and
  // is wiped on this exit too.
  if (text.size() > f.receiptPlainLimit) {
    wipeText(text);
    return fail(rehearsalTaskInvalid(f));
  }
  auto sealed = secretstore::Protect(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  wipeText(text);
  if (!sealed) return fail(rehearsalTaskInvalid(f));
  return std::move(*sealed);
}

// Opens a row in kColumns order and returns the task only after every check. All failures give the
// same family error, so the caller learns that the receipt is invalid but not which check refused
// it. On success the caller owns the opened input and has to clear it.
Result<rehearsalTask> scanRehearsalTask(const rehearsalTaskFamily& f, const Row& r) {
  if (r.size() != 8) return fail(rehearsalTaskInvalid(f));
  const Blob* sealed = std::get_if<Blob>(&r[6]);
  // The sealed size is bounded before anything is opened, and the plain size again once it is.
  if (!sealed || sealed->empty() || sealed->size() > f.receiptSealedLimit)
    return fail(rehearsalTaskInvalid(f));
  auto opened = secretstore::Unprotect(*sealed);
  if (!opened) return fail(rehearsalTaskInvalid(f));
  const std::string_view text = opened->view();
  if (text.size() > f.receiptPlainLimit || !cookieImportUniqueJSON(text))
    return fail(rehearsalTaskInvalid(f));
  auto parsed = json::parse(text);
  if (!parsed) return fail(rehearsalTaskInvalid(f));
  rehearsalTask task;
  rehearsalTaskEnvelope& e = task.envelope;
  // The member check comes first in the chain, so the find calls below run only when Version and
  // Metadata are known to exist.
  bool ok = membersExactly(
                *parsed, {"Format", "Version", "Scope", "Input", "Metadata", "CancelRequested"}) &&
            json::readMember(*parsed, "Format", e.Format) &&
            json::readMember(*parsed, "Scope", e.Scope) &&
            json::readMember(*parsed, "CancelRequested", e.CancelRequested);
  if (ok) {
    auto version = parsed->find("Version")->asInt64();
    auto metadata = metadataOf(*parsed->find("Metadata"));
    ok = version && metadata;
    if (ok) {
      e.Version = *version;
      e.Metadata = std::move(*metadata);
      // The input is moved out of the parsed document, not copied, which avoids a second copy of
      // the cookie values.
      for (auto& [k, v] : parsed->members()) {
        if (k == "Input") e.Input = std::move(v);
      }
    }
  }
  // Runs on success and failure alike; after a refusal the input is still inside the parsed value.
  wipeJson(*parsed);
  if (ok) {
    // Parsing alone would accept other spellings of the same document, such as a space after a
    // colon. Encoding again and comparing admits only the exact text that encodeEnvelope writes.
    std::string again = encodeEnvelope(e);
    ok = again == text;
    wipeText(again);
  }
  const rehearsalTaskMetadata& m = e.Metadata;
  // The columns serve queries and ordering, but the receipt is what counts. A row whose state
  // column alone was changed, say from failed to queued, no longer matches and is refused.
  ok = ok && rehearsalTaskValid(f, e) && textOf(r[7]) == e.Scope && textOf(r[0]) == m.ID &&
       textOf(r[1]) == m.RequestKey && textOf(r[2]) == m.ProfileID && textOf(r[3]) == m.State &&
       textOf(r[4]) == m.CreatedAt && textOf(r[5]) == m.UpdatedAt;
  if (!ok) {
    task.clear();
    return fail(rehearsalTaskInvalid(f));
  }
  return task;
}

// Opens every row of the family's table and discards the result, so one invalid receipt fails the
// check of the whole table. The context is asked before each row, because opening large receipts
// can take long and has to stay cancellable.
Result<void> authenticateRehearsalTaskRows(const rehearsalTaskFamily& f, const Context& ctx,
                                           Database& db) {
  auto rows =
      db.query("SELECT id,request_key,profile_id,state,created_at,updated_at,receipt,scope FROM " +
               std::string(f.table) + " ORDER BY id");
  if (!rows) return fail(rows.error());
  for (const Row& r : *rows) {
    if (auto e = ctx.err()) return fail(*e);
    auto task = scanRehearsalTask(f, r);
    if (!task) return fail(task.error());
    task->clear();
  }
  return {};
}

}  // namespace halvestra
