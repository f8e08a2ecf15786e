/*
 * Decides whether a request to resolve a recovery gate, the two task records bound to it and the
 * state of each target agree at a given moment. parseBatchRecoveryGateRequest turns the raw text
 * into a request under strict rules. batchRecoveryGateBindingValid takes the whole binding,
 * demands canonical records, and compares the publication as it stands with the copy inside the
 * recovery record and with every current target. A mismatch gives a plain false without a reason.
 * Target counts are compared before targets are indexed, so that order has to stay.
 */
#include "cookiebatch/gates/batch_gate_binding.h"

#include <regex>

#include "cookiebatch/gates/batch_gate_json.h"
#include "cookiebatch/gates/batch_gate_pair.h"
#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/sources/batch_sealed.h"
#include "cookiebatch/sources/batch_task_rows.h"
#include "core/ids.h"
#include "core/strict_json.h"
#include "internal/base/codec.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

namespace {

constexpr std::string_view requestMembers[] = {"format",      "version",  "publicationTaskId",      "recoveryTaskId",
                                               "operationId", "action",   "confirmResourceCleanup", "confirmPersistentGateResolution"};
// This list and the next also fix the order of members, through memberOrder, so moving a name
// changes which records are accepted.
constexpr std::string_view publicationMembers[] = {"Format", "Version",  "Scope",     "Root",           "Input",
                                                   "Metadata", "Bindings", "Resources", "CancelRequested"};
constexpr std::string_view recoveryMembers[] = {"Format",  "Version", "Scope",    "Root",           "Request",
                                                "PublicationRecord", "Current", "Metadata", "CancelRequested"};

std::string_view bytesView(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Eight lower-case hex digits, a colon and sixteen more, 8 + 1 + 16 = 25 characters, such as
// 0000002a:00000000000000ff. The size is tested first so that s[8] exists.
bool identityForm(std::string_view s) {
  if (s.size() != 25 || s[8] != ':') return false;
  return lowerHex(s.substr(0, 8), 8) && lowerHex(s.substr(9), 16);
}

// Whole Unix seconds of an RFC 3339 stamp.
std::optional<int64_t> stampSecond(std::string_view text) {
  auto t = stampTime(text);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

// The members of the top-level object in exactly the order the record declares.
bool memberOrder(const json::Value& v, std::span<const std::string_view> names) {
  if (!v.isObject() || v.members().size() != names.size()) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (v.members()[i].first != names[i]) return false;
  }
  return true;
}

// The recovery family's part of a current entry, as the publication's target and binding give it.
bool currentMatches(const batchRecoveryGateCurrent& gate, gateJSON t, gateJSON b) {
  // t is the target from the publication's Input, b its binding: the hashes of profile, executable
  // and tree come from b, the cookie hash from t. DataFormat 1 and Layout original are fixed
  // values with no counterpart in either.
  const batchRecoveryCurrent& c = gate.current;
  return c.Sequence == t["sequence"].i() && c.ProfileID == t["profileId"].s() && c.UpdatedAt == t["updatedAt"].s() &&
         c.ConfigSHA256 == b["profileSHA256"].s() && c.BrowserProduct == b["browser"]["id"].s() &&
         c.BrowserVersion == t["browserVersion"].s() && c.DataFormat == 1 && c.Directory == b["directory"].s() &&
         c.Executable == b["browser"]["path"].s() && c.ExecutableSHA256 == b["executableSHA256"].s() &&
         c.TreeSHA256 == b["treeSHA256"].s() && c.CookieSHA256 == t["cookieSHA256"].s() && c.Layout == "original";
}

const std::regex& idPattern() {
  static const std::regex re("^[a-f0-9]{32}$");
  return re;
}

// Declare it after the values it points to, so that it is destroyed before them. Null entries
// stand for values that failed to parse.
struct wipeOnExit {
  std::vector<json::Value*> values;
  ~wipeOnExit() {
    for (auto* v : values)
      if (v) wipeBatchJson(*v);
  }
};

}  // namespace

// A field added to the gate state has to be added here too, or two states that differ in it count
// as equal.
bool sameGateCurrent(const batchRecoveryGateCurrent& a, const batchRecoveryGateCurrent& b) {
  return a.current == b.current && a.directoryIdentity == b.directoryIdentity && a.snapshotId == b.snapshotId &&
         a.manifestSHA256 == b.manifestSHA256 && a.archiveSHA256 == b.archiveSHA256 && a.stageId == b.stageId &&
         a.stageAbsent == b.stageAbsent && a.restoreCopiesAbsent == b.restoreCopiesAbsent &&
         a.rollbackAbsent == b.rollbackAbsent && a.pendingArchivesAbsent == b.pendingArchivesAbsent &&
         a.runState == b.runState && a.recoveryResourcesRetired == b.recoveryResourcesRetired;
}

void wipeGateCurrent(batchRecoveryGateCurrent& c) {
  batchRecoveryCurrent& r = c.current;
  // The bytes are overwritten before clear(), which does not promise to erase them; the assignment
  // below resets the numbers and flags.
  for (std::string* s : {&r.ProfileID, &r.UpdatedAt, &r.ConfigSHA256, &r.BrowserProduct, &r.BrowserVersion,
                         &r.Directory, &r.Executable, &r.ExecutableSHA256, &r.TreeSHA256, &r.CookieSHA256, &r.Layout,
                         &c.directoryIdentity, &c.snapshotId, &c.manifestSHA256, &c.archiveSHA256, &c.stageId,
                         &c.runState}) {
    secureWipe(s->data(), s->size());
    s->clear();
  }
  c = batchRecoveryGateCurrent{};
}

bool operator==(const batchRecoveryGateBindingWire& a, const batchRecoveryGateBindingWire& b) {
  if (a.Root != b.Root || !(a.Request == b.Request) || a.PublicationRecord != b.PublicationRecord ||
      a.RecoveryRecord != b.RecoveryRecord || a.Created != b.Created || a.Expires != b.Expires ||
      a.Current.size() != b.Current.size())
    return false;
  for (size_t i = 0; i < a.Current.size(); ++i)
    if (!sameGateCurrent(a.Current[i], b.Current[i])) return false;
  return true;
}

void batchRecoveryGateBindingWire::clear() {
  secureWipe(PublicationRecord.data(), PublicationRecord.size());
  secureWipe(RecoveryRecord.data(), RecoveryRecord.size());
  for (auto& c : Current) wipeGateCurrent(c);
  secureWipe(Root.data(), Root.size());
  *this = batchRecoveryGateBindingWire{};
}

// The parser returns this same error for each way a request can fail, so the caller does not learn
// which check refused it.
Error batchRecoveryGateIntentError() {
  return Error::fromApi(apiError{422, "cookie_batch_recovery_gate_intent_invalid",
                                 "恢复门禁意图完整认证失败；父任务、恢复任务及全部目标持久门禁保持"});
}

// The three IDs are 32 lower-case hex digits each and differ pairwise, and both confirmations must
// be true.
bool batchRecoveryGateRequestValid(const batchRecoveryGateRequestWire& r) {
  if (r.Format != batchRecoveryGateRequestFormat || r.Version != 1) return false;
  for (const std::string* id : {&r.PublicationTaskID, &r.RecoveryTaskID, &r.OperationID}) {
    if (!std::regex_match(*id, idPattern())) return false;
  }
  if (r.PublicationTaskID == r.RecoveryTaskID) return false;
  if (r.OperationID == r.PublicationTaskID || r.OperationID == r.RecoveryTaskID) return false;
  return r.Action == batchRecoveryGateAction && r.ConfirmResourceCleanup && r.ConfirmGateResolution;
}

Result<batchRecoveryGateRequestWire> parseBatchRecoveryGateRequest(std::string_view raw) {
  if (raw.empty() || raw.size() > batchRecoveryGateRequestCap) return fail(batchRecoveryGateIntentError());
  std::string copy(raw);
  struct Wipe {
    std::string& s;
    ~Wipe() { secureWipe(s.data(), s.size()); }
  } wipe{copy};
  if (!cookieTaskV2JSONValid(copy, batchRecoveryGateRequestCap, requestMembers)) return fail(batchRecoveryGateIntentError());
  auto parsed = json::parse(copy);
  if (!parsed) return fail(batchRecoveryGateIntentError());
  batchRecoveryGateRequestWire r;
  auto decoded = json::decodeInto(*parsed, r);
  wipeBatchJson(*parsed);
  if (!decoded || !batchRecoveryGateRequestValid(r)) return fail(batchRecoveryGateIntentError());
  // The cap holds for the canonical form as well as for the text received, so a short text that
  // grows when encoded again is refused.
  json::Value again = json::toValue(r);
  auto length = batchCanonicalLength(again);
  wipeBatchJson(again);
  if (!length || *length > batchRecoveryGateRequestCap) return fail(batchRecoveryGateIntentError());
  return r;
}

std::optional<json::Value> batchGateRecordJSON(std::span<const uint8_t> bytes) {
  auto v = json::parse(bytesView(bytes));
  if (!v) return std::nullopt;
  return std::move(*v);
}

bool batchGateCanonicalBytes(std::span<const uint8_t> bytes, const json::Value& v) {
  auto text = batchCanonicalText(v);
  if (!text) return false;
  // A byte-for-byte comparison: for one decoded value only one text can pass, so two records that
  // differ in spacing alone cannot both be accepted.
  const bool same = *text == bytesView(bytes);
  secureWipe(text->data(), text->size());
  return same;
}

// beforeValue is the earlier state. Identity fields and the target count stay fixed, UpdatedAt may
// stay equal but not go back, and each target's facts move only as batchPublicationFactsMonotonic
// allows.
bool batchRecoveryGateParentMonotonic(const json::Value& beforeValue, const json::Value& afterValue) {
  bool ok = true;
  gateJSON before(&beforeValue, ok), after(&afterValue, ok);
  for (std::string_view k : {"ID", "RequestKey", "ProfileID", "CreatedAt", "ExpiresAt"}) {
    if (before[k].s() != after[k].s()) return false;
  }
  const size_t n = before["Targets"].size();
  if (!ok || n != after["Targets"].size()) return false;
  auto b = stampTime(before["UpdatedAt"].s()), a = stampTime(after["UpdatedAt"].s());
  if (!ok || !b || !a || *a < *b) return false;
  for (size_t i = 0; i < n; ++i) {
    gateJSON f0 = before["Targets"][i], f1 = after["Targets"][i];
    if (f0["Sequence"].i() != f1["Sequence"].i()) return false;
    for (std::string_view k : {"ProfileID", "PlannedSnapshotID", "CopyID", "ManifestSHA256", "ArchiveSHA256",
                               "PublicationTreeSHA256"}) {
      if (f0[k].s() != f1[k].s()) return false;
    }
    // The facts themselves move as the publication family lets them.
    batchPublicationTaskFact a, b;
    // a and b here are the facts before and after, hiding the stamps of the same names; the order
    // of the two arguments matters.
    const bool forward = json::decodeInto(f0.raw(), a) && json::decodeInto(f1.raw(), b) &&
                         batchPublicationFactsMonotonic(a, b);
    a = {};
    b = {};
    if (!forward) return false;
  }
  return ok;
}

bool batchRecoveryGateResolutionValid(const json::Value& recovery, const json::Value& parent) {
  // The recovery family owns the rule; the gate holds both records as JSON.
  batchRecoveryTask r;
  batchPublicationTaskEnvelope p;
  // Not recursion: with decoded envelopes as arguments, the call picks the overload for those
  // types. A record that does not decode is invalid, and both are cleared either way.
  const bool valid = json::decodeInto(recovery, r.envelope) && json::decodeInto(parent, p) &&
                     batchRecoveryGateResolutionValid(r.envelope, p);
  r.clear();
  p.clear();
  return valid;
}

bool batchRecoveryGateBindingValid(const Context& ctx, int64_t nowUnix, const batchRecoveryGateBindingWire& b) {
  // The request, the root and the window.
  if (ctx.done() || !batchRecoveryGateRequestValid(b.Request)) return false;
  if (!cleanAbsolutePath(b.Root)) return false;
  if (b.Created < 1 || b.Created > batchLastBindingUnix || b.Expires != b.Created + batchWindowSeconds) return false;
  // The window includes Created and excludes Expires: with Created 1000, a check at 1000 passes
  // and one at 1000 + batchWindowSeconds fails.
  if (nowUnix < b.Created || nowUnix >= b.Expires) return false;
  // Both records are exactly their canonical text.
  if (!cookieTaskV2JSONValid(bytesView(b.PublicationRecord), batchGatePublicationRecordCap, publicationMembers) ||
      !cookieTaskV2JSONValid(bytesView(b.RecoveryRecord), batchGateRecoveryRecordCap, recoveryMembers))
    return false;
  auto pub = batchGateRecordJSON(b.PublicationRecord);
  auto rec = batchGateRecordJSON(b.RecoveryRecord);
  // Set up before the first check on either value, so the early returns below wipe them too.
  wipeOnExit wipe{{pub ? &*pub : nullptr, rec ? &*rec : nullptr}};
  if (!pub || !rec || !memberOrder(*pub, publicationMembers) || !memberOrder(*rec, recoveryMembers) ||
      !batchGateCanonicalBytes(b.PublicationRecord, *pub) || !batchGateCanonicalBytes(b.RecoveryRecord, *rec))
    return false;
  // Each record holds under its own table's rules.
  if (!gatePublicationRecordValid(*pub) || !gateRecoveryRecordValid(*rec)) return false;
  bool ok = true;
  gateJSON p(&*pub, ok), r(&*rec, ok);
  gateJSON pm = p["Metadata"], rm = r["Metadata"];
  // The parent as the recovery task recorded it.
  auto recordedBytes = base64Decode(r["PublicationRecord"].s());
  if (!ok || !recordedBytes) return false;
  struct WipeBytes {
    std::vector<uint8_t>& b;
    ~WipeBytes() { secureWipe(b.data(), b.size()); }
  } wipeRecorded{*recordedBytes};
  auto recorded = batchGateRecordJSON(*recordedBytes);
  if (!recorded) return false;
  wipeOnExit wipeRecordedJSON{{&*recorded}};
  gateJSON p0(&*recorded, ok);
  // Identities, states, counts and times.
  if (p["Root"].s() != b.Root || r["Root"].s() != b.Root || pm["ID"].s() != b.Request.PublicationTaskID ||
      rm["ID"].s() != b.Request.RecoveryTaskID || rm["PublicationTaskID"].s() != pm["ID"].s())
    return false;
  if (pm["State"].s() != "cleanup_pending" || rm["State"].s() != "cleanup_pending" || !rm["PreflightRecorded"].b() ||
      !rm["Completed"].b() || rm["FinishedAt"].s().empty())
    return false;
  // Everything indexed by target must have exactly n entries before the loop below uses i on it;
  // p0 is checked separately further down.
  const size_t n = b.Current.size();
  if (p["Input"]["Targets"].size() != n || p["Bindings"].size() != n || p["Resources"].size() != n ||
      rm["Targets"].size() != n || !ok)
    return false;
  auto pubUpdated = stampSecond(pm["UpdatedAt"].s()), recUpdated = stampSecond(rm["UpdatedAt"].s());
  // Neither record may be newer than now. Whole seconds are compared, so an update at 12:00:05.9
  // passes when now is 12:00:05.
  if (!pubUpdated || !recUpdated || nowUnix < *pubUpdated || nowUnix < *recUpdated) return false;
  // The parent moved on only as a publication may.
  for (std::string_view k : {"Root", "Input", "Bindings", "Resources"}) {
    // These parts must be equal as JSON; Metadata and CancelRequested may move, under the two
    // checks that follow.
    if (!(p0[k].raw() == p[k].raw())) return false;
  }
  if (!ok || !batchRecoveryGateParentMonotonic(p0["Metadata"].raw(), pm.raw())) return false;
  // Cancellation is one-way: false to true passes, true to false does not.
  if (p0["CancelRequested"].b() && !p["CancelRequested"].b()) return false;
  if (p0["Metadata"]["Targets"].size() != n || !ok) return false;
  // Every target.
  for (size_t i = 0; i < n; ++i) {
    const batchRecoveryGateCurrent& c = b.Current[i];
    // f is the parent's fact now, f0 the same target's fact when the recovery task recorded it, rf
    // the recovery task's own.
    gateJSON t = p["Input"]["Targets"][i], bb = p["Bindings"][i], f = pm["Targets"][i], rf = rm["Targets"][i],
             f0 = p0["Metadata"]["Targets"][i];
    if (!currentMatches(c, t, bb) || !identityForm(c.directoryIdentity)) return false;
    if (c.snapshotId.empty() || c.snapshotId != f["SnapshotID"].s() || f["SnapshotID"].s() != f["PlannedSnapshotID"].s())
      return false;
    if (!f["Verified"].b() || c.manifestSHA256 != f["ManifestSHA256"].s() || c.archiveSHA256 != f["ArchiveSHA256"].s() ||
        !lowerHex(c.manifestSHA256, 64) || !lowerHex(c.archiveSHA256, 64))
      return false;
    if (c.stageId != rf["PlannedStageID"].s()) return false;
    if (!c.stageAbsent || !c.restoreCopiesAbsent || !c.rollbackAbsent || !c.pendingArchivesAbsent ||
        c.runState != "stopped" || !c.recoveryResourcesRetired || rf["CleanupPending"].b())
      return false;
    // An attempted publication passes only once undone: compensation verified, the original
    // preserved, and the current tree and cookie hashes back at the bound ones.
    if (f["PublicationAttempted"].b() &&
        (!f["CompensationAttempted"].b() || !f["CompensationVerified"].b() || !f["OriginalPreserved"].b() ||
         f["CurrentTreeSHA256"].s() != bb["treeSHA256"].s() || f["CurrentCookieSHA256"].s() != t["cookieSHA256"].s()))
      return false;
    // Attempted but not yet compensated when recorded means the undoing fell to the recovery task,
    // so its nine restoration steps must be on record with the bound tree hash. With f0 already
    // compensated, none of them is asked for.
    if (f0["PublicationAttempted"].b() && !f0["CompensationVerified"].b()) {
      for (std::string_view k : {"StageCreated", "RestoreIntentRecorded", "RestorationAttempted", "OriginalMoved",
                                 "CandidateMoved", "CommitMarkerConfirmed", "RestorationCommitted",
                                 "OriginalTreeVerified", "PublicationFactRecorded"}) {
        if (!rf[k].b()) return false;
      }
      if (rf["StageTreeSHA256"].s() != bb["treeSHA256"].s()) return false;
    }
    // The counterpart of the attempted case above: without an attempt, OriginalPreserved must
    // still be set.
    if (!f["PublicationAttempted"].b() && !f["OriginalPreserved"].b()) return false;
    if (!ok) return false;
  }
  // ctx is read once more so that a cancellation during the checks gives false.
  return ok && !ctx.done();
}

}  // namespace halvestra
