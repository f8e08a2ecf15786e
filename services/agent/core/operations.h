// The operations journal: start, stop and clone requests recorded at once, carried out by a
// worker, polled by the client. A row is a record, never a command: one that an agent restart
// interrupted is marked so at the next start and is never resumed. Also the run history list,
// which the client reads beside the journal.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;

// One row of `operations` as the API returns it.
struct Operation {
  std::string id;
  std::string requestKey;
  std::string kind;
  std::string profileId;
  std::string state;
  std::string stage;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> finishedAt;
  std::optional<std::string> resultProfileId;
  std::string errorCode;
  std::string errorMessage;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("requestKey", requestKey);
    f("kind", kind);
    f("profileId", profileId);
    f("state", state);
    f("stage", stage);
    f("createdAt", createdAt);
    f("updatedAt", updatedAt);
    f("finishedAt", finishedAt);
    f("resultProfileId", resultProfileId);
    f("errorCode", errorCode);
    f("errorMessage", errorMessage);
  }
};

// The twelve columns every reader of the table selects, in the table's order.
inline constexpr std::string_view operationColumns =
    "id,request_key,kind,profile_id,state,stage,created_at,updated_at,finished_at,result_profile_id,"
    "error_code,error_message";

// A row read with operationColumns; NULL finished_at and result_profile_id become absent.
Operation scanOperation(const Row& row);

// Creates the queued row for a request key, or returns the row that key already made when its
// kind and profile match (created false, whatever its state).
struct CreatedOperation {
  Operation operation;
  bool created = false;
};
Result<CreatedOperation> createOperation(Store& store, const std::string& kind, const std::string& profileId,
                                         const std::string& requestKey);
// 400 "任务 ID 无效" for a malformed id, 404 when there is no such row.
Result<Operation> getOperation(Store& store, const std::string& id);
// Newest first by the time createdAt names, ties by id descending; a limit outside 1..200 is
// 100; an empty profile id lists every profile.
Result<std::vector<Operation>> listOperations(Store& store, const std::string& profileId, int64_t limit);
// queued -> running at stage "validating"; false when the row was not queued.
Result<bool> beginOperation(Store& store, const std::string& id);
// The stage of a running row; an ended row is left alone.
Result<void> setOperationStage(Store& store, const std::string& id, const std::string& stage);
// running -> succeeded (no error) or the state operationFailure gives.
Result<void> finishOperation(Store& store, const std::string& id, const std::string& resultProfileId,
                             const std::optional<Error>& err);
// queued -> cancelled; false when the row was not queued.
Result<bool> cancelQueuedOperation(Store& store, const std::string& id);
// Start-up: every queued or running row ends. A running start or stop of a profile that the
// recovery pass holds needs attention (its old browser may still be the one it started or
// stopped); everything else is interrupted.
Result<void> recoverOperations(Store& store, const std::set<std::string>& heldProfiles);

// The final state, error code and message of a task that ended with err: a "request_cancelled"
// apiError cancels, any other apiError fails with its own code and message, any other error
// fails as "internal_error".
std::tuple<std::string, std::string, std::string> operationFailure(const Error& err);

// A child of parent that carries the operation, with its stage reports written to the journal
// (errors ignored: a stage is progress, not outcome).
Context withJournaledOperation(const Context& parent, Store& store, std::string operationId);

// One row of `run_history`.
struct RunHistory {
  std::string runId;
  std::string profileId;
  std::optional<std::string> operationId;
  int64_t pid = 0;
  std::string startedAt;
  std::optional<std::string> stoppedAt;
  std::string exitReason;

  template <class F>
  void fields(F&& f) {
    f("runId", runId);
    f("profileId", profileId);
    f("operationId", operationId);
    f("pid", pid);
    f("startedAt", startedAt);
    f("stoppedAt", stoppedAt);
    f("exitReason", exitReason);
  }
};

// Newest first by the time startedAt names, ties by run id descending; limit and profile id as
// for listOperations.
Result<std::vector<RunHistory>> listRunHistory(Store& store, const std::string& profileId, int64_t limit);

}  // namespace halvestra
