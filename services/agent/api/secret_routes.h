// Routes of the account secrets of a profile: the platform password and the authenticator
// secret.
#pragma once

#include "api/api.h"
#include "api/router.h"

namespace halvestra::api {

// Registers GET, PUT and DELETE /local/v1/profiles/{id}/account-password,
// GET /local/v1/profiles/{id}/account-password/reveal, GET, PUT and DELETE
// /local/v1/profiles/{id}/totp and GET /local/v1/profiles/{id}/totp/code.
void registerSecretRoutes(Router& router, const API& api);

}  // namespace halvestra::api
