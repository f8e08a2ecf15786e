// The group detail: a group together with how it is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

class Store;

// One profile of a group as the detail lists it.
struct GroupProfileSummary {
  std::string id;
  std::string name;  // the profiles.name column
  std::string updatedAt;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("name", name);
    f("updatedAt", updatedAt);
  }
};

struct GroupDetail : Group {
  int64_t activeCount = 0;                  // profiles of the group outside the recycle bin
  int64_t deletedCount = 0;                 // profiles of the group in the recycle bin
  std::vector<GroupProfileSummary> recent;  // at most 10 active profiles, latest change first

  template <class F>
  void fields(F&& f) {
    Group::fields(f);
    f("activeCount", activeCount);
    f("deletedCount", deletedCount);
    f("recent", recent);
  }
};

// Reads a group, its profile counts and its ten most recently changed active profiles. A
// malformed id is 400 "分组 ID 无效"; an unknown group (or one without its order row) is 404.
Result<GroupDetail> getGroupDetail(Store& store, const std::string& id);

}  // namespace halvestra
