/*
 * Turns requests that mark, position or shuffle profiles into calls on the shared store. Each
 * handler reads its JSON body into a small struct, answers with the error if that fails, and
 * otherwise passes the values on with the path's identifier or the listed rows. The store
 * functions' results, errors included, become the replies.
 */
#include "api/favorites_routes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/tags.h"
#include "profiles/favorites_sort.h"

namespace halvestra::api {
namespace {

struct FavoriteBody {
  std::optional<bool> favorite;  // absent and null are told apart from false
  std::string expectedUpdatedAt;

  // Pairs each JSON key with its member; the body and reply structs here all describe themselves
  // this way.
  template <class F>
  void fields(F&& f) {
    f("favorite", favorite);
    f("expectedUpdatedAt", expectedUpdatedAt);
  }
};

struct SortBody {
  int64_t sortOrder = 0;
  std::string expectedUpdatedAt;

  template <class F>
  void fields(F&& f) {
    f("sortOrder", sortOrder);
    f("expectedUpdatedAt", expectedUpdatedAt);
  }
};

struct RandomSortBody {
  std::vector<ProfileChangeRow> rows;

  template <class F>
  void fields(F&& f) {
    f("rows", rows);
  }
};

struct RandomSortReply {
  int64_t updated = 0;

  template <class F>
  void fields(F&& f) {
    f("updated", updated);
  }
};

}  // namespace

void registerFavoriteRoutes(Router& router, const API& api) {
  router.handle("PUT /local/v1/profiles/{id}/favorite", [&api](Request& req, ResponseWriter& w) {
    FavoriteBody b;
    if (auto r = body(req, b); !r) return writeError(w, r.error());
    // A missing or null value is refused, so that leaving the field out cannot be taken as a
    // request to clear the mark.
    if (!b.favorite) return writeError(w, Error::fromApi(bad("缺少收藏状态")));
    respond(w, setProfileFavorite(*api.store, req.pathValue("id"), b.expectedUpdatedAt, *b.favorite));
  });

  router.handle("PUT /local/v1/profiles/{id}/sort", [&api](Request& req, ResponseWriter& w) {
    SortBody b;
    if (auto r = body(req, b); !r) return writeError(w, r.error());
    respond(w, setProfileSort(*api.store, req.pathValue("id"), b.expectedUpdatedAt, b.sortOrder));
  });

  router.handle("POST /local/v1/profiles/random-sort", [&api](Request& req, ResponseWriter& w) {
    RandomSortBody b;
    if (auto r = body(req, b); !r) return writeError(w, r.error());
    auto n = randomizeProfileSort(*api.store, b.rows);
    if (!n) return writeError(w, n.error());
    // The bare count is wrapped in a struct so that the reply is an object with an "updated"
    // member.
    respond(w, Result<RandomSortReply>(RandomSortReply{*n}));
  });
}

}  // namespace halvestra::api
