// The tag name rule and the tag relations of profiles: every writer of a profile's tag list
// calls syncProfileTagsTx, and every writer of the desktop create template's tag list
// ensureTagsTx, inside its own transaction, so that the catalogue and the relation rows always
// match the stored lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "internal/base/error.h"

namespace halvestra {

// The trimmed name, or 400 "invalid_input" "标签须为 1–30 字符" when it is empty after trimming
// or fails validText with 30.
Result<std::string> validateTagName(std::string_view name);

// For each name in order: creates a missing tag at the end of the order, brings a deleted one
// back (keeping its id, creation time and order) or takes the active one. Answers the tag ids
// in the order of the names. Database errors are mapped with dbErr. Runs inside the caller's
// open transaction on `tx`.
Result<std::vector<std::string>> ensureTagsTx(Database& tx, const std::vector<std::string>& names);

// Rewrites every relation row of the profile from its tag list (already normalised: trimmed,
// no repeats): ensures the names, then one row per name with its index as ordinal. Runs inside
// the caller's open transaction on `tx`.
Result<void> syncProfileTagsTx(Database& tx, std::string_view profileId,
                               const std::vector<std::string>& tags);

}  // namespace halvestra
