// Groups: named, coloured and ordered sets of profiles. A group's sort order lives in its own
// group_order row, which is created with the group and removed with it.
#pragma once

#include <string>
#include <vector>

#include "core/records.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;

// Every group with its effective sort order, ordered by sort order, then by name without regard
// to ASCII case, then by id.
Result<std::vector<Group>> listGroups(Store& store);

// Creates a group (empty id) or updates the group with that id; one audited transaction. A
// create without sortOrder is placed ten past the highest stored order (10 for the first); an
// update without sortOrder keeps the stored one. A name another group already has, in any ASCII
// letter case, is 409 "名称已存在"; an unknown id is 404.
Result<Group> saveGroup(Store& store, const std::string& id, GroupInput input);

// Deletes a group; its profiles and the desktop create template become ungrouped.
Result<void> deleteGroup(Store& store, const std::string& id);

}  // namespace halvestra
