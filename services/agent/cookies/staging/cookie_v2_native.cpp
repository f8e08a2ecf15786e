/*
 * Checks that a directory still matches the profile a cookie task was previewed on, and runs the
 * two browser sessions that write the task's cookies and prove them. The target check goes from
 * the stored records to the data version marker and then to the cookie digest, and a mismatch
 * gives a conflict. The native run passes two steps to runCookieStageBrowsers; they share the
 * browser's answer and the write window through shared pointers. Each step checks the browser's
 * answer before it touches cookies. The native run does not call the target check, so a caller
 * that needs both must make both calls.
 */
#include "cookies/staging/cookie_v2_native.h"

#include <memory>

#include "browsers/runtime_versions.h"
#include "cookies/documents/cookie_devtools.h"
#include "cookies/store/cookie_database.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/store.h"

namespace halvestra {

namespace {

Error cancelled() { return Error::fromApi(apiError{408, "request_cancelled", "启动请求已取消，环境未继续启动"}); }
Error configChanged() { return Error::fromApi(conflict("环境配置或浏览器版本已变化，请重新预览")); }
Error cookiesChanged() { return Error::fromApi(conflict("原 Cookie 数据已变化，请重新预览")); }

bool sameRuntime(const ProfileRuntimeVersion& a, const ProfileRuntimeVersion& b) {
  // Compares the JSON forms, so a difference counts only in fields that toValue writes out.
  return json::toValue(a) == json::toValue(b);
}

// The product and protocol seen by the earlier sessions of one run.
struct nativeAnswer {
  // Both texts stay empty until an answer has been accepted.
  std::string product;
  std::string protocol;
};

}  // namespace

Result<void> verifyCookieTaskV2Target(Store& store, const Context& ctx,
                                      const std::optional<ProfileRuntimeVersion>& runtime,
                                      const std::string& dir, const cookieTaskV2Input& input,
                                      const Profile& gateProfile) {
  if (ctx.done()) return fail(cancelled());
  // Profile and runtime record are read again from the store, so a change made after the gate took
  // its copies is noticed.
  auto profile = getProfile(store, input.profileId);
  if (!profile) return fail(profile.error());
  auto current = profileRuntimeVersion(store, input.profileId);
  if (!current) return fail(current.error());
  // Both optionals are tested before sameRuntime dereferences them, and && stops at the first
  // false. A missing runtime record therefore ends as the configuration conflict.
  const bool same = (profile->browser == "chrome" || profile->browser == "edge") && !profile->deletedAt &&
                    profile->updatedAt == input.expectedUpdatedAt && profile->browser == gateProfile.browser &&
                    runtime && *current && sameRuntime(*runtime, **current) &&
                    runtime->browserProduct == profile->browser && runtime->dataFormatVersion == 1 &&
                    runtime->browserVersion == input.expectedBrowserVersion;
  if (!same) return fail(configChanged());
  auto version = inspectProfileDataVersion(dir);
  if (!version) return fail(version.error());
  // A missing marker is compared as an empty string, so it leads to the conflict and an empty
  // optional is not dereferenced.
  if (version->marker.value_or("") != input.expectedBrowserVersion) {
    return fail(conflict("环境浏览数据版本已变化，请重新预览"));
  }
  // Stays empty when the database is missing, which matches only a preview that recorded an empty
  // digest. Errors other than cookies_missing are passed on, so an unreadable database is not
  // taken for an absent one.
  std::string digest;
  if (auto cookies = inspectCookieClearFile(dir); cookies) {
    digest = cookies->preview.sha256;
  } else {
    const apiError* a = findApiError(cookies.error());
    if (!a || a->Code != "cookies_missing") return fail(cookies.error());
  }
  if (digest != input.expectedCookieSHA256) return fail(cookiesChanged());
  // Asked again because the context may have ended while the files were being read; a cancelled
  // task must not get a success.
  if (ctx.done()) return fail(cancelled());
  return {};
}

Result<void> checkCookieImportV2BrowserAnswer(std::string_view product, std::string_view protocol,
                                              const Browser& browser, std::string& seenProduct,
                                              std::string& seenProtocol) {
  // Splits at the first slash: "Chrome/156.0.8078.149" gives the name "Chrome" and the version
  // "156.0.8078.149". Both parts must match in full, so a shortened version is refused.
  const size_t slash = product.find('/');
  if (slash == std::string_view::npos) return fail(cookieTaskV2Error());
  // Edge names itself "Edg" in its product text. Every other browser id is expected to answer as
  // "Chrome".
  const std::string_view name = browser.ID == "edge" ? "Edg" : "Chrome";
  if (product.substr(0, slash) != name || product.substr(slash + 1) != browser.Version || protocol != "1.3")
    return fail(cookieTaskV2Error());
  if (!seenProduct.empty() || !seenProtocol.empty()) {
    if (product != seenProduct || protocol != seenProtocol) return fail(cookieTaskV2Error());
  }
  // Stored only once all checks have passed, so a refused answer leaves the earlier texts as they
  // were.
  seenProduct = std::string(product);
  seenProtocol = std::string(protocol);
  return {};
}

Result<void> runCookieImportV2Native(const Context& ctx, const std::string& dir,
                                     const std::vector<cookieNativeCandidate>& candidates,
                                     const cookieStartBrowser& launcher, const Browser& browser) {
  auto answer = std::make_shared<nativeAnswer>();
  auto window = std::make_shared<cookieNativeWriteWindow>();
  // Holds the browser by value and the answer by shared pointer, so both steps compare against the
  // same earlier answer.
  auto checked = [answer, browser](const Context& c, cookieStageBrowser& session) -> Result<void> {
    json::Value reply;
    if (auto r = session.call(c, "Browser.getVersion", nullptr, &reply); !r) return r;
    // A reply that is not an object leaves both pointers null, and the check below refuses it like
    // a missing or non-text field.
    const json::Value* product = reply.isObject() ? reply.find("product") : nullptr;
    const json::Value* protocol = reply.isObject() ? reply.find("protocolVersion") : nullptr;
    if (!product || !protocol || !product->isString() || !protocol->isString()) return fail(cookieTaskV2Error());
    return checkCookieImportV2BrowserAnswer(product->asString(), protocol->asString(), browser, answer->product,
                                            answer->protocol);
  };
  // The order matters, because the second step reads the window that the first one fills. The
  // steps hold candidates by reference and so must not outlive this call.
  const std::vector<cookieStageStep> steps{
      [&, checked, window](const Context& c, cookieStageBrowser& session) -> Result<void> {
        if (auto r = checked(c, session); !r) return r;
        auto written = writeCookieNativeCandidates(c, session, candidates);
        if (!written) return fail(written.error());
        *window = *written;
        return {};
      },
      [&, checked, window](const Context& c, cookieStageBrowser& session) -> Result<void> {
        if (auto r = checked(c, session); !r) return r;
        return verifyCookieNativeCandidates(c, session, candidates, *window);
      },
  };
  return runCookieStageBrowsers(ctx, dir, launcher, steps, browser);
}

}  // namespace halvestra
