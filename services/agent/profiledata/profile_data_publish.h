// Publication of a prepared copy in place of a profile's user-data, crash-safe at every step,
// the guard that tells whether a profile has unfinished data work on disk, and the start-up
// repair of exchanges that a crash cut off.
//
// Beside user-data (D), in the profile parent, an exchange x leaves: the candidate
// ".restore-<x>", the previous data ".rollback-<x>" (R), the commit marker
// ".restore-committed-<x>" (C; present means committed) written first as "<C>.pending", and
// ".restore-aborted-<x>" (A), a candidate moved out again by the compensation. The repair
// decides only from these entries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

using PublicationStageCallback = std::function<Result<void>(const std::string& stage)>;

struct PublicationResult {
  bool committed = false;
  bool recoveryPending = false;
  bool originalRestored = false;
  std::optional<Error> error;
};

// Puts the candidate <root>/profiles/<profileId>/.restore-<x> in place of user-data. The
// credential (32 lowercase hex) is written into the commit marker. The stage callback is called
// at the exchange's eight named stages and the compensation callback before and after each
// compensation step; an error of either stops there. The caller holds the profile's data gate.
PublicationResult publishPreparedProfileDataWithCompensationCheckpoint(
    const Context& ctx, const std::string& root, const std::string& profileId, const std::string& candidate,
    const PublicationStageCallback& stage, const std::string& credential,
    const PublicationStageCallback& compensationStage);

// Refuses while the profile has an unfinished cache clear, an unfinished snapshot build or the
// entries of an interrupted exchange.
Result<void> ensureNoPendingProfilePublication(const std::string& root, const std::string& profileId);
// The same without the cache clear test.
Result<void> ensureNoPendingProfilePublicationAfterCache(const std::string& root, const std::string& profileId);

// The 32 id characters when the name is the prefix followed by exactly 32 lowercase hex
// characters.
std::pair<std::string, bool> profilePublicationID(std::string_view name, std::string_view prefix);

// The start-up repair: finishes committed exchanges, rolls back the others and removes what
// decided exchanges left, for every profile except those the recovery table holds with pid 0.
// Any repair needed by a profile whose browser may still run fails, as does every ambiguous
// shape; the first failure ends the pass.
Result<void> recoverSnapshotSwapsWithCheckpoint(const std::string& root, const std::map<std::string, int64_t>& recovery);

// The same repair on one profile, for the exchanges of the given ids only: a family that holds
// its profiles with pid 0 decides its own cut exchanges with it once their browser cannot run.
Result<void> repairProfileExchanges(const std::string& root, const std::string& profileId,
                                    const std::set<std::string>& ids);

}  // namespace halvestra
