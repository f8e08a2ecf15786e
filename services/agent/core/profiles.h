// Profile records: reading a profiles row with the rows that hang off it, the older list, and
// the writers (plain save, creation by request key, clone, regrouping, recycle bin and restore).
// Every write is one audited transaction. The store knows nothing of running browsers; the
// runtime manager wraps the reads, the update and the delete of single profiles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/sqlite.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;

// The twelve-column select of a profile: id, name, group id, proxy id, configuration, created,
// updated, deleted, custom sort order, favourite flag, number and launch count. The caller
// appends its condition (and order).
inline constexpr std::string_view profileQuery =
    "SELECT profiles.id,profiles.name,profiles.group_id,profiles.proxy_id,profiles.config_json,"
    "profiles.created_at,profiles.updated_at,profiles.deleted_at,"
    "COALESCE((SELECT sort_order FROM profile_sort WHERE profile_id=profiles.id),0),"
    "EXISTS(SELECT 1 FROM profile_favorites WHERE profile_id=profiles.id),"
    "COALESCE((SELECT number FROM profile_numbers WHERE profile_id=profiles.id),0),"
    "(SELECT count(*) FROM run_history WHERE profile_id=profiles.id) FROM profiles WHERE ";

// Reads one row of profileQuery. The stored configuration must pass the web notification
// member check and carry a valid preferred web language; a damaged one fails the read and is
// never repaired. The columns win over the configuration's groupId and proxyId. status is
// "stopped" and pid 0.
Result<Profile> scanProfile(const Row& row);
// The same from a row the caller no longer needs: its texts are moved into the record.
Result<Profile> scanProfile(Row&& row);
// The same read in place from a statement standing on a row of profileQuery.
Result<Profile> scanProfile(const Statement& row);

// One profile by id inside the caller's transaction (recycle bin included); 404 when missing.
Result<Profile> getProfileTx(Database& tx, std::string_view id);

// Gives a new profile its number, inside the caller's transaction.
Result<int64_t> insertProfileNumberTx(Database& tx, std::string_view profileId);

// Gives a new profile its custom sort position: ten past the highest, 10 for the first.
Result<int64_t> insertProfileSortTx(Database& tx, std::string_view profileId);

// 400 "分组或代理不存在" when the configuration names a group or proxy that is not stored.
Result<void> checkReferences(Database& tx, const ProfileInput& input);

Result<Profile> getProfile(Store& store, const std::string& id);

// The list behind GET /local/v1/profiles: recycle bin or not, a search over the name and the
// stored configuration, a group filter ("ungrouped", an id, or empty for all); newest first;
// more than 10,000 matching profiles are refused.
Result<std::vector<Profile>> listProfiles(Store& store, bool deleted, const std::string& q,
                                          const std::string& groupId);

// Creates (empty id) or updates a profile. An update of a profile in the recycle bin is 404.
Result<Profile> saveProfile(Store& store, const std::string& id, ProfileInput input);

// Which of the configuration's lists the request actually carried. The request digest encodes
// an absent list as null and an empty one as [], so a repeat must send the same lists.
struct ReceivedLists {
  bool startUrls = true;
  bool tags = true;
};

// SHA-256 (lowercase hexadecimal) of the canonical JSON of the configuration as received.
std::string profileRequestDigest(const ProfileInput& input, ReceivedLists lists);

// Creation that a request key makes repeatable: the same key with the same configuration
// answers the profile it created, in its current state, and writes nothing. Without a key it is
// a plain create. A sealed authenticator key, when given, is stored beside the new profile.
Result<Profile> createProfileWithKey(Store& store, const std::string& requestKey,
                                     const ProfileInput& input,
                                     const std::optional<Blob>& authenticatorKey = std::nullopt,
                                     ReceivedLists lists = {});

// Copies a profile's configuration into a new profile named after it with " 副本". With an
// operation id, the queued clone operation is marked succeeded in the same transaction.
Result<Profile> cloneProfileForOperation(Store& store, const std::string& sourceId,
                                         const std::string& operationId);

// Moves 1 to 500 profiles to a group (empty: ungrouped), all or none.
Result<void> batchGroup(Store& store, const std::vector<std::string>& ids, const std::string& groupId);

// Into the recycle bin; 404 when unknown or already there. Called by the runtime manager only.
Result<void> deleteProfile(Store& store, const std::string& id);

// Out of the recycle bin; 404 when unknown or not there.
Result<void> restoreProfile(Store& store, const std::string& id);

// The recorded browser of a profile, or none.
Result<std::optional<ProfileRuntimeVersion>> profileRuntimeVersion(Store& store, const std::string& id);

// Sets every listed profile's runtimeVersion from profile_runtime_versions (none without a row).
Result<void> attachRuntimeVersions(Store& store, std::vector<Profile>& profiles);
// The same on a connection the caller holds, inside its transaction.
Result<void> attachRuntimeVersionsTx(Database& db, std::vector<Profile>& profiles);

}  // namespace halvestra
