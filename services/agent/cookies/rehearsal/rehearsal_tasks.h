// The JSON v2 and persistent rehearsal tasks at rest: one row of cookie_json_rehearsal_jobs or
// cookie_persistent_rehearsal_jobs whose receipt, a sealed envelope of the canonical input and
// the task's metadata, is the authority; the other columns repeat it. Every read opens the
// receipt, checks it whole and checks that the columns equal it. The store operations on these
// rows (create, change, cancel, list, the pending guard, recovery) run one transaction each.
//
// The two families are twins: everything below takes the family's constants.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite.h"
#include "cookies/rehearsal/rehearsal_permits.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

class Store;

// The canonical form of a family's input value at a reference time, with the profile it names.
struct rehearsalCanonicalInput {
  std::string bytes;  // wiped by the holder
  json::Value value;
  std::string profileId;
  std::string expectedUpdatedAt;
  void wipe();
};

struct rehearsalTaskFamily {
  std::string_view table;
  std::string_view format;
  std::string_view internalScope;
  std::string_view publicScope;
  size_t receiptPlainLimit;
  size_t receiptSealedLimit;
  std::string_view invalidCode;
  std::string_view invalidMessage;
  std::string_view cleanupCode;
  // "cookies_json_v2_rehearsal_task" or "cookies_persistent_rehearsal_task"; the actions add
  // "_queued", "_running", "_copy", "_finished", "_cancel" and "_restart".
  std::string_view actionPrefix;
  std::string_view guardMessage;
  // Recovery verifies the whole before-snapshot archive, not only its manifest.
  bool verifyArchive;
  Result<rehearsalCanonicalInput> (*canonical)(int64_t t, const json::Value& input);
};

const rehearsalTaskFamily& cookieRehearsalV2Family();
const rehearsalTaskFamily& persistentRehearsalFamily();

struct rehearsalTaskMetadata {
  std::string ID;
  std::string RequestKey;
  std::string ProfileID;
  std::string State;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string FinishedAt;
  std::string ExpiresAt;
  std::string BeforeSnapshotID;
  std::string CopyID;
  std::string ErrorCode;
  bool CopyDiscarded = false;
  bool CleanupPending = false;
  friend bool operator==(const rehearsalTaskMetadata&, const rehearsalTaskMetadata&) = default;
};

struct rehearsalTaskEnvelope {
  std::string Format;
  int64_t Version = 1;
  std::string Scope;
  json::Value Input;  // the family's canonical input
  rehearsalTaskMetadata Metadata;
  bool CancelRequested = false;
};

// An opened receipt; clear() wipes the input's cookie records.
struct rehearsalTask {
  rehearsalTaskEnvelope envelope;
  void clear();
};

// 422 with the family's task invalid code and message.
Error rehearsalTaskInvalid(const rehearsalTaskFamily& f);
bool rehearsalTaskOpen(std::string_view state);

bool rehearsalTaskValid(const rehearsalTaskFamily& f, const rehearsalTaskEnvelope& e);
Result<std::vector<uint8_t>> sealRehearsalTask(const rehearsalTaskFamily& f, const rehearsalTaskEnvelope& e);
// One row of the eight columns id,request_key,profile_id,state,created_at,updated_at,receipt,scope.
Result<rehearsalTask> scanRehearsalTask(const rehearsalTaskFamily& f, const Row& row);
// Opens every row of the family's table (scope column read as it stands); the first failure is
// returned.
Result<void> authenticateRehearsalTaskRows(const rehearsalTaskFamily& f, const Context& ctx, Database& db);

// ---- Store operations -----------------------------------------------------------------------
using rehearsalTaskChange = std::function<Result<void>(rehearsalTask&)>;

Result<rehearsalTask> getRehearsalTask(const rehearsalTaskFamily& f, Store& store, const std::string& id);
// (created, metadata); the input is the family's input value (checked here).
Result<std::pair<bool, rehearsalTaskMetadata>> createRehearsalTaskScope(const rehearsalTaskFamily& f, Store& store,
                                                                        const std::string& requestKey,
                                                                        std::string_view scope, const json::Value& input);
// An empty scope matches either. UpdatedAt (and a FinishedAt the change sets) is the present
// time, or one nanosecond after the stored UpdatedAt when the clock is not past it.
Result<rehearsalTaskMetadata> changeRehearsalTaskScope(const rehearsalTaskFamily& f, Store& store, const std::string& id,
                                                       std::string_view scope, std::string_view action,
                                                       const rehearsalTaskChange& change);
Result<rehearsalTaskMetadata> cancelRehearsalTaskScope(const rehearsalTaskFamily& f, Store& store, const std::string& id,
                                                       std::string_view scope);
// Oldest first by the instant created_at names, then id; empty profile id: every profile.
Result<std::vector<rehearsalTaskMetadata>> listRehearsalTasks(const rehearsalTaskFamily& f, Store& store,
                                                              const std::string& profileId);
Result<void> ensureNoPendingRehearsal(const rehearsalTaskFamily& f, Store& store, const std::string& profileId);
// Every open task is closed ("failed" "rehearsal_interrupted", or "cancelled"); nothing replayed.
Result<void> recoverRehearsalTasks(const rehearsalTaskFamily& f, Store& store, const std::string& dataRoot);

// ---- The families' own names ------------------------------------------------------------------
Result<std::pair<bool, rehearsalTaskMetadata>> createCookieRehearsalV2TaskScope(Store& store,
                                                                                const std::string& requestKey,
                                                                                std::string_view scope,
                                                                                const cookieRehearsalV2Input& input);
Result<std::pair<bool, rehearsalTaskMetadata>> createPersistentRehearsalTaskScope(Store& store,
                                                                                  const std::string& requestKey,
                                                                                  std::string_view scope,
                                                                                  const persistentRehearsalInput& input);
Result<std::vector<rehearsalTaskMetadata>> cookieRehearsalV2Tasks(Store& store, const std::string& profileId);
Result<std::vector<rehearsalTaskMetadata>> persistentRehearsalTasks(Store& store, const std::string& profileId);
Result<void> ensureNoPendingCookieRehearsalV2Tasks(Store& store, const std::string& profileId);
Result<void> ensureNoPendingPersistentRehearsalTasks(Store& store, const std::string& profileId);
Result<void> recoverCookieRehearsalV2Tasks(Store& store, const std::string& dataRoot);
Result<void> recoverPersistentRehearsalTasks(Store& store, const std::string& dataRoot);

// Start-up: the migration's row authentications and the pending guards of both families.
void installRehearsalTaskFamilies();

}  // namespace halvestra
