#include "api/profile_page_routes.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/escape.h"
#include "profiles/list_preferences.h"
#include "profiles/profile_page.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

// The query string's pairs, decoded once as Request::query decodes them: a pair that is empty
// or holds a semicolon is skipped, as is one whose key does not decode; a value that does not
// decode is kept as none.
struct QueryPairs {
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;

  explicit QueryPairs(std::string_view rest) {
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
      const size_t eq = pair.find('=');
      std::optional<std::string> key = unescape(pair.substr(0, eq), true);
      if (!key) continue;
      std::optional<std::string> value =
          eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1), true);
      pairs.emplace_back(std::move(*key), std::move(value));
    }
  }

  // None when the name never occurs as a key; otherwise its first value that decodes, or ""
  // (an optional number is present even with an empty value).
  std::optional<std::string> find(std::string_view name) const {
    bool present = false;
    for (const auto& [key, value] : pairs) {
      if (key != name) continue;
      if (value) return *value;
      present = true;
    }
    if (!present) return std::nullopt;
    return std::string();
  }
};

}  // namespace

void registerProfilePageRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/profiles/page", [&api](Request& req, ResponseWriter& w) {
    const QueryPairs pairs(req.rawQuery);
    auto query = readProfileQuery([&pairs](std::string_view name) { return pairs.find(name); });
    if (!query) return writeError(w, query.error());
    auto page = listProfilePage(*api.manager, *query);
    if (!page) return writeError(w, page.error());
    writeDataWith(w, 200, [&](std::string& out) { appendProfilePageText(out, *page); });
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
