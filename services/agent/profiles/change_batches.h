// Profile change batches: one patch of profile settings for up to 1000 existing profiles (or a
// patch of its own for each), previewed against the database and the runtime, stored under a
// request key and applied in the background by a worker the runtime manager owns, one profile
// per audited transaction. Each row names the version the client last saw, so a profile that
// changed in the meantime is never overwritten.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/sqlite.h"
#include "core/tags.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

class Store;
class Manager;

// The settings a change may touch. An absent (or null) member changes nothing; a present one
// replaces the profile's field as a whole. Empty group or proxy ids take the profile out of
// its group or off its proxy; an empty browser or locale and a window size of 0 fall back to
// the settings' defaults when the result is normalized.
struct ProfileChangePatch {
  std::optional<std::string> groupId;
  std::optional<std::string> proxyId;
  std::optional<std::string> platform;
  std::optional<std::string> platformUsername;
  std::optional<std::string> notes;
  std::optional<std::string> browser;
  std::optional<std::string> locale;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> startUrls;
  std::optional<int64_t> windowWidth;
  std::optional<int64_t> windowHeight;

  // True when no member is present.
  bool empty() const;

  template <class F>
  void fields(F&& f) {
    f("groupId", groupId, json::omitEmpty);
    f("proxyId", proxyId, json::omitEmpty);
    f("platform", platform, json::omitEmpty);
    f("platformUsername", platformUsername, json::omitEmpty);
    f("notes", notes, json::omitEmpty);
    f("browser", browser, json::omitEmpty);
    f("locale", locale, json::omitEmpty);
    f("tags", tags, json::omitEmpty);
    f("startUrls", startUrls, json::omitEmpty);
    f("windowWidth", windowWidth, json::omitEmpty);
    f("windowHeight", windowHeight, json::omitEmpty);
  }
};

struct ProfileChangePreviewRow {
  int64_t sourceLine = 0;
  std::string profileId;
  std::string name;  // the profile's current name; empty when it could not be read
  bool valid = false;
  std::string error;

  template <class F>
  void fields(F&& f) {
    f("sourceLine", sourceLine);
    f("profileId", profileId);
    f("name", name);
    f("valid", valid);
    f("error", error, json::omitEmpty);
  }
};

struct ProfileChangePreview {
  std::vector<ProfileChangePreviewRow> rows;
  int64_t valid = 0;
  int64_t invalid = 0;

  template <class F>
  void fields(F&& f) {
    f("rows", rows);
    f("valid", valid);
    f("invalid", invalid);
  }
};

struct ProfileChangeItem {
  int64_t sourceLine = 0;
  std::string profileId;
  std::string name;  // as the preview showed it when the batch was stored
  std::string state;
  std::string resultUpdatedAt;
  std::string errorCode;
  std::string errorMessage;

  template <class F>
  void fields(F&& f) {
    f("sourceLine", sourceLine);
    f("profileId", profileId);
    f("name", name);
    f("state", state);
    f("resultUpdatedAt", resultUpdatedAt, json::omitEmpty);
    f("errorCode", errorCode, json::omitEmpty);
    f("errorMessage", errorMessage, json::omitEmpty);
  }
};

struct ProfileChangeBatch {
  std::string id;
  std::string requestKey;
  std::string state;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> finishedAt;
  int64_t total = 0;
  int64_t succeeded = 0;
  int64_t failed = 0;
  int64_t pending = 0;  // items queued, running or interrupted
  std::vector<ProfileChangeItem> items;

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

// A stored batch and whether the caller has to start its worker (a newly stored "queued" one).
struct CreatedChangeBatch {
  ProfileChangeBatch batch;
  bool launch = false;
};

// The row a worker has taken: the profile, the version it must still have, and the batch's
// patch with the row's own members laid over it.
struct TakenChangeRow {
  int64_t sourceLine = 0;
  std::string profileId;
  std::string expectedUpdatedAt;
  ProfileChangePatch patch;
};

// A row's own patch: none when the row carries none (or null); a value that is no patch is
// refused with 400 "invalid_input".
Result<std::optional<ProfileChangePatch>> rowPatch(const ProfileChangeRow& row);

// The request checks shared by preview and creation; each failure is 400 "invalid_input".
Result<void> validateChangeRequest(const std::vector<ProfileChangeRow>& rows, const ProfileChangePatch& patch);

// Writes each present member of the patch into the input.
void applyProfilePatch(ProfileInput& input, const ProfileChangePatch& patch);

// Checks every row against its stored profile and the runtime tables, holding the manager's
// mutex for the whole run. Refusals that carry an API error make rows invalid; anything else
// fails the preview.
Result<ProfileChangePreview> previewProfileChanges(Manager& manager, const std::vector<ProfileChangeRow>& rows,
                                                   const ProfileChangePatch& patch);

// Stores the batch with one item per row, using the preview just computed for the same rows.
// The same key with the same rows and patch answers the stored batch without a launch.
Result<CreatedChangeBatch> createProfileChangeBatch(Store& store, const std::string& requestKey,
                                                    const std::vector<ProfileChangeRow>& rows,
                                                    const ProfileChangePatch& patch,
                                                    const ProfileChangePreview& preview);

// One batch without items from the aggregate select (id, request key, state, created, updated,
// finished, total, succeeded, failed, pending).
Result<ProfileChangeBatch> scanChangeBatch(const Row& row);

// The batch with its items in source-line order.
Result<ProfileChangeBatch> getProfileChangeBatch(Store& store, const std::string& id);
// The newest 50 batches without items.
Result<std::vector<ProfileChangeBatch>> listProfileChangeBatches(Store& store);

// Marks the next queued row running and returns it; none when the batch is not queued or
// running, or has no queued row left (then the batch is finished).
Result<std::optional<TakenChangeRow>> takeProfileChangeRow(Store& store, const std::string& id);
// Applies the taken row in one transaction with its audit row and the item's success. The
// caller holds the manager's mutex.
Result<void> applyProfileChangeRow(Store& store, const std::string& id, int64_t sourceLine,
                                   const std::string& profileId, const std::string& expectedUpdatedAt,
                                   const ProfileChangePatch& patch);
// Records a row's failure, then finishes a cancelled batch whose last running row this was.
Result<void> failProfileChangeRow(Store& store, const std::string& id, int64_t sourceLine, const Error& rowError);
// Finishes a cancelled batch that has no running row any more.
Result<void> finishCancelledChangeRow(Store& store, const std::string& id);

Result<ProfileChangeBatch> cancelProfileChangeBatch(Store& store, const std::string& id);
Result<ProfileChangeBatch> resumeProfileChangeBatch(Store& store, const std::string& id);
// Leaves the batch for a later resume: running rows and an unfinished batch become
// "interrupted".
Result<void> interruptProfileChangeBatch(Store& store, const std::string& id);

// The worker is started by ProfileBatchService::launchProfileChangeBatch (defined with this family): at
// most one per batch, refused with 409 "Agent 正在关闭" while the manager is closing.

}  // namespace halvestra
