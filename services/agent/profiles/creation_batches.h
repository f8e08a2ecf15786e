// Profile creation batches: up to 1000 rows of profile settings, each with the line of the
// client's source it came from, stored at once and turned into profiles one row at a time by a
// background worker. Every row is created under a row key derived from the batch and its source
// line, so a row that runs again after a crash gets back the profile its first run made.
//
// Storing a batch and every change of its state write no audit row; each profile it creates is
// audited by the profile creation itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records.h"
#include "core/sqlite.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

class Store;

// One request row. WrappedTOTP (the batch's sealed authenticator secret, empty when none) is
// filled only by the worker's take and is never part of the JSON.
struct BatchRowInput {
  int64_t sourceLine = 0;
  ProfileInput profile;
  std::optional<Blob> WrappedTOTP;

  template <class F>
  void fields(F&& f) {
    f("sourceLine", sourceLine);
    f("profile", profile);
  }
};

struct BatchPreviewRequest {
  std::vector<BatchRowInput> rows;
  std::string totpSecret;
  std::optional<bool> checkDuplicates;  // absent: true

  template <class F>
  void fields(F&& f) {
    f("rows", rows);
    f("totpSecret", totpSecret);
    f("checkDuplicates", checkDuplicates);
  }
};

struct BatchCreateRequest {
  std::string requestKey;
  std::vector<BatchRowInput> rows;
  std::string totpSecret;

  template <class F>
  void fields(F&& f) {
    f("requestKey", requestKey);
    f("rows", rows);
    f("totpSecret", totpSecret);
  }
};

struct BatchPreviewRow {
  int64_t sourceLine = 0;
  std::string name;  // as submitted, untrimmed
  bool valid = false;
  std::string error;
  std::string warning;

  template <class F>
  void fields(F&& f) {
    f("sourceLine", sourceLine);
    f("name", name);
    f("valid", valid);
    f("error", error, json::omitEmpty);
    f("warning", warning, json::omitEmpty);
  }
};

struct BatchPreview {
  std::vector<BatchPreviewRow> rows;
  int64_t valid = 0;
  int64_t invalid = 0;

  template <class F>
  void fields(F&& f) {
    f("rows", rows);
    f("valid", valid);
    f("invalid", invalid);
  }
};

struct BatchItem {
  int64_t sourceLine = 0;
  std::string name;
  std::string state;
  std::string resultProfileId;
  std::string errorCode;
  std::string errorMessage;

  template <class F>
  void fields(F&& f) {
    f("sourceLine", sourceLine);
    f("name", name);
    f("state", state);
    f("resultProfileId", resultProfileId, json::omitEmpty);
    f("errorCode", errorCode, json::omitEmpty);
    f("errorMessage", errorMessage, json::omitEmpty);
  }
};

struct ProfileBatch {
  std::string id;
  std::string requestKey;
  std::string state;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> finishedAt;  // written as null while unset
  int64_t total = 0;
  int64_t succeeded = 0;
  int64_t failed = 0;
  int64_t pending = 0;  // "queued", "running" or "interrupted" items
  std::vector<BatchItem> items;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("requestKey", requestKey);
    f("state", state);
    f("createdAt", createdAt);
    f("updatedAt", updatedAt);
    f("finishedAt", finishedAt);
    f("total", total);
    f("succeeded", succeeded);
    f("failed", failed);
    f("pending", pending);
    f("items", items, json::omitEmpty);
  }
};

// The canonical JSON of a batch, the text json::write(json::toValue(batch)) gives, written
// straight from the record without a value tree.
std::string writeProfileBatch(const ProfileBatch& batch);

// The aggregate select of a batch (ten columns, no items); the caller appends its condition.
extern const std::string_view profileBatchQuery;

// One row of profileBatchQuery.
ProfileBatch scanProfileBatch(const Row& row);

// The 32-hex key a row's profile is created under: the first 16 bytes of SHA-256 over
// "profile-batch:<batch id>:<source line>".
std::string batchRowKey(std::string_view batchId, int64_t sourceLine);

// Validates every row inside the caller's transaction: a normalized copy of the profile, its
// group and proxy; with checkDuplicates, the duplicate-account warnings.
Result<BatchPreview> previewBatchTx(Database& tx, const std::vector<BatchRowInput>& rows,
                                    bool checkDuplicates, const Settings& settings);

Result<BatchPreview> previewProfileBatchWithOptions(Store& store, const std::vector<BatchRowInput>& rows,
                                                    std::string_view totpSecret, bool checkDuplicates);

// Stores a new batch, or answers the one stored under the same key, rows and secret. The flag is
// true only for a newly stored batch in state "queued": the caller then launches its worker.
Result<std::pair<ProfileBatch, bool>> createProfileBatch(Store& store, const std::string& requestKey,
                                                         const std::vector<BatchRowInput>& rows,
                                                         const std::optional<std::string>& totpSecret);

Result<ProfileBatch> getProfileBatch(Store& store, const std::string& id);
// The same read answered as the canonical JSON of the batch, writeProfileBatch of what
// getProfileBatch returns, with the same errors. A client polls a running batch through this:
// the reply is written from the rows as read, without building the record first.
Result<std::string> getProfileBatchJson(Store& store, const std::string& id);
// The newest 50 batches, without items.
Result<std::vector<ProfileBatch>> listProfileBatches(Store& store);

// The worker's steps. A take returns none when the batch is not "queued" or "running" or has
// no queued row left (then it is finished).
Result<std::optional<BatchRowInput>> takeProfileBatchRow(Store& store, const std::string& id);
Result<void> finishProfileBatchRow(Store& store, const std::string& id, int64_t sourceLine,
                                   const std::string& profileId, const std::optional<Error>& rowError);

Result<ProfileBatch> cancelProfileBatch(Store& store, const std::string& id);
Result<ProfileBatch> resumeProfileBatch(Store& store, const std::string& id);
Result<void> interruptProfileBatch(Store& store, const std::string& id);

// Whether the stored batch is "queued" (false for a missing batch).
Result<bool> profileBatchQueued(Store& store, const std::string& id);

}  // namespace halvestra
