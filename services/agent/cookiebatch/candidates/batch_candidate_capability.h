// The in-memory authority of one candidate phase: every fact bound when the targets were
// reserved, re-derived before every step from the database, the manager's tables and the disk,
// and the only way the phase talks to a browser.
//
// The full check re-hashes each executable and original tree and, once the contract exists,
// decrypts and hashes every backup archive; it runs when the targets are bound, once the
// contract is taken and before the hand-over. Every other check compares what those full checks
// found by file state (device, inode, size, modification and change times to the nanosecond):
// the held executable and its path, every entry of each original tree, each archive; and it
// authenticates each manifest again. A file whose content changes changes its change time, so
// the lighter check still stops the phase at the first step after any change.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browsers/browser_trust.h"
#include "browsers/check_digest_memo.h"
#include "browsers/held_executable.h"
#include "cookiebatch/candidates/batch_candidate_contract.h"
#include "cookiebatch/sources/batch_cookie_container.h"
#include "cookies/documents/cookie_observation.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "core/profiles.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secure_buffer.h"
#include "internal/platform/data_tree.h"
#include "runtime/data_gate.h"

namespace halvestra {

class Manager;
class BatchCandidateService;
class batchCandidateBrowser;
class cookieStageBrowser;

// One target held by the phase: what the data-task gate returned and what was proven then.
struct batchCookieBackupOwned : batchRedacting {
  Profile p;
  std::optional<ProfileRuntimeVersion> version;
  std::string dir;
  cookiePublicationDigest tree;
  Browser browser;
  std::shared_ptr<HeldExecutable> lease;
  std::string executableSHA;
};

// One target's facts; only ever set, never cleared.
struct batchCandidateFact {
  int64_t sequence = 0;
  std::string profileId, snapshotId;
  bool backupAuthenticated = false, candidateCreated = false, replacementStarted = false,
       replacementVerified = false, restartVerified = false, candidateDiscarded = false,
       cleanupPending = false;

  template <class F>
  void fields(F&& f) {
    f("sequence", sequence);
    f("profileId", profileId);
    f("snapshotId", snapshotId);
    f("backupAuthenticated", backupAuthenticated);
    f("candidateCreated", candidateCreated);
    f("replacementStarted", replacementStarted);
    f("replacementVerified", replacementVerified);
    f("restartVerified", restartVerified);
    f("candidateDiscarded", candidateDiscarded);
    f("cleanupPending", cleanupPending);
  }
  friend bool operator==(const batchCandidateFact&, const batchCandidateFact&) = default;
};

// The publication task's hooks into the phase.
struct batchCandidateTaskTracking {
  std::string id;
  int64_t expires = 0;
  // The planned snapshot id of each target, in target order.
  std::vector<std::string> snapshots;
  std::function<Result<void>()> check;
  std::function<void()> reserved;
  std::function<Result<void>(const std::vector<batchCookieBackupOwned>& targets)> bound;
  // Index -1 speaks of every target; path is the copy's, empty where none is given.
  std::function<Result<void>(std::string_view stage, int64_t index, const std::string& path,
                             const std::vector<batchCandidateFact>& facts)>
      fact;
};

// What a file was when a full check read it: a replaced file differs in device or inode, a
// rewritten one in size, modification or change time.
struct batchCandidateFileState {
  uint64_t device = 0, inode = 0;
  platform::EntryKind kind = platform::EntryKind::Absent;
  uint32_t mode = 0;  // permission bits
  int64_t size = 0, mtimeSeconds = 0, mtimeNanoseconds = 0, ctimeSeconds = 0, ctimeNanoseconds = 0;
  friend bool operator==(const batchCandidateFileState&, const batchCandidateFileState&) = default;
};
using batchCandidateTreeState = std::map<std::string, batchCandidateFileState>;

// The state of the entry at path without following a final link; none when it cannot be read.
std::optional<batchCandidateFileState> batchCandidateStatePath(const std::string& path);
// Every entry below root (root itself as ""), read without following links; a link fails.
Result<batchCandidateTreeState> batchCandidateTreeStates(const Context& ctx,
                                                         const std::string& root);

// The file states of a target around the digests of its held executable and its tree, so that a
// change while they were read is seen; filled in the last three arguments.
struct batchCandidateStateSeen {
  batchCandidateFileState executable, executablePath;
  batchCandidateTreeState tree;
  std::optional<batchCandidateFileState> archive;
};
// The executable is read through the pass's memo: a file of the same identity is not read twice
// within one pass (every target of a batch usually runs the same browser).
Result<void> batchCandidateDigestTarget(const Context& ctx, const HeldExecutable& lease,
                                        const std::string& dir, CheckDigestMemo& memo,
                                        std::string& executableSHA, cookiePublicationDigest& tree,
                                        batchCandidateStateSeen& states);

struct snapshotManifest;
// The digest the batch tables record for a backup's manifest: SHA-256 of its compact JSON.
std::string batchCandidateManifestSHA256(const snapshotManifest& manifest);

class batchCandidateCapability : public batchRedacting {
 public:
  batchCandidateCapability() : self(this) {}
  batchCandidateCapability(const batchCandidateCapability&) = delete;
  batchCandidateCapability& operator=(const batchCandidateCapability&) = delete;

  // Alive, before its expiry, filed under its operation id with the phase's cancel registered.
  bool registered() const;
  // Before every step: the lighter check (see the file comment).
  Result<void> check() const;
  // Every digest, after the contract was taken and before the hand-over (the binding took them
  // first). It also records the file states the lighter check compares with.
  Result<void> checkFull();
  // Storage.getCookies, Storage.clearCookies and Storage.setCookies to the active browser only.
  Result<void> call(cookieStageBrowser& session, const std::string& method,
                    const json::Value* params, json::Value* result);
  // The active browser's live cookies, checked at the current second.
  Result<std::vector<nativeLiveCookie>> read(cookieStageBrowser& session);
  // The finaliser's wipe: after it nothing of the capability passes.
  void kill();

  const batchCandidateCapability* self;
  Manager* m = nullptr;
  BatchCandidateService* service = nullptr;
  Context ctx;
  batchCandidateBinding binding;
  std::vector<batchCookieBackupOwned> owned;
  // The data-task gate of every target, in target order; set once all are reserved.
  const std::vector<DataReservation>* reservations = nullptr;
  // The phase's registration in the service's phases; set once it is registered.
  const GroupTask* registration = nullptr;
  std::vector<std::string> copies;
  SecureBuffer cipher;
  std::string permitID;
  int64_t expires = 0;
  batchCandidateBrowser* active = nullptr;
  std::vector<int64_t> counts;
  std::vector<batchCandidateFact>* facts = nullptr;
  std::vector<batchCookieFile> sources;
  const batchCandidateTaskTracking* tracking = nullptr;

  // What the binding and the last full check found, for the lighter checks.
  using stateSeen = batchCandidateStateSeen;
  std::vector<stateSeen> seen;

 private:
  Result<void> checkSteps(bool full, std::vector<stateSeen>* record) const;
};

}  // namespace halvestra
