/*
 * Serves profile records and the start and stop of a profile. Listing, reading, updating,
 * deleting, starting and stopping go through the runtime manager; creation, regrouping, the
 * duplicate count, restoring and cloning work on the store. Handlers whose work yields no record
 * to show answer with a plain ok object.
 */
#include "api/profile_routes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account_check.h"
#include "core/profiles.h"
#include "core/records.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

// The creation body: every configuration member at the top level, plus the request key. The
// two lists are held apart so that a list the client left out can be told from an empty one.
struct ProfileCreateBody {
  ProfileInput input;
  std::optional<std::vector<std::string>> startUrls;
  std::optional<std::vector<std::string>> tags;
  std::string requestKey;

  template <class F>
  void fields(F&& f) {
    // Walks the configuration's own field list, so a member added to ProfileInput is taken up here
    // without a change. Only the two lists are redirected to the optionals above; b.input does not
    // hold them until the handler moves them over.
    input.fields([&](std::string_view name, auto& member, auto... options) {
      // The options are passed on unchanged in each branch, so a redirected list keeps the
      // settings declared for it. The name is compared at run time, so each branch must compile
      // for every member type.
      if (name == "startUrls") {
        f(name, startUrls, options...);
      } else if (name == "tags") {
        f(name, tags, options...);
      } else {
        f(name, member, options...);
      }
    });
    f("requestKey", requestKey);
  }
};

struct BatchGroupBody {
  std::vector<std::string> ids;
  std::string groupId;

  template <class F>
  void fields(F&& f) {
    f("ids", ids);
    f("groupId", groupId);
  }
};

struct OkReply {
  bool ok = true;

  template <class F>
  void fields(F&& f) {
    f("ok", ok);
  }
};

}  // namespace

void registerProfileRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/profiles", [&api](Request& req, ResponseWriter& w) {
    // Only the exact text "1" asks for deleted profiles; "true" or a missing parameter counts as
    // no.
    respond(w, api.manager->listProfiles(req.query("deleted") == "1", req.query("q"), req.query("groupId")));
  });

  router.handle("POST /local/v1/profiles", [&api](Request& req, ResponseWriter& w) {
    ProfileCreateBody b;
    if (auto r = body(req, b); !r) return writeError(w, r.error());
    // Records which lists the client sent, since b.input alone cannot show it. With "tags": [] the
    // second flag is true and the list empty; with no tags member the flag is false and
    // b.input.tags keeps its default.
    ReceivedLists lists{b.startUrls.has_value(), b.tags.has_value()};
    if (b.startUrls) b.input.startUrls = std::move(*b.startUrls);
    if (b.tags) b.input.tags = std::move(*b.tags);
    respondCreated(w, createProfileWithKey(*api.store, b.requestKey, b.input, std::nullopt, lists));
  });

  router.handle("POST /local/v1/profiles/batch-group", [&api](Request& req, ResponseWriter& w) {
    BatchGroupBody b;
    if (auto r = body(req, b); !r) return writeError(w, r.error());
    auto r = batchGroup(*api.store, b.ids, b.groupId);
    if (!r) return writeError(w, r.error());
    respond(w, Result<OkReply>(OkReply{}));
  });

  router.handle("POST /local/v1/profiles/account-duplicates", [&api](Request& req, ResponseWriter& w) {
    AccountDuplicateCheck b;
    if (auto r = body(req, b); !r) return writeError(w, r.error());
    auto count = checkAccountDuplicates(*api.store, b.platform, b.platformUsername, b.excludeProfileId);
    if (!count) return writeError(w, count.error());
    // The count is wrapped in an object so that the reply has a named member rather than a bare
    // number.
    respond(w, Result<AccountDuplicateResult>(AccountDuplicateResult{*count}));
  });

  router.handle("GET /local/v1/profiles/{id}", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.manager->getProfile(req.pathValue("id")));
  });

  router.handle("PUT /local/v1/profiles/{id}", [&api](Request& req, ResponseWriter& w) {
    ProfileInput in;
    if (auto r = body(req, in); !r) return writeError(w, r.error());
    respond(w, api.manager->updateProfile(req.pathValue("id"), in));
  });

  router.handle("DELETE /local/v1/profiles/{id}", [&api](Request& req, ResponseWriter& w) {
    // The result carries no profile, so success is answered with the ok object.
    auto r = api.manager->deleteProfile(req.pathValue("id"));
    if (!r) return writeError(w, r.error());
    respond(w, Result<OkReply>(OkReply{}));
  });

  router.handle("POST /local/v1/profiles/{id}/restore", [&api](Request& req, ResponseWriter& w) {
    // Kept in a local because both the restore and the read that follows need it.
    const std::string id = req.pathValue("id");
    // The store's restore is the one audited change; the answer is the profile read again
    // with its runtime state.
    if (auto r = restoreProfile(*api.store, id); !r) return writeError(w, r.error());
    respond(w, api.manager->getProfile(id));
  });

  router.handle("POST /local/v1/profiles/{id}/clone", [&api](Request& req, ResponseWriter& w) {
    respondCreated(w, cloneProfileForOperation(*api.store, req.pathValue("id"), ""));
  });

  // The whole launch runs on the request, with its token: a client that goes away cancels it.
  router.handle("POST /local/v1/profiles/{id}/start", [&api](Request& req, ResponseWriter& w) {
    respond(w, api.manager->start(req.ctx, req.pathValue("id")));
  });

  router.handle("POST /local/v1/profiles/{id}/stop", [&api](Request& req, ResponseWriter& w) {
    // Unlike start, stop is not given the request's token, so the call itself cannot watch for the
    // client leaving.
    respond(w, api.manager->stop(req.pathValue("id")));
  });
}

}  // namespace halvestra::api
