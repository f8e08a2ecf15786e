// The list query of the cookie task families (imports, exports, rehearsals): `limit` and
// `profileId`, each at most once, nothing else.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra::api {

struct cookieTaskListQuery {
  std::string profileId;  // empty: every profile
  int limit = 50;
};

// 400 "invalid_input" with the import family's messages; a route that answers with its own
// message replaces this one.
Result<cookieTaskListQuery> cookieImportListQuery(std::string_view rawQuery);

}  // namespace halvestra::api
