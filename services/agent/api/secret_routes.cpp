/*
 * Binds the password and authenticator routes to the profile functions that do the work, leaving
 * here only body reading, the check for a version, and the shape of the reply. A PUT or DELETE
 * reads its body under a size limit, refuses a missing expectedUpdatedAt, and only then reaches
 * the store with that version. Clear secrets from save bodies live in structs that wipe them on
 * destruction, so each return path of a handler is covered.
 */
#include "api/secret_routes.h"

#include <optional>
#include <string>

#include "core/ids.h"
#include "internal/base/secure_buffer.h"
#include "profiles/platform_passwords.h"
#include "profiles/totp.h"

namespace halvestra::api {
namespace {

// 64 KiB, applied to the DELETE bodies as well as the PUT ones.
constexpr size_t kBodyLimit = 65536;

void wipeText(std::string& s) {
  // The wipe has to precede clear(), after which size() would be 0 and nothing would be
  // overwritten.
  if (!s.empty()) secureWipe(s.data(), s.size());
  s.clear();
}

// Save bodies carry a clear secret; it is wiped when the body goes. The version is optional
// here only so that a missing or null one can be told from the empty text.
struct PasswordSaveBody {
  std::string password;
  std::optional<std::string> expectedUpdatedAt;

  PasswordSaveBody() = default;
  // With copying deleted and a destructor declared there is no implicit move either, so the body
  // stays in the handler's frame and cannot be handed on by value.
  PasswordSaveBody(const PasswordSaveBody&) = delete;
  PasswordSaveBody& operator=(const PasswordSaveBody&) = delete;
  ~PasswordSaveBody() { wipeText(password); }

  template <class F>
  void fields(F&& f) {
    // The strings are the JSON keys; members are passed by reference so that a decoder can fill
    // them in place.
    f("password", password);
    f("expectedUpdatedAt", expectedUpdatedAt);
  }
};

// Follows the same ownership rules as PasswordSaveBody.
struct TOTPSaveBody {
  std::string secret;
  std::optional<std::string> expectedUpdatedAt;

  TOTPSaveBody() = default;
  TOTPSaveBody(const TOTPSaveBody&) = delete;
  TOTPSaveBody& operator=(const TOTPSaveBody&) = delete;
  ~TOTPSaveBody() { wipeText(secret); }

  template <class F>
  void fields(F&& f) {
    f("secret", secret);
    f("expectedUpdatedAt", expectedUpdatedAt);
  }
};

// Holds no secret, so it needs neither a wiping destructor nor a ban on copies.
struct DeleteBody {
  std::optional<std::string> expectedUpdatedAt;

  template <class F>
  void fields(F&& f) {
    f("expectedUpdatedAt", expectedUpdatedAt);
  }
};

// Body for a successful delete, since the delete handlers use nothing from the store's result but
// its error.
struct OkReply {
  bool ok = true;

  template <class F>
  void fields(F&& f) {
    f("ok", ok);
  }
};

constexpr const char* kMissingPasswordVersion = "缺少平台密码版本";
constexpr const char* kMissingTOTPVersion = "缺少验证器密钥版本";

}  // namespace

// The handlers keep a reference to api and read api.store on each request, so api must outlive the
// router and its store must be set before requests arrive.
void registerSecretRoutes(Router& router, const API& api) {
  router.handle("GET /local/v1/profiles/{id}/account-password", [&api](Request& req, ResponseWriter& w) {
    respond(w, platformPasswordStatus(*api.store, req.pathValue("id")));
  });

  router.handle("PUT /local/v1/profiles/{id}/account-password", [&api](Request& req, ResponseWriter& w) {
    PasswordSaveBody b;
    if (auto r = bodyLimited(req, b, kBodyLimit); !r) return writeError(w, r.error());
    // Only an absent or null version stops here. An empty string such as {"expectedUpdatedAt":""}
    // passes and is left for putPlatformPassword to judge; the dereference below relies on this
    // check.
    if (!b.expectedUpdatedAt) return writeError(w, Error::fromApi(bad(kMissingPasswordVersion)));
    respond(w, putPlatformPassword(*api.store, req.pathValue("id"), b.password, *b.expectedUpdatedAt));
  });

  router.handle("DELETE /local/v1/profiles/{id}/account-password", [&api](Request& req, ResponseWriter& w) {
    DeleteBody b;
    if (auto r = bodyLimited(req, b, kBodyLimit); !r) return writeError(w, r.error());
    if (!b.expectedUpdatedAt) return writeError(w, Error::fromApi(bad(kMissingPasswordVersion)));
    auto r = deletePlatformPassword(*api.store, req.pathValue("id"), *b.expectedUpdatedAt);
    if (!r) return writeError(w, r.error());
    respond(w, Result<OkReply>(OkReply{}));
  });

  // The one reply that carries a secret in the clear.
  router.handle("GET /local/v1/profiles/{id}/account-password/reveal", [&api](Request& req, ResponseWriter& w) {
    // The result stays in scope until the reply is written, so the view taken from it below
    // remains valid.
    auto clear = revealPlatformPassword(*api.store, req.pathValue("id"));
    if (!clear) return writeError(w, clear.error());
    json::Value reply = json::Value::object();
    reply.set("password", json::Value(clear->view()));
    writeData(w, 200, reply);
  });

  router.handle("GET /local/v1/profiles/{id}/totp", [&api](Request& req, ResponseWriter& w) {
    respond(w, profileTOTPStatus(*api.store, req.pathValue("id")));
  });

  router.handle("PUT /local/v1/profiles/{id}/totp", [&api](Request& req, ResponseWriter& w) {
    TOTPSaveBody b;
    if (auto r = bodyLimited(req, b, kBodyLimit); !r) return writeError(w, r.error());
    // As with the password, an empty version goes through to the store call and only a missing one
    // is refused.
    if (!b.expectedUpdatedAt) return writeError(w, Error::fromApi(bad(kMissingTOTPVersion)));
    respond(w, putProfileTOTP(*api.store, req.pathValue("id"), b.secret, *b.expectedUpdatedAt));
  });

  router.handle("DELETE /local/v1/profiles/{id}/totp", [&api](Request& req, ResponseWriter& w) {
    DeleteBody b;
    if (auto r = bodyLimited(req, b, kBodyLimit); !r) return writeError(w, r.error());
    if (!b.expectedUpdatedAt) return writeError(w, Error::fromApi(bad(kMissingTOTPVersion)));
    auto r = deleteProfileTOTP(*api.store, req.pathValue("id"), *b.expectedUpdatedAt);
    if (!r) return writeError(w, r.error());
    respond(w, Result<OkReply>(OkReply{}));
  });

  router.handle("GET /local/v1/profiles/{id}/totp/code", [&api](Request& req, ResponseWriter& w) {
    // The time is read per request and passed in, so the code belongs to the moment of the call.
    respond(w, profileTOTPCode(*api.store, req.pathValue("id"), currentTime()));
  });
}

}  // namespace halvestra::api
