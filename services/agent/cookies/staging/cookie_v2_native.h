// What the version 2 import and the JSON v2 rehearsal share on a profile's data: the check that a
// directory still holds the profile as the client previewed it, and the two native sessions of
// the trusted browser that write a task's candidates and read them back after a restart.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browsers/browser_trust.h"
#include "cookies/documents/cookie_task_v2.h"
#include "cookies/documents/native_cookie.h"
#include "cookies/staging/cookie_staging.h"
#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;

// The profile as the client previewed it, in dir (the live user-data or a copy of it): the
// stored profile and its runtime record unchanged since the gate read them, the browser data
// version and the cookie database's digest those of the input. 408 once ctx ended.
Result<void> verifyCookieTaskV2Target(Store& store, const Context& ctx,
                                      const std::optional<ProfileRuntimeVersion>& runtime,
                                      const std::string& dir, const cookieTaskV2Input& input,
                                      const Profile& gateProfile);

// The two sessions on dir: write the candidates, restart, read them back; each session first
// checks the Browser.getVersion answer against the trusted browser and the earlier session's.
// Holds no task state.
Result<void> runCookieImportV2Native(const Context& ctx, const std::string& dir,
                                     const std::vector<cookieNativeCandidate>& candidates,
                                     const cookieStartBrowser& launcher, const Browser& browser);
// The answer check of one session; the seen texts start empty and record the first answer.
Result<void> checkCookieImportV2BrowserAnswer(std::string_view product, std::string_view protocol,
                                              const Browser& browser, std::string& seenProduct,
                                              std::string& seenProtocol);

}  // namespace halvestra
