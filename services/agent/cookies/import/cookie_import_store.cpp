/*
 * Stores cookie import jobs as table rows and has the steps that run a job prove its row before
 * they change it. A row holds the sealed input and a sealed fingerprint: the bare input digest
 * under "reject", or a credential tying the digest to the job's identity under "skip_existing". A
 * version 1 job goes from queued to running, under "skip_existing" records a plan, binds a
 * publication and a backup, and is marked committed before it is finished; without a commit it
 * ends as failed, cancelled or no_op. Credentials and receipts are re-encoded and compared as text
 * when read, so the encoders here define the stored format.
 */
#include "cookies/import/cookie_import_store.h"

#include "cookies/import/cookie_import_v2_store.h"

#include <algorithm>
#include <array>

#include "core/audit.h"
#include "core/ids.h"
#include "core/migration_checks.h"
#include "core/store.h"
#include "internal/base/codec.h"
#include "internal/base/digest.h"
#include "internal/base/fault_point.h"
#include "internal/base/json.h"
#include "internal/secretstore/secretstore.h"

namespace halvestra {

// scanCookieImportJob reads these 24 columns by position, 0 to 23. A column added, removed or
// moved here needs the same change there, or values land in the wrong fields.
const char* const cookieImportJobColumns =
    "id,request_key,profile_id,cookie_count,state,stage,created_at,updated_at,finished_at,before_snapshot_id,"
    "committed,rolled_back,cleanup_pending,audit_pending,error_code,error_message,conflict_policy,plan_ready,"
    "candidate_count,skipped_count,public_scope,input_version,backup_snapshot_id,backup_digest";

namespace {

Error api(int status, std::string code, std::string message) {
  return Error::fromApi(apiError{status, std::move(code), std::move(message)});
}
// One answer covers a credential that cannot be opened, parsed or matched to its row, so the
// caller does not learn which check refused it.
Error policyMismatch() { return api(422, "cookie_task_key_unavailable", "Cookie 私有任务策略凭据不一致，请保留原数据"); }
Error v2Invalid() { return api(422, "cookie_task_v2_invalid", "Cookie v2 任务输入或凭据无效，请保留原数据"); }
Error stateChanged() { return Error::fromApi(conflict("Cookie 导入任务状态已变化")); }
constexpr std::string_view kGenericFailure = "Cookie 导入未提交，请核对任务及备份记录";

void wipeBytes(std::span<uint8_t> b) { std::fill(b.begin(), b.end(), uint8_t{0}); }

std::string hexOf(std::span<const uint8_t> b) { return hexEncode(b); }

// 32 bytes written as 64 lower-case digits; an upper-case digit is refused, so a digest has a
// single accepted spelling.
bool isHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Protect over text; the sealed bytes as a column value.
Result<Blob> seal(std::string_view plain) {
  auto sealed = secretstore::Protect(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  if (!sealed) return fail(sealed.error());
  return Blob(sealed->begin(), sealed->end());
}

// The order and names of the members are part of the stored format, because
// decodeCookieImportCredential compares the text exactly. The scope is written just when set, so
// credentials without one have eight members and scoped ones nine. Changing either form would make
// existing rows fail their proof.
json::Value credentialValue(const cookieImportCredential& c) {
  json::Value v = json::Value::object();
  v.set("version", c.version);
  v.set("policy", c.policy);
  v.set("inputDigest", c.inputDigest);
  v.set("jobId", c.jobId);
  v.set("profileId", c.profileId);
  v.set("requestKey", c.requestKey);
  v.set("sourceCount", c.sourceCount);
  v.set("planDigest", c.planDigest);
  if (!c.publicScope.empty()) v.set("publicScope", c.publicScope);
  return v;
}

// Eight members must be present with the right type, and the scope must be text if it is there at
// all. Unknown members pass this function; the exact comparison of the re-encoded text refuses
// them afterwards.
std::optional<cookieImportCredential> credentialFrom(const json::Value& v) {
  if (!v.isObject()) return std::nullopt;
  cookieImportCredential c;
  auto text = [&](std::string_view k, std::string& out) {
    const json::Value* m = v.find(k);
    if (!m || !m->isString()) return false;
    out = m->asString();
    return true;
  };
  auto integer = [&](std::string_view k, int64_t& out) {
    const json::Value* m = v.find(k);
    if (!m || !m->isNumber() || !m->asInt64()) return false;
    out = *m->asInt64();
    return true;
  };
  if (!integer("version", c.version) || !text("policy", c.policy) || !text("inputDigest", c.inputDigest) ||
      !text("jobId", c.jobId) || !text("profileId", c.profileId) || !text("requestKey", c.requestKey) ||
      !integer("sourceCount", c.sourceCount) || !text("planDigest", c.planDigest)) {
    return std::nullopt;
  }
  if (v.find("publicScope") && !text("publicScope", c.publicScope)) return std::nullopt;
  return c;
}

bool sameCredential(const cookieImportCredential& a, const cookieImportCredential& b) {
  return a.version == b.version && a.policy == b.policy && a.inputDigest == b.inputDigest && a.jobId == b.jobId &&
         a.profileId == b.profileId && a.requestKey == b.requestKey && a.sourceCount == b.sourceCount &&
         a.planDigest == b.planDigest && a.publicScope == b.publicScope;
}

// What was planned for a "skip_existing" job. The credential inside has an empty planDigest, since
// that digest is taken over this receipt's own text and could not be contained in it.
struct cookieImportPlanReceipt {
  cookieImportCredential credential;
  int64_t candidateCount = 0;
  int64_t skippedCount = 0;
  std::string selectionDigest;
};

std::string encodeReceipt(const cookieImportPlanReceipt& r) {
  json::Value v = json::Value::object();
  v.set("credential", credentialValue(r.credential));
  v.set("candidateCount", r.candidateCount);
  v.set("skippedCount", r.skippedCount);
  v.set("selectionDigest", r.selectionDigest);
  return json::write(v);
}

std::optional<cookieImportPlanReceipt> decodeReceipt(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  cookieImportPlanReceipt r;
  const json::Value* cred = parsed->find("credential");
  const json::Value* cand = parsed->find("candidateCount");
  const json::Value* skip = parsed->find("skippedCount");
  const json::Value* sel = parsed->find("selectionDigest");
  if (!cred || !cand || !skip || !sel || !cand->asInt64() || !skip->asInt64() || !sel->isString()) return std::nullopt;
  auto c = credentialFrom(*cred);
  if (!c) return std::nullopt;
  r.credential = *c;
  r.candidateCount = *cand->asInt64();
  r.skippedCount = *skip->asInt64();
  r.selectionDigest = sel->asString();
  // Writing the decoded receipt again must give the same bytes. This refuses extra members,
  // another member order or added spaces, which the field checks above would let through.
  std::string again = encodeReceipt(r);
  const bool exact = again == text;
  wipeText(again);
  if (!exact) return std::nullopt;
  return r;
}

// The digest covers the chosen records in order, cookie values included, so the intermediate JSON
// is wiped once hashed.
std::string selectionDigestOf(const std::vector<cookieInputRecord>& records) {
  std::string text = json::write(json::toValue(records));
  std::string d = sha256Hex(text);
  wipeText(text);
  return d;
}

// Reads without proving anything. Callers that act on the row have to run
// validateCookieImportPolicyRow themselves, within the same connection.
Result<cookieImportJob> readJob(Database& db, const std::string& id) {
  const SqlValue args[] = {id};
  auto row = db.queryRow(std::string("SELECT ") + cookieImportJobColumns + " FROM cookie_import_jobs WHERE id=?", args);
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(notFound());
  return scanCookieImportJob(**row);
}

// The opened fingerprint bytes of a row.
Result<SecureBuffer> openFingerprint(Database& db, const std::string& id, const Error& refusal) {
  const SqlValue args[] = {id};
  auto row = db.queryRow("SELECT request_fingerprint FROM cookie_import_jobs WHERE id=?", args);
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(notFound());
  const Blob* sealed = std::get_if<Blob>(&(**row)[0]);
  // A column that holds no blob gets the same refusal as one that cannot be opened; the caller
  // chooses its wording.
  if (!sealed) return fail(refusal);
  auto opened = secretstore::Unprotect(*sealed);
  if (!opened) return fail(refusal);
  return std::move(*opened);
}

// Whether the opened fingerprint proves the digest for the row's policy.
bool fingerprintMatches(const SecureBuffer& opened, const cookieImportJob& row, const std::array<uint8_t, 32>& digest) {
  // A "reject" row stores the 32 digest bytes as they are. Under "skip_existing" the fingerprint
  // is a credential, which must first match the row and then name the same digest in hex.
  if (row.conflictPolicy == cookiePolicyReject) {
    return opened.size() == digest.size() && std::equal(digest.begin(), digest.end(), opened.data());
  }
  auto credential = decodeCookieImportCredential(opened.view(), row);
  return credential && credential->inputDigest == hexOf(digest);
}

std::array<uint8_t, 32> digestOf(std::string_view text) {
  Sha256 sha;
  sha.update(text);
  return sha.final();
}

}  // namespace

std::string encodeCookieImportCredential(const cookieImportCredential& c) { return json::write(credentialValue(c)); }

// Reads the job's id, profile, request key, cookie count and scope, so these must be set before
// the call. The version here is that of the credential, not the row's input version: 1 without a
// scope, 2 with one. planDigest stays empty until a plan is recorded.
cookieImportCredential cookieImportCredentialFor(std::span<const uint8_t> inputDigest, const cookieImportJob& job) {
  cookieImportCredential c;
  c.version = job.publicScope.empty() ? 1 : 2;
  c.policy = std::string(cookiePolicySkipExisting);
  c.inputDigest = hexOf(inputDigest);
  c.jobId = job.id;
  c.profileId = job.profileId;
  c.requestKey = job.requestKey;
  c.sourceCount = job.cookieCount;
  c.publicScope = job.publicScope;
  return c;
}

// Accepts a credential if its text is exactly what the encoder writes and its fields agree with
// the row. A credential copied from another job fails on jobId, and a row whose cookie count was
// changed fails on sourceCount. Under "reject" there is no credential to decode, so such a row is
// refused here.
Result<cookieImportCredential> decodeCookieImportCredential(std::string_view text, const cookieImportJob& job) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(policyMismatch());
  auto c = credentialFrom(*parsed);
  wipeJson(*parsed);
  if (!c) return fail(policyMismatch());
  std::string again = encodeCookieImportCredential(*c);
  const bool exact = again == text;
  wipeText(again);
  auto digest = hexDecode(c->inputDigest);
  const bool digestOk = digest && digest->size() == 32;
  // Version and scope go together on both sides: version 1 with no scope in credential and row, or
  // version 2 with the skip scope in both. A scoped row holding a version 1 credential is refused.
  const bool scopeOk = (c->version == 1 && c->publicScope.empty() && job.publicScope.empty()) ||
                       (c->version == 2 && c->publicScope == cookieSkipScope && job.publicScope == cookieSkipScope);
  if (!exact || !digestOk || !scopeOk || c->policy != cookiePolicySkipExisting || c->policy != job.conflictPolicy ||
      c->jobId != job.id || c->profileId != job.profileId || c->requestKey != job.requestKey ||
      c->sourceCount != job.cookieCount) {
    return fail(policyMismatch());
  }
  return *c;
}

Result<cookieImportCredential> validateCookieImportV2PolicyRow(Database& reader, const cookieImportJob& job) {
  // A version 2 row carries its own credential; the first generation's reader learns only
  // whether the row passed.
  if (auto checked = validateCookieImportV2Row(reader, job); !checked) return fail(checked.error());
  return cookieImportCredential{};
}

// Checks that a row's plain columns agree with its sealed ones, and returns the credential for a
// version 1 "skip_existing" row. "reject" and version 2 rows give an empty credential on success,
// so callers must not read its fields without knowing the policy. The payload is not opened here;
// cookieImportPayload compares it with the digest.
Result<cookieImportCredential> validateCookieImportPolicyRow(Database& reader, const cookieImportJob& job) {
  if (job.inputVersion == 2) return validateCookieImportV2PolicyRow(reader, job);
  // The two backup columns belong to version 2 input, so a version 1 row that fills either one is
  // refused.
  if (job.inputVersion != 1 || !job.backupSnapshotId.empty() || !job.backupDigest.empty()) {
    return fail(policyMismatch());
  }
  const SqlValue args[] = {job.id};
  auto row = reader.queryRow("SELECT request_fingerprint,plan_receipt FROM cookie_import_jobs WHERE id=?", args);
  if (!row) return fail(dbErr(row.error()));
  if (!*row) return fail(notFound());
  const Blob* sealed = std::get_if<Blob>(&(**row)[0]);
  const Blob* receipt = std::get_if<Blob>(&(**row)[1]);
  // NULL and an empty blob both count as no receipt.
  const bool noReceipt = std::holds_alternative<std::monostate>((**row)[1]) || (receipt && receipt->empty());
  if (!sealed) return fail(policyMismatch());
  auto opened = secretstore::Unprotect(*sealed);
  if (!opened) return fail(policyMismatch());

  // "reject" has no planning step: the fingerprint must be 32 bytes and the scope, plan flag,
  // counts and receipt must be unset. Nor can such a job end as "no_op", because that outcome
  // means that the listed cookies were skipped.
  if (job.conflictPolicy == cookiePolicyReject) {
    if (opened->size() != 32 || !job.publicScope.empty() || job.planReady || job.candidateCount != 0 ||
        job.skippedCount != 0 || !noReceipt || job.state == "no_op") {
      return fail(policyMismatch());
    }
    return cookieImportCredential{};
  }
  auto credential = decodeCookieImportCredential(opened->view(), job);
  if (!credential) return fail(credential.error());
  // Before its plan, a "skip_existing" row may carry no plan data, no commit and no backup. The
  // plan therefore has to be recorded before a before-snapshot id; the other way round, the next
  // proof of the row would fail.
  if (!job.planReady) {
    if (!credential->planDigest.empty() || job.candidateCount != 0 || job.skippedCount != 0 || !noReceipt ||
        job.committed || job.state == "no_op" || !job.beforeSnapshotId.empty()) {
      return fail(policyMismatch());
    }
    return *credential;
  }
  if (!receipt || receipt->empty()) return fail(policyMismatch());
  auto plain = secretstore::Unprotect(*receipt);
  if (!plain) return fail(policyMismatch());
  auto decoded = decodeReceipt(plain->view());
  if (!decoded) return fail(policyMismatch());
  // The receipt was sealed with the credential as it stood before planning, so the plan digest is
  // cleared before the two are compared.
  cookieImportCredential bare = *credential;
  bare.planDigest.clear();
  auto selection = hexDecode(decoded->selectionDigest);
  // The credential names the receipt's hash and the receipt repeats the credential, so neither can
  // be exchanged alone. The counts must match the columns and add up: with 5 cookies, 3 candidates
  // and 2 skipped pass, 3 and 1 do not. A committed job needs a candidate, and a "no_op" job needs
  // none, with the whole input skipped and no backup, rollback or pending cleanup.
  const bool ok =
      selection && selection->size() == 32 && isHexDigest(decoded->selectionDigest) &&
      credential->planDigest == sha256Hex(plain->view()) && sameCredential(decoded->credential, bare) &&
      job.candidateCount == decoded->candidateCount && job.skippedCount == decoded->skippedCount &&
      job.candidateCount >= 0 && job.skippedCount >= 0 && job.candidateCount + job.skippedCount == job.cookieCount &&
      (!job.committed || job.candidateCount > 0) &&
      (job.state != "no_op" || (job.candidateCount == 0 && job.skippedCount == job.cookieCount && !job.committed &&
                                !job.rolledBack && !job.cleanupPending && job.beforeSnapshotId.empty()));
  if (!ok) return fail(policyMismatch());
  return *credential;
}

// The row must come from a query that selects cookieImportJobColumns, since fields are taken by
// index.
cookieImportJob scanCookieImportJob(const Row& r) {
  cookieImportJob j;
  j.id = textOf(r[0]);
  j.requestKey = textOf(r[1]);
  j.profileId = textOf(r[2]);
  j.cookieCount = intOf(r[3]);
  j.state = textOf(r[4]);
  j.stage = textOf(r[5]);
  j.createdAt = textOf(r[6]);
  j.updatedAt = textOf(r[7]);
  if (!std::holds_alternative<std::monostate>(r[8])) j.finishedAt = textOf(r[8]);
  j.beforeSnapshotId = textOf(r[9]);
  j.committed = intOf(r[10]) != 0;
  j.rolledBack = intOf(r[11]) != 0;
  j.cleanupPending = intOf(r[12]) != 0;
  j.auditPending = intOf(r[13]) != 0;
  j.errorCode = textOf(r[14]);
  j.errorMessage = textOf(r[15]);
  j.conflictPolicy = textOf(r[16]);
  j.planReady = intOf(r[17]) != 0;
  j.candidateCount = intOf(r[18]);
  j.skippedCount = intOf(r[19]);
  j.publicScope = textOf(r[20]);
  j.inputVersion = intOf(r[21]);
  j.backupSnapshotId = textOf(r[22]);
  j.backupDigest = textOf(r[23]);
  // noOp and importedCount are derived, not stored. A committed "skip_existing" job imported its
  // candidates, a committed "reject" job its whole input: of 5 cookies with 2 present, the first
  // counts 3. Before the commit the count keeps its default.
  j.noOp = j.state == "no_op";
  if (j.committed) j.importedCount = j.conflictPolicy == cookiePolicySkipExisting ? j.candidateCount : j.cookieCount;
  return j;
}

// Reads a row of either input version without proving it, so callers that rely on its contents
// validate it afterwards, as executeCookieImportRun does.
Result<cookieImportJob> getCookieImportJob(Store& store, const std::string& id) {
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  return store.withConnection([&](Database& db) { return readJob(db, id); });
}

Result<cookieImportJob> getCookieImportJobScope(Store& store, const std::string& id, std::string_view policy,
                                                std::string_view scope) {
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  return store.withConnection([&](Database& db) -> Result<cookieImportJob> {
    const SqlValue args[] = {id};
    auto row = db.queryRow(
        std::string("SELECT ") + cookieImportJobColumns + " FROM cookie_import_jobs WHERE id=? AND input_version=1",
        args);
    if (!row) return fail(dbErr(row.error()));
    if (!*row) return fail(notFound());
    cookieImportJob job = scanCookieImportJob(**row);
    // The proof comes before the comparison of policy and scope, so a row that fails it answers
    // 422 whichever family asked. A sound row of the other family answers 404, as if it did not
    // exist.
    if (auto checked = validateCookieImportPolicyRow(db, job); !checked) return fail(checked.error());
    if (job.conflictPolicy != policy || job.publicScope != scope) return fail(notFound());
    return job;
  });
}

// The where text goes into the SQL as it is, so it must be fixed text with its values in args.
// Placeholders are filled in order: those of where first, then the profile, then the limit. An
// empty profileId lists the jobs of all profiles.
Result<std::vector<cookieImportJob>> listCookieImportRows(
    Store& store, const std::string& profileId, int64_t limit, const std::string& where, std::vector<SqlValue> args,
    const std::function<Result<void>(Database&, const cookieImportJob&)>& validate) {
  if (!profileId.empty() && !isID(profileId)) return fail(bad("环境 ID 无效"));
  // A limit out of range falls back to 50 and is not cut to the nearest bound: 0 and 500 both give
  // 50, while 200 is kept.
  if (limit < 1 || limit > 200) limit = 50;
  // Stamps carry up to nine fraction digits without trailing zeros, so their text order is not
  // their time order ("…:05Z" sorts after "…:05.1Z"): order by the time each names.
  std::string sql = std::string("SELECT ") + cookieImportJobColumns + " FROM cookie_import_jobs WHERE " + where;
  if (!profileId.empty()) {
    sql += " AND profile_id=?";
    args.emplace_back(profileId);
  }
  sql += " ORDER BY " + stampOrderTerms("created_at", "DESC") + ",id DESC LIMIT ?";
  args.emplace_back(limit);
  return store.withConnection([&](Database& db) -> Result<std::vector<cookieImportJob>> {
    auto rows = db.query(sql, args);
    if (!rows) return fail(dbErr(rows.error()));
    std::vector<cookieImportJob> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) out.push_back(scanCookieImportJob(r));
    // One row that fails its proof fails the whole list, so a damaged job is not silently left
    // out.
    for (const cookieImportJob& job : out) {
      if (auto checked = validate(db, job); !checked) return fail(checked.error());
    }
    return out;
  });
}

Result<std::vector<cookieImportJob>> listCookieImportJobsScope(Store& store, const std::string& profileId,
                                                               int64_t limit, std::string_view policy,
                                                               std::string_view scope) {
  return listCookieImportRows(store, profileId, limit, "input_version=1 AND public_scope=? AND conflict_policy=?",
                              {std::string(scope), std::string(policy)},
                              [](Database& db, const cookieImportJob& job) -> Result<void> {
                                if (auto checked = validateCookieImportPolicyRow(db, job); !checked) {
                                  return fail(checked.error());
                                }
                                return {};
                              });
}

// Creates a job or finds the one its request key already names; the flag is true just for a new
// row, and the service starts a task on that flag. Lookup, profile checks, insert and audit share
// one transaction, so a refused or failed submission leaves neither a row nor an audit entry.
Result<std::pair<cookieImportJob, bool>> createCookieImportJobPolicyScope(Store& store,
                                                                          const cookieRehearsalInput& input,
                                                                          std::string_view policy,
                                                                          std::string_view scope) {
  const bool pairOk = (policy == cookiePolicyReject && scope.empty()) ||
                      (policy == cookiePolicySkipExisting && (scope.empty() || scope == cookieSkipScope));
  if (!pairOk) return fail(bad("Cookie 冲突策略无效"));
  if (auto valid = validateCookieRehearsal(0, input); !valid) return fail(valid.error());
  // The same text is hashed for the fingerprint and sealed as the payload. cookieImportPayload
  // hashes the opened payload again, so storing a differently written form would make the job fail
  // when it runs.
  std::string canonical = json::write(json::toValue(input));
  const std::array<uint8_t, 32> digest = digestOf(canonical);
  auto created = store.withConnection([&](Database& db) -> Result<std::pair<cookieImportJob, bool>> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    {
      const SqlValue args[] = {input.requestKey};
      auto existing = db.queryRow(
          std::string("SELECT ") + cookieImportJobColumns + " FROM cookie_import_jobs WHERE request_key=?", args);
      if (!existing) return fail(dbErr(existing.error()));
      if (*existing) {
        cookieImportJob row = scanCookieImportJob(**existing);
        if (auto checked = validateCookieImportPolicyRow(db, row); !checked) return fail(checked.error());
        // Request keys are shared by both policies and both input versions. A key in use elsewhere
        // is refused even if the cookies are the same.
        if (row.inputVersion != 1 || row.conflictPolicy != policy || row.publicScope != scope) {
          return fail(conflict("请求键已用于不同的导入策略"));
        }
        auto opened =
            openFingerprint(db, row.id, api(422, "cookie_task_key_unavailable", "导入任务凭据无法解密，请保留原数据"));
        if (!opened) return fail(opened.error());
        // The key stands for one exact input: changing a single cookie value changes the digest
        // and gives 409 instead of the old job.
        if (!fingerprintMatches(*opened, row, digest)) return fail(conflict("请求键已用于不同的导入输入"));
        return std::make_pair(row, false);
      }
    }
    const SqlValue profileArgs[] = {input.profileId};
    auto profile = db.queryRow("SELECT updated_at,deleted_at FROM profiles WHERE id=?", profileArgs);
    if (!profile) return fail(dbErr(profile.error()));
    if (!*profile) return fail(notFound());
    // The profile must be out of the recycle bin, and its stamp must equal the previewed one as
    // text. A change made since the preview sends the client back to preview again.
    if (!std::holds_alternative<std::monostate>((**profile)[1]) || textOf((**profile)[0]) != input.expectedUpdatedAt) {
      return fail(conflict("环境已变化或在回收站，请重新预览"));
    }
    // One open cookie job per profile, rehearsals and imports taken together. An import also
    // counts while it needs attention or has cleanup pending, so a job that already succeeded but
    // still awaits cleanup makes the sum 1 and blocks the next one.
    const SqlValue countArgs[] = {input.profileId, input.profileId};
    auto open = db.queryRow(
        "SELECT (SELECT COUNT(*) FROM cookie_rehearsal_jobs WHERE profile_id=? AND state IN "
        "('queued','running','cancelling'))+(SELECT COUNT(*) FROM cookie_import_jobs WHERE profile_id=? AND (state IN "
        "('queued','running','cancelling','needs_attention') OR cleanup_pending=1))",
        countArgs);
    if (!open) return fail(dbErr(open.error()));
    if (intOf((**open)[0]) > 0) return fail(conflict("此环境有未完成的 Cookie 任务或待清理提交"));

    auto payload = seal(canonical);
    if (!payload) return fail(payload.error());
    // The credential below is built from this object, so id, key, profile, count and scope have to
    // be set before it is sealed. The insert takes the same fields, which is what lets the row
    // pass its proof later.
    cookieImportJob fresh;
    fresh.id = newID();
    fresh.requestKey = input.requestKey;
    fresh.profileId = input.profileId;
    fresh.cookieCount = static_cast<int64_t>(input.source.cookies.size());
    fresh.publicScope = std::string(scope);
    Result<Blob> fingerprint = Blob{};
    if (policy == cookiePolicyReject) {
      fingerprint = seal(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    } else {
      std::string credential = encodeCookieImportCredential(cookieImportCredentialFor(digest, fresh));
      fingerprint = seal(credential);
      wipeText(credential);
    }
    if (!fingerprint) return fail(fingerprint.error());
    const std::string at = now();
    const SqlValue row[] = {fresh.id,           fresh.requestKey,    fresh.profileId, fresh.cookieCount,
                            std::string("queued"), std::string("queued"), at,            at,
                            std::move(*payload), std::move(*fingerprint), std::string(policy), std::string(scope)};
    auto inserted = db.execute(
        "INSERT INTO cookie_import_jobs(id,request_key,profile_id,cookie_count,state,stage,created_at,updated_at,"
        "payload,request_fingerprint,conflict_policy,public_scope) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
        row);
    if (!inserted) return fail(dbErr(inserted.error()));
    faultPoint("cookie_import_job_inserted");
    if (auto audited = auditTx(db, "cookies_import_queued", "profile", input.profileId,
                               "已提交本地 Cookie 导入任务；输入加密保存，不记录 Cookie 内容");
        !audited) {
      return fail(audited.error());
    }
    // Read back inside the transaction, so the returned job also carries the columns the insert
    // left to the table's defaults.
    auto job = readJob(db, fresh.id);
    if (!job) return fail(job.error());
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return std::make_pair(*job, true);
  });
  // Reached on success and failure alike: the canonical text holds the cookie values in the clear.
  wipeText(canonical);
  return created;
}

namespace {

// The row a version 1 step acts on, read and proven inside the step's transaction; a version 2
// row is refused before its proof is read.
Result<cookieImportJob> readProvenV1(Database& db, const std::string& id) {
  auto job = readJob(db, id);
  if (!job) return fail(job.error());
  if (job->inputVersion == 2) return fail(v2Invalid());
  if (auto checked = validateCookieImportPolicyRow(db, *job); !checked) return fail(checked.error());
  return job;
}

// A "skip_existing" row may reach the exchange only with a plan that writes something.
bool lacksPublishablePlan(const cookieImportJob& job) {
  return job.conflictPolicy == cookiePolicySkipExisting && (!job.planReady || job.candidateCount < 1);
}

}  // namespace

// Moves a job from queued to running. The state in the condition lets one call win: a second call,
// or one after a cancel, changes no row and returns false, which is not an error. A version 2 job
// or a row that fails its proof is an error.
Result<bool> beginCookieImportJob(Store& store, const std::string& id) {
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  return store.withConnection([&](Database& db) -> Result<bool> {
    auto job = readProvenV1(db, id);
    if (!job) return fail(job.error());
    const SqlValue args[] = {now(), id};
    auto changed = db.execute(
        "UPDATE cookie_import_jobs SET state='running',stage='validating',updated_at=? WHERE id=? AND state='queued' "
        "AND input_version=1",
        args);
    if (!changed) return fail(changed.error());
    return *changed == 1;
  });
}

// Opens the input of a running job, so beginCookieImportJob has to come first; a queued or ended
// job answers 404. The returned cookies are in the clear and the caller has to wipe them.
Result<cookieRehearsalInput> cookieImportPayload(Store& store, const std::string& id) {
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  return store.withConnection([&](Database& db) -> Result<cookieRehearsalInput> {
    const SqlValue args[] = {id};
    auto row = db.queryRow(
        "SELECT payload,request_fingerprint,profile_id,request_key,cookie_count FROM cookie_import_jobs WHERE id=? AND "
        "state='running' AND input_version=1",
        args);
    if (!row) return fail(dbErr(row.error()));
    if (!*row) return fail(notFound());
    const Blob* sealedPayload = std::get_if<Blob>(&(**row)[0]);
    const Blob* sealedFingerprint = std::get_if<Blob>(&(**row)[1]);
    // A column without a blob is turned into a failed result, so missing and unreadable ciphertext
    // share the refusal below.
    auto payload = sealedPayload ? secretstore::Unprotect(*sealedPayload) : Result<SecureBuffer>(fail("no payload"));
    if (!payload) return fail(api(422, "cookie_task_key_unavailable", "导入输入无法在当前 Windows 用户解密"));
    auto fingerprint =
        sealedFingerprint ? secretstore::Unprotect(*sealedFingerprint) : Result<SecureBuffer>(fail("no fingerprint"));
    if (!fingerprint) return fail(api(422, "cookie_task_key_unavailable", "导入任务凭据无法解密，请保留原数据"));
    const std::array<uint8_t, 32> digest = digestOf(payload->view());
    auto job = readJob(db, id);
    if (!job) return fail(job.error());
    if (auto checked = validateCookieImportPolicyRow(db, *job); !checked) return fail(checked.error());
    const Error invalid = Error::fromApi(bad("加密导入输入无效"));
    // The digest is taken over the opened bytes before they are parsed, so a payload that does not
    // belong to this fingerprint is refused first.
    if (!fingerprintMatches(*fingerprint, *job, digest)) return fail(invalid);
    auto parsed = json::parse(payload->view());
    cookieRehearsalInput input;
    // Decoding into the structure is not enough: the member names are checked against this list as
    // well.
    const bool decoded = parsed && json::decodeInto(*parsed, input).has_value() &&
                         exactCookieMembers(*parsed, {"profileId", "requestKey", "expectedUpdatedAt",
                                                      "expectedBrowserVersion", "expectedCookieSHA256", "confirm",
                                                      "source"});
    // The parsed tree is a second plain copy of the cookies, so it is wiped as soon as decoding is
    // over.
    if (parsed) wipeJson(*parsed);
    // Profile, request key and cookie count must also equal the row's columns, which ties the
    // sealed input to the job being run. On refusal the decoded cookies are wiped here, because
    // the caller receives just the error.
    if (!decoded || !validateCookieRehearsal(0, input) || input.profileId != job->profileId ||
        input.requestKey != job->requestKey ||
        static_cast<int64_t>(input.source.cookies.size()) != job->cookieCount) {
      for (cookieInputRecord& r : input.source.cookies) r.wipe();
      return fail(invalid);
    }
    return input;
  });
}

// Binds a job to the publication and backup it will commit with, before the profile is exchanged.
// Repeating the call with the same two ids while the job runs succeeds without another audit row;
// a different id is refused, so a job cannot move to a second publication.
Result<void> prepareCookieImportPublication(Store& store, const std::string& jobId, const std::string& publicationId,
                                            const std::string& beforeSnapshotId) {
  if (!isID(jobId) || !isID(publicationId) || !isID(beforeSnapshotId)) {
    return fail(bad("Cookie 发布绑定凭据无效"));
  }
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto job = readProvenV1(db, jobId);
    if (!job) return fail(job.error());
    if (lacksPublishablePlan(*job)) {
      return fail(conflict("Cookie 私有任务缺少可发布计划"));
    }
    const SqlValue idArg[] = {jobId};
    auto bound = db.queryRow("SELECT publication_id FROM cookie_import_jobs WHERE id=?", idArg);
    if (!bound) return fail(dbErr(bound.error()));
    if (!*bound) return fail(notFound());
    const std::string storedPublication = textOf((**bound)[0]);
    // The job must still be running, so a cancel stored before this point stops the publication.
    // An empty stored id accepts the new one, a filled one must be equal; the snapshot is often
    // filled already by the service's backup report.
    if (job->state != "running" || (!storedPublication.empty() && storedPublication != publicationId) ||
        (!job->beforeSnapshotId.empty() && job->beforeSnapshotId != beforeSnapshotId)) {
      return fail(conflict("Cookie 导入任务不能绑定此发布副本"));
    }
    // The pair is already bound and nothing was written, so the transaction needs no commit.
    if (storedPublication == publicationId && job->beforeSnapshotId == beforeSnapshotId) return {};
    const SqlValue args[] = {publicationId, beforeSnapshotId, now(), jobId};
    auto changed = db.execute(
        "UPDATE cookie_import_jobs SET publication_id=?,before_snapshot_id=?,stage='publishing',updated_at=? WHERE "
        "id=? AND state='running'",
        args);
    if (!changed) return fail(dbErr(changed.error()));
    if (auto audited = auditTx(db, "cookies_import_prepared", "profile", job->profileId,
                               "Cookie 发布副本与提交前备份已绑定；原环境尚未交换");
        !audited) {
      return fail(audited.error());
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    faultPoint("cookie_import_publication_bound");
    return {};
  });
}

// Records that the exchange reached the disk. The row must already hold a valid publication id and
// before-snapshot id, and under "skip_existing" a plan with at least one candidate. The job
// becomes "succeeded" with cleanup pending; finishCookieImportJob settles that flag afterwards.
Result<void> markCookieImportCommitted(Store& store, const std::string& id) {
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto job = readProvenV1(db, id);
    if (!job) return fail(job.error());
    if (lacksPublishablePlan(*job)) {
      return fail(conflict("Cookie 私有任务缺少可提交计划"));
    }
    const SqlValue idArg[] = {id};
    auto bound = db.queryRow("SELECT publication_id FROM cookie_import_jobs WHERE id=?", idArg);
    if (!bound) return fail(dbErr(bound.error()));
    if (!*bound || !isID(textOf((**bound)[0])) || !isID(job->beforeSnapshotId)) {
      return fail(conflict("Cookie 导入任务缺少有效的发布绑定"));
    }
    const std::string at = now();
    // A repeated mark keeps the finish time and writes no second audit row, but sets the stage and
    // cleanup_pending back to their state just after the commit, until finishing settles them
    // again.
    if (job->committed && job->state == "succeeded") {
      const SqlValue args[] = {at, id};
      auto changed = db.execute(
          "UPDATE cookie_import_jobs SET stage='committed',cleanup_pending=1,updated_at=?,payload=NULL WHERE id=? AND "
          "committed=1",
          args);
      if (!changed) return fail(changed.error());
      return tx->commit();
    }
    // "cancelling" is accepted as well: the cancel came too late to stop the exchange, so the row
    // follows the disk and the job ends as succeeded.
    if (job->state != "running" && job->state != "cancelling") return fail(stateChanged());
    const SqlValue args[] = {at, at, id};
    // The payload is cleared in the statement that records the commit, so a committed job does not
    // keep the sealed cookies.
    auto changed = db.execute(
        "UPDATE cookie_import_jobs SET state='succeeded',stage='committed',committed=1,rolled_back=0,cleanup_pending=1,"
        "updated_at=?,finished_at=?,error_code='',error_message='',payload=NULL WHERE id=?",
        args);
    if (!changed) return fail(changed.error());
    if (auto audited = auditTx(db, "cookies_import_committed", "profile", job->profileId,
                               "Cookie 磁盘提交已记录；待核对清理，输入密文已移除");
        !audited) {
      return fail(audited.error());
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    faultPoint("cookie_import_commit_recorded");
    return {};
  });
}

// Maps a run's error to the state, code and message stored in the row. Codes on the list are kept
// and others become "internal_error"; apart from input and cancel errors the message is the
// generic one, so the error's own text does not reach the row. Example:
// "cookie_rehearsal_conflict" is stored as failed with that code and the generic message.
std::tuple<std::string, std::string, std::string> cookieImportFailure(const Error& err) {
  // A full disk keeps its code too: the job failed for want of room, not for a damaged backup.
  static constexpr std::array<std::string_view, 16> kept = {
      "conflict",
      "not_found",
      "bad_request",
      "snapshot_corrupt",
      "browser_unavailable",
      "cookie_import_failed",
      "cookie_rehearsal_failed",
      "cookie_rehearsal_conflict",
      "profile_publication_failed",
      "cookie_task_key_unavailable",
      "cookie_import_cleanup_failed",
      "cookie_rehearsal_forced_close",
      "cookie_publication_guard_failed",
      "cookie_rehearsal_cleanup_failed",
      "cookie_import_publication_failed",
      "insufficient_storage",
  };
  const auto cancelledEnd = std::make_tuple(std::string("cancelled"), std::string("request_cancelled"),
                                            std::string("Cookie 导入在提交前取消"));
  // A context that ended, by cancel or by deadline, is tested before the API codes and counts as
  // cancelled, not failed.
  if (is<ContextErrorKind>(err)) return cancelledEnd;
  const apiError* a = findApiError(err);
  if (a && a->Code == "invalid_input") {
    return {"failed", "invalid_input", "Cookie 导入输入无效或已过期，请重新预览后提交"};
  }
  if (a && a->Code == "request_cancelled") return cancelledEnd;
  if (a && std::find(kept.begin(), kept.end(), a->Code) != kept.end()) {
    return {"failed", a->Code, std::string(kGenericFailure)};
  }
  return {"failed", "internal_error", std::string(kGenericFailure)};
}

// Settles a run. An uncommitted row gets its final state, loses its payload and gains an audit
// row; a committed row can have just its stage, cleanup and audit flags adjusted. A result that
// claims both commit and rollback is refused before the row is read.
Result<void> finishCookieImportJob(Store& store, const std::string& id, const std::optional<Error>& runError,
                                   const cookieCommitResult& result) {
  if (!isID(id) || (!result.BeforeSnapshotID.empty() && !isID(result.BeforeSnapshotID)) ||
      (result.Committed && result.RolledBack)) {
    return fail(bad("Cookie 导入结果凭据无效"));
  }
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto job = readProvenV1(db, id);
    if (!job) return fail(job.error());
    // A no-op claim must agree with the recorded plan as well as with itself. For a job of 2
    // cookies that means 0 candidates, 2 skipped in row and result, 0 imported, no backup and no
    // error.
    if (result.NoOp) {
      const bool sound = job->conflictPolicy == cookiePolicySkipExisting && job->planReady &&
                         job->candidateCount == 0 && job->skippedCount == job->cookieCount &&
                         result.SourceCount == job->cookieCount && result.SkippedCount == job->skippedCount &&
                         result.ImportedCount == 0 && !result.Committed && !result.RolledBack &&
                         !result.CleanupPending && result.BeforeSnapshotID.empty() && !runError;
      if (!sound) return fail(bad("Cookie 无变更结果凭据无效"));
    }
    // This job was already finished as "no_op", so finishing it again changes nothing and
    // succeeds.
    if (job->state == "no_op") return {};
    if (!job->beforeSnapshotId.empty() && !result.BeforeSnapshotID.empty() &&
        job->beforeSnapshotId != result.BeforeSnapshotID) {
      return fail(conflict("Cookie 导入结果与备份绑定不一致"));
    }
    const std::string at = now();
    if (!job->committed) {
      // The commit has to be stored by markCookieImportCommitted first. A committed result for an
      // unmarked row is refused, so the job is not closed as failed while the disk says otherwise.
      if (result.Committed) return fail(conflict("Cookie 导入尚未持久记录磁盘提交"));
      if (job->state != "running" && job->state != "cancelling") return fail(stateChanged());
      std::string state, code, message;
      // An error decides first, then a no-op. A run with neither error, no-op nor commit is stored
      // as failed under its own code, so it cannot pass for a success.
      if (runError) {
        std::tie(state, code, message) = cookieImportFailure(*runError);
      } else if (result.NoOp) {
        state = "no_op";
      } else {
        state = "failed";
        code = "cookie_import_not_committed";
        message = "Cookie 导入未记录磁盘提交";
      }
      // A cancel stored while the run was ending wins over its outcome: a run that failed or found
      // nothing to write still ends as "cancelled".
      if (job->state == "cancelling") {
        state = "cancelled";
        code = "request_cancelled";
        message = "Cookie 导入在提交前取消";
      }
      // The snapshot the row already names is kept, and the result's id fills in just when the row
      // has none.
      const std::string snapshot = job->beforeSnapshotId.empty() ? result.BeforeSnapshotID : job->beforeSnapshotId;
      // The state is bound twice because an ended job carries the same word in state and stage.
      const SqlValue args[] = {state,
                               state,
                               at,
                               at,
                               snapshot,
                               int64_t{result.RolledBack ? 1 : 0},
                               int64_t{result.CleanupPending ? 1 : 0},
                               int64_t{result.AuditPending ? 1 : 0},
                               code,
                               message,
                               id};
      auto changed = db.execute(
          "UPDATE cookie_import_jobs SET state=?,stage=?,updated_at=?,finished_at=?,before_snapshot_id=?,"
          "rolled_back=?,cleanup_pending=?,audit_pending=?,error_code=?,error_message=?,payload=NULL WHERE id=? AND "
          "committed=0",
          args);
      if (!changed) return fail(changed.error());
      faultPoint("cookie_import_outcome_written");
      // The action name is built from the state, for example "cookies_import_task_no_op", so a
      // renamed state also renames its audit action.
      if (auto audited = auditTx(db, "cookies_import_task_" + state, "profile", job->profileId,
                                 "Cookie 导入在提交前结束；输入密文已移除，不记录 Cookie 内容");
          !audited) {
        return fail(audited.error());
      }
      return tx->commit();
    }
    // The commit mark left cleanup_pending at 1. A result with cleanup done differs from that, so
    // the stage becomes "succeeded" and the flag 0. If both flags already agree there is nothing
    // to write, and the run's error does not alter a committed job.
    if (result.Committed &&
        (result.CleanupPending != job->cleanupPending || result.AuditPending != job->auditPending)) {
      const std::string stage = result.CleanupPending ? "cleanup_pending" : "succeeded";
      const SqlValue args[] = {stage, int64_t{result.CleanupPending ? 1 : 0}, int64_t{result.AuditPending ? 1 : 0}, at,
                               id};
      auto changed = db.execute(
          "UPDATE cookie_import_jobs SET stage=?,cleanup_pending=?,audit_pending=?,updated_at=?,payload=NULL WHERE "
          "id=? AND committed=1",
          args);
      if (!changed) return fail(changed.error());
      if (auto audited = auditTx(db, "cookies_import_completed", "profile", job->profileId,
                                 "Cookie 导入提交结果已核对；未记录 Cookie 内容");
          !audited) {
        return fail(audited.error());
      }
      return tx->commit();
    }
    return {};
  });
}

// Asks for a cancel before the disk commit. A queued job ends at once as "cancelled"; a running
// one becomes "cancelling" and is closed later by its own run. The caller names the input version
// it serves, and a job of the other version is refused unchanged.
Result<cookieImportJob> requestCookieImportCancelVersion(Store& store, const std::string& id, int64_t version) {
  if (!isID(id)) return fail(bad("任务 ID 无效"));
  if (version != 1 && version != 2) return fail(v2Invalid());
  return store.withConnection([&](Database& db) -> Result<cookieImportJob> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto job = readJob(db, id);
    if (!job) return fail(job.error());
    if (job->inputVersion != version) return fail(v2Invalid());
    if (auto checked = validateCookieImportPolicyRow(db, *job); !checked) return fail(checked.error());
    const std::string at = now();
    const SqlValue args[] = {at, at, id, version};
    // The CASE expressions read the row as it was before the update, so stage, finished_at and
    // payload still see state 'queued' although state is assigned first. A running job keeps its
    // payload until its outcome is written. For version 2, the stage keeps track of how far the
    // publication had come.
    auto changed = db.execute(
        "UPDATE cookie_import_jobs SET "
        "state=CASE state WHEN 'queued' THEN 'cancelled' ELSE 'cancelling' END,"
        "stage=CASE WHEN state='queued' THEN 'cancelled' "
        "WHEN input_version=2 AND stage='worker_cleanup' THEN 'worker_cleanup' "
        "WHEN input_version=2 AND stage='publication_intent' THEN 'publication_cancelling' "
        "WHEN input_version=2 AND stage='publication_exchanging' THEN 'exchange_cancelling' "
        "WHEN input_version=2 AND stage='commit_exchanging' THEN 'commit_cancelling' ELSE 'cancelling' END,"
        "updated_at=?,"
        "finished_at=CASE state WHEN 'queued' THEN ? ELSE finished_at END,"
        "error_code=CASE state WHEN 'queued' THEN 'request_cancelled' ELSE error_code END,"
        "error_message=CASE state WHEN 'queued' THEN 'Cookie 导入在执行前取消' ELSE error_message END,"
        "payload=CASE state WHEN 'queued' THEN NULL ELSE payload END "
        "WHERE id=? AND state IN ('queued','running') AND committed=0 AND input_version=?",
        args);
    if (!changed) return fail(changed.error());
    auto read = readJob(db, id);
    if (!read) return fail(read.error());
    // No change means that the job had ended, was committed or was already cancelling. The request
    // still succeeds and returns the row as it stands, without a second audit entry.
    if (*changed > 0) {
      if (auto audited = auditTx(db, "cookies_import_cancel_requested", "profile", read->profileId,
                                 "已请求在磁盘提交前取消 Cookie 导入");
          !audited) {
        return fail(audited.error());
      }
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return read;
  });
}

// Stores which cookies a running "skip_existing" job will write, once and before anything is
// published. The same plan given again succeeds without a write, a different one is a conflict, so
// the selection stays fixed after this call.
Result<void> recordCookieImportPlan(Store& store, const std::string& jobId, const cookieRehearsalInput& input,
                                    const cookieConflictPlan& plan) {
  const Error invalidPlan = Error::fromApi(bad("Cookie 私有任务计划无效"));
  const auto& source = input.source.cookies;
  // The plan must be made for the cookie file the client previewed and its counts must add up: 5
  // source cookies with 3 records need exactly 2 skipped.
  if (!isID(jobId) || !validateCookieRehearsal(0, input) || plan.targetSHA256 != input.expectedCookieSHA256 ||
      plan.sourceCount != static_cast<int64_t>(source.size()) ||
      plan.candidateCount != static_cast<int64_t>(plan.records.size()) || plan.skippedCount < 0 ||
      plan.sourceCount != plan.candidateCount + plan.skippedCount) {
    return fail(invalidPlan);
  }
  {
    auto same = [](const cookieInputRecord& a, const cookieInputRecord& b) {
      return a.domain == b.domain && a.includeSubdomains == b.includeSubdomains && a.path == b.path &&
             a.secure == b.secure && a.httpOnly == b.httpOnly && a.expiresUnix == b.expiresUnix && a.name == b.name &&
             a.value == b.value;
    };
    // The chosen records must be an ordered part of the source. For source A, B, C the plan A, C
    // passes: A matches at 0, B is passed over, C matches at 2. C, A fails because C moves the
    // position past the end, and A twice fails because a matched entry is not used again.
    size_t at = 0;
    for (const cookieInputRecord& candidate : plan.records) {
      while (at < source.size() && !same(source[at], candidate)) ++at;
      if (at == source.size()) return fail(invalidPlan);
      ++at;
    }
  }
  // Written the same way as at creation, so its hash can be compared with the input digest sealed
  // in the credential.
  std::string canonical = json::write(json::toValue(input));
  const std::string inputDigest = sha256Hex(canonical);
  wipeText(canonical);
  return store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    auto job = readJob(db, jobId);
    if (!job) return fail(job.error());
    if (job->inputVersion != 1) return fail(v2Invalid());
    auto credential = validateCookieImportPolicyRow(db, *job);
    if (!credential) return fail(credential.error());
    if (job->conflictPolicy != cookiePolicySkipExisting || job->state != "running" || job->committed) {
      return fail(conflict("Cookie 私有任务不能记录计划"));
    }
    if (inputDigest != credential->inputDigest || plan.sourceCount != job->cookieCount) return fail(policyMismatch());
    cookieImportPlanReceipt receipt;
    // The digest is cleared before encoding, so a job that is already planned produces the same
    // receipt text as the first time and the comparison below works.
    receipt.credential = *credential;
    receipt.credential.planDigest.clear();
    receipt.candidateCount = plan.candidateCount;
    receipt.skippedCount = plan.skippedCount;
    receipt.selectionDigest = selectionDigestOf(plan.records);
    std::string plain = encodeReceipt(receipt);
    // The receipt text is wiped on each way out of the block below, early returns included.
    struct Wipe {
      std::string& s;
      ~Wipe() { wipeText(s); }
    } wipePlain{plain};
    if (job->planReady) {
      const SqlValue args[] = {jobId};
      auto row = db.queryRow("SELECT plan_receipt FROM cookie_import_jobs WHERE id=?", args);
      if (!row) return fail(dbErr(row.error()));
      const Blob* sealed = *row ? std::get_if<Blob>(&(**row)[0]) : nullptr;
      auto opened = sealed ? secretstore::Unprotect(*sealed) : Result<SecureBuffer>(fail("no receipt"));
      if (!opened) return fail(policyMismatch());
      if (opened->view() == plain) return {};
      return fail(conflict("Cookie 私有任务计划不可更改"));
    }
    auto sealedReceipt = seal(plain);
    if (!sealedReceipt) return fail(sealedReceipt.error());
    // The receipt's hash goes into a new credential, and receipt, credential and counts are stored
    // by one statement. Stored separately, the row would fail its proof in between.
    cookieImportCredential planned = *credential;
    planned.planDigest = sha256Hex(plain);
    std::string credentialText = encodeCookieImportCredential(planned);
    auto sealedCredential = seal(credentialText);
    wipeText(credentialText);
    if (!sealedCredential) return fail(sealedCredential.error());
    const SqlValue args[] = {plan.candidateCount, plan.skippedCount, std::move(*sealedReceipt),
                             std::move(*sealedCredential), now(), jobId};
    auto changed = db.execute(
        "UPDATE cookie_import_jobs SET plan_ready=1,candidate_count=?,skipped_count=?,plan_receipt=?,"
        "request_fingerprint=?,stage='planned',updated_at=? WHERE id=? AND state='running' AND plan_ready=0",
        args);
    if (!changed) return fail(changed.error());
    // The condition asks again for a running, unplanned job. If no row matched, nothing was stored
    // and the run must not go on to publish.
    if (*changed != 1) return fail(conflict("Cookie 私有任务不能记录计划"));
    faultPoint("cookie_import_plan_written");
    if (auto audited = auditTx(db, "cookies_import_planned", "profile", job->profileId,
                               "Cookie 私有选择计划已加密绑定；原数据尚未变更，不记录 Cookie 内容");
        !audited) {
      return fail(audited.error());
    }
    return tx->commit();
  });
}

// Proves each row of the table, version 2 rows through their own check. A single row that fails
// stops the pass with one message that names no job.
Result<void> validateCookieImportPolicies(Store& store) {
  return store.withConnection([&](Database& db) -> Result<void> {
    auto rows = db.query(std::string("SELECT ") + cookieImportJobColumns + " FROM cookie_import_jobs");
    if (!rows) return fail(rows.error());
    for (const Row& r : *rows) {
      if (!validateCookieImportPolicyRow(db, scanCookieImportJob(r))) {
        return fail("Cookie 导入任务与磁盘提交凭据不一致；已停止启动，请保留原数据根核对");
      }
    }
    return {};
  });
}

// Registers this family's functions with the migration code. The check stored under the table's
// name proves the rows through the reader it is given and looks at the context before each one, so
// a long pass can be ended between rows.
void installCookieImportMigrationFamilies() {
  migrationFamilies().cookieImportBackupV2LegacyState = cookieImportBackupV2LegacyState;
  migrationFamilies().validateCookieImportV2Rows = validateCookieImportV2Rows;
  migrationFamilies().tableAuthentications["cookie_import_jobs"] = [](const Context& ctx,
                                                                      schemaReader& db) -> Result<void> {
    auto rows = db.query(std::string("SELECT ") + cookieImportJobColumns + " FROM cookie_import_jobs");
    if (!rows) return fail(rows.error());
    for (const Row& r : *rows) {
      if (auto err = ctx.err()) return fail(*err);
      if (auto checked = validateCookieImportPolicyRow(db, scanCookieImportJob(r)); !checked) {
        return fail(checked.error());
      }
    }
    return {};
  };
}

}  // namespace halvestra
