// The user's defaults for the profile list: sort key, page size, search field, display density
// and visible columns, kept in the one row of profile_list_preferences and replaced under the
// optimistic check on its updatedAt. The page query takes its parameters from each request, not
// from here.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace halvestra {

class Store;

struct ProfileListPreferences {
  std::string sort;
  int64_t pageSize = 0;
  std::string searchField;
  std::string displayMode;
  // Five bits, one per optional list column; stored without a meaning of the agent's own.
  int64_t columnMask = 0;
  std::string updatedAt;

  template <class F>
  void fields(F&& f) {
    f("sort", sort);
    f("pageSize", pageSize);
    f("searchField", searchField);
    f("displayMode", displayMode);
    f("columnMask", columnMask);
    f("updatedAt", updatedAt);
  }
};

Result<ProfileListPreferences> listPreferences(Store& store);

// Replaces the preferences when expectedUpdatedAt is the stored stamp (409 "conflict" otherwise)
// and answers them with their new stamp; one audited transaction.
Result<ProfileListPreferences> putListPreferences(Store& store, const std::string& sort, int64_t pageSize,
                                                  const std::string& searchField, const std::string& displayMode,
                                                  int64_t columnMask, const std::string& expectedUpdatedAt);

}  // namespace halvestra
