// Favourites, custom sort positions and the random shuffle of a selection's positions. Each
// change is one audited transaction guarded by the profile's updatedAt as the client last saw
// it, and moves that updatedAt forward, so a later change based on the older one is refused.
// New profiles get their first position from insertProfileSortTx (core/profiles.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/tags.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;

// The bounds of a position set by hand.
inline constexpr int64_t minProfileSortOrder = -1'000'000'000;
inline constexpr int64_t maxProfileSortOrder = 1'000'000'000;
// The most profiles one random sort may shuffle.
inline constexpr size_t maxRandomSortRows = 1000;

// Marks (favorite true) or clears a favourite and answers the stored profile. A request that
// matches the stored state writes nothing and leaves updatedAt where it is.
Result<Profile> setProfileFavorite(Store& store, const std::string& id, const std::string& expectedUpdatedAt,
                                   bool favorite);

// Sets the profile's custom sort position (-1,000,000,000 to 1,000,000,000) and answers the
// stored profile; updatedAt moves even when the position is unchanged.
Result<Profile> setProfileSort(Store& store, const std::string& id, const std::string& expectedUpdatedAt,
                               int64_t sortOrder);

// Gives each listed profile a fresh random position from 1 to 1,000,000,000, distinct within
// the request, all rows or none. Of each row only profileId and expectedUpdatedAt count.
// Answers the number of profiles changed.
Result<int64_t> randomizeProfileSort(Store& store, const std::vector<ProfileChangeRow>& rows);

}  // namespace halvestra
