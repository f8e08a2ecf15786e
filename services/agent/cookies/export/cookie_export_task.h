// Cookie export jobs at rest: the row of cookie_export_jobs and the sealed receipt that is the
// authority over it. Every read unseals the receipt, checks it whole and checks that the plain
// columns repeat it; a row that fails is never advanced, listed or returned. The exported
// cookies, values included, exist only inside a "succeeded" receipt.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cookies/staging/cookie_export_residue.h"
#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;

inline constexpr std::string_view cookieExportScopeInternal = "internal_cookie_export_v2";
inline constexpr std::string_view cookieExportScopeLocal = "local_api_cookie_export_v2";
inline constexpr int64_t cookieExportResultSeconds = 300;
inline constexpr size_t cookieExportReceiptLimit = 819200;

// What the client previewed and confirmed; never changes after creation.
struct cookieExportTaskInput {
  std::string ProfileID;
  std::string RequestKey;
  std::string UpdatedAt;
  std::string BrowserVersion;
  std::string CookieSHA256;
  bool Confirm = false;
  bool PlaintextConfirmed = false;
  friend bool operator==(const cookieExportTaskInput&, const cookieExportTaskInput&) = default;
};

struct cookieExportJobMetadata {
  std::string ID;
  std::string ProfileID;
  std::string RequestKey;
  std::string State;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string FinishedAt;
  std::string ExpiresAt;
  std::string BeforeSnapshotID;
  std::string ErrorCode;
  int64_t CookieCount = 0;
  friend bool operator==(const cookieExportJobMetadata&, const cookieExportJobMetadata&) = default;
};

struct cookieExportTaskEnvelope {
  std::string Format = "halvestra.cookie-export-task";
  int64_t Version = 1;
  std::string Scope;
  cookieExportTaskInput Input;
  cookieExportJobMetadata Metadata;
  // The exported document's canonical bytes; empty when there is none.
  std::string content;
  bool CancelRequested = false;
};

// An opened receipt. clear() overwrites the content with zeros.
struct cookieExportTask {
  cookieExportTaskEnvelope envelope;
  void clear();
};

// The input rules, in order: Confirm, the two ids, the digest, UpdatedAt, BrowserVersion.
bool cookieExportInputValid(const cookieExportTaskInput& input);
// The whole receipt: format, input and its scope pairing, identity, times and the state rules.
bool cookieExportEnvelopeValid(const cookieExportTaskEnvelope& receipt);
// Checks, encodes canonically (at most 819,200 bytes) and seals; the plain text is wiped.
Result<std::vector<uint8_t>> sealCookieExportTask(const cookieExportTaskEnvelope& receipt);
// One row in the order id,request_key,profile_id,state,created_at,updated_at,receipt,public_scope.
Result<cookieExportTask> scanCookieExportTask(const Row& row);
// The common move to a finished state: content wiped and dropped, the finish stamped.
void cookieExportRetire(cookieExportTask& task, std::string_view state, std::string_view code);

// ---- Store operations; each runs in one transaction on the store's connection --------------
// Any scope; a malformed id is 400 "导出任务ID无效".
Result<cookieExportTask> getCookieExportTask(Store& store, const std::string& id);
// The job bound to a request key, in any scope; none when there is no such row.
Result<std::optional<cookieExportTask>> findCookieExportTaskByRequestKey(Store& store, const std::string& requestKey);
// (created, metadata): a request key already bound to the same scope and input gives that
// job's metadata and false, whatever its state.
Result<std::pair<bool, cookieExportJobMetadata>> createCookieExportTaskScope(Store& store, std::string_view scope,
                                                                              const cookieExportTaskInput& input);
// The one way an existing row changes; an empty scope is any scope. Nothing is written and no
// audit row added when the change leaves metadata and CancelRequested as they were.
using cookieExportChange = std::function<Result<void>(cookieExportTask&)>;
Result<cookieExportJobMetadata> changeCookieExportTaskScope(Store& store, const std::string& id,
                                                            std::string_view scope, std::string_view action,
                                                            const cookieExportChange& change);
Result<cookieExportJobMetadata> beginCookieExportTask(Store& store, const std::string& id);
Result<cookieExportJobMetadata> cancelCookieExportTaskScope(Store& store, const std::string& id,
                                                            std::string_view scope);
// outcome: "succeeded", "failed", "cancelled" or "cleanup_pending".
Result<cookieExportJobMetadata> finishCookieExportTask(Store& store, const std::string& id, std::string_view content,
                                                       int64_t cookieCount, const std::string& snapshotId,
                                                       std::string_view outcome);
// The document, released once: "consumed" is committed before it is returned. An expired
// result is discarded (committed) and answered with 410.
Result<std::string> consumeCookieExportTaskScope(Store& store, const std::string& id, std::string_view scope,
                                                 const cookieExportTaskInput& input);
// The audit row of a released result whose reply never reached the client; the result is not
// sent again.
Result<void> auditCookieExportResultWriteFailed(Store& store, const std::string& profileId);
// Every unfinished or succeeded job is closed; nothing is re-run and no result survives.
Result<void> recoverCookieExportTasks(Store& store, const std::string& dataRoot);
// 422 for a row of the profile that fails to open, 409 for one in "cleanup_pending".
Result<void> ensureNoPendingCookieExportTasks(Store& store, const std::string& profileId);
// Opens every row (the scope column, where it does not exist yet, read as the internal scope);
// the first failure is returned.
Result<void> authenticateCookieExportRows(const Context& ctx, Database& db);

// What an expiry timer holds of its job; no cookie content.
struct cookieExportExpiryBinding {
  std::string scope;
  cookieExportTaskInput input;
  cookieExportJobMetadata meta;
  std::vector<uint8_t> contentSHA;
};
// Retires an unfetched result whose time is up (the wall clock at or after ExpiresAt, or
// deadlinePassed: the steady-clock deadline of its timer). True only when the row changed.
Result<bool> retireExpiredCookieExport(Store& store, const Context& ctx, const cookieExportExpiryBinding& binding,
                                       bool deadlinePassed);

// ---- Public views ---------------------------------------------------------------------------
struct cookieExportPublicJob {
  std::string id;
  std::string requestKey;
  std::string profileId;
  std::string state;
  std::string createdAt;
  std::string updatedAt;
  std::string finishedAt;
  std::string expiresAt;
  std::string beforeSnapshotId;
  std::string errorCode;
  int64_t cookieCount = 0;
  int64_t inputVersion = 2;
  bool resultAvailable = false;
  bool cleanupPending = false;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("requestKey", requestKey);
    f("profileId", profileId);
    f("state", state);
    f("createdAt", createdAt);
    f("updatedAt", updatedAt);
    f("finishedAt", finishedAt);
    f("expiresAt", expiresAt);
    f("beforeSnapshotId", beforeSnapshotId);
    f("errorCode", errorCode);
    f("cookieCount", cookieCount);
    f("inputVersion", inputVersion);
    f("resultAvailable", resultAvailable);
    f("cleanupPending", cleanupPending);
  }
};

cookieExportPublicJob projectCookieExportJob(const cookieExportJobMetadata& meta);
Result<cookieExportPublicJob> getPublicCookieExportTask(Store& store, const std::string& id);
// Newest first; the first row that fails ends the whole list.
Result<std::vector<cookieExportPublicJob>> listPublicCookieExportTasks(Store& store, const std::string& profileId,
                                                                       int64_t limit);

}  // namespace halvestra
