#include "api/profile_page_routes.h"

#include <optional>
#include <string>
#include <string_view>

#include "api/escape.h"
#include "profiles/list_preferences.h"
#include "profiles/profile_page.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

// Whether the name occurs as a key of the query string, decoded as Request::query decodes it.
// An optional number is present even with an empty value.
bool hasQueryKey(const Request& req, std::string_view name) {
  std::string_view rest = req.rawQuery;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::optional<std::string> key = unescape(pair.substr(0, pair.find('=')), true);
    if (key && *key == name) return true;
  }
  return false;
}

}  // namespace

void registerProfilePageRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/profiles/page", [&api](Request& req, ResponseWriter& w) {
    auto query = readProfileQuery([&req](std::string_view name) -> std::optional<std::string> {
      if (!hasQueryKey(req, name)) return std::nullopt;
      return req.query(name);
    });
    if (!query) return writeError(w, query.error());
    auto page = listProfilePage(*api.manager, *query);
    if (!page) return writeError(w, page.error());
    writeDataText(w, 200, profilePageText(*page));
  });

  router.handle("GET /local/v1/profiles/stats", [&api](Request& req, ResponseWriter& w) {
    respond(w, profileStats(*api.manager));
  });

  router.handle("GET /local/v1/profile-list-preferences", [&api](Request& req, ResponseWriter& w) {
    respond(w, listPreferences(*api.store));
  });

  router.handle("PUT /local/v1/profile-list-preferences", [&api](Request& req, ResponseWriter& w) {
    ProfileListPreferences b;
    if (auto r = body(req, b); !r) return writeError(w, r.error());
    respond(w, putListPreferences(*api.store, b.sort, b.pageSize, b.searchField, b.displayMode, b.columnMask,
                                  b.updatedAt));
  });
}

}  // namespace halvestra::api
