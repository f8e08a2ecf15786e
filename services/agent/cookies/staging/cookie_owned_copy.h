// The owned-copy rehearsal that the JSON v2 and persistent rehearsal families share: under the
// caller's data-task gate and proved browser it snapshots the profile, restores the snapshot into
// a throw-away copy beside user-data, lets the caller's steps check the copy and drive the
// browser on it, removes the copy and writes one audit row. It never writes user-data, a task
// row or a publication.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cookies/staging/cookie_staging.h"

namespace halvestra {

class Manager;

// Set on every way out; CopyDiscarded and CleanupPending are both false exactly when no copy
// directory was made.
struct cookieOwnedCopyResult {
  std::string BeforeSnapshotID;
  std::string BrowserVersion;
  bool CopyDiscarded = false;
  bool CleanupPending = false;
  std::string CopyID;
};

struct cookieOwnedCopyOutcome {
  cookieOwnedCopyResult result;
  std::optional<Error> error;
};

// The caller's guard: the task is still current and its context alive.
using cookieOwnedCopyCheck = std::function<Result<void>(const Context& ctx)>;
// Proves the extracted copy is the state the caller planned for.
using cookieOwnedCopyTargetCheck = std::function<Result<void>(const Context& ctx, const std::string& copyDir)>;
// Starts the sessions that write the cookies, restart and verify them, through the guarded start.
using cookieOwnedCopyWriter = std::function<Result<void>(const Context& ctx, const std::string& copyDir,
                                                         const cookieStartBrowser& guardedStart,
                                                         const Browser& browser)>;
// Sees the snapshot id (copy id empty), then both ids, each before that entry is used.
using cookieOwnedCopyFact = std::function<Result<void>(const std::string& snapshotId, const std::string& copyId)>;

// A session whose every DevTools method runs the check first.
class cookieImportV2GuardedBrowser : public cookieStageBrowser {
 public:
  cookieImportV2GuardedBrowser(std::unique_ptr<cookieStageBrowser> session, cookieOwnedCopyCheck check)
      : session_(std::move(session)), check_(std::move(check)) {}
  Result<void> call(const Context& ctx, const std::string& method, const json::Value* params,
                    json::Value* result) override;
  bool close() override { return session_->close(); }

 private:
  std::unique_ptr<cookieStageBrowser> session_;
  cookieOwnedCopyCheck check_;
};

// The core. The caller holds the profile's data-task gate and the proved browser's executable and
// has no transaction open (the audit row needs the connection). The action prefix and label name
// the family in the audit row ("cookies_json_v2_rehearsal" / "Cookie v2", "cookies_persistent_rehearsal"
// / "持久扩展 Cookie"); the fact recorder may be empty.
cookieOwnedCopyOutcome rehearseCookieOwnedCopy(Manager& manager, const Context& ctx,
                                               const std::optional<ProfileRuntimeVersion>& runtime,
                                               const cookieStartBrowser& launcher, const cookieOwnedCopyCheck& check,
                                               const cookieOwnedCopyTargetCheck& targetCheck,
                                               const cookieOwnedCopyWriter& writer, const cookieOwnedCopyFact& fact,
                                               const Profile& profile, const Browser& browser,
                                               std::string_view actionPrefix, std::string_view label);

}  // namespace halvestra
