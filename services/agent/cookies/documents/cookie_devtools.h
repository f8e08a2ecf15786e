// Writing candidates through the browser in size-bounded "Storage.setCookies" batches, and the
// proof after a restart that every candidate came back once with what was written.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cookies/documents/cookie_v2_document.h"
#include "cookies/documents/native_cookie.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

// Bytes of one batch's parameters ({"cookies":[...]} as the pipe carries it); with the request's
// id, method and wrapper the whole request stays within the pipe's 65,536 bytes.
inline constexpr size_t cookieProtocolBatchLimit = 64512;
// The browser keeps an expiry at most this long after the cookie's creation (400 days).
inline constexpr int64_t cookieBrowserExpiryCap = 34560000;

// Whole seconds around a write: from the floor of the time before its first call to the
// ceiling of the time after its last reply. A verification of the same run needs it to allow
// for the browser's expiry cap.
struct cookieNativeWriteWindow {
  int64_t tw0 = 0;
  int64_t tw1 = 0;
};

// One cookie of a "Storage.getCookies" reply as read back; sameSite, partitionKey and
// partitionKeyOpaque as their raw JSON text, empty when absent.
struct cookieNativeReadback {
  std::optional<std::string> name, value, domain, path;
  std::optional<bool> secure, httpOnly, session;
  std::optional<double> expires;
  std::string sameSite, partitionKey, partitionKeyOpaque;
  void wipe();
};

// 1 to 1000 candidates of one kind, each with its SameSite rule, and the record rules on the
// form; 400 "invalid_input" on the first fault. Reads the clock once.
Result<std::vector<protocolCookieInput>> prepareCookieNativeCandidates(const std::vector<cookieNativeCandidate>& candidates);

// Greedy batches in order, each at most cookieProtocolBatchLimit bytes of parameters. A single
// cookie that does not fit alone: "单条 Cookie 控制请求超过大小限制". The measuring text is
// never kept.
Result<std::vector<std::vector<protocolCookieInput>>> cookieNativeProtocolBatches(
    const std::vector<protocolCookieInput>& inputs);

// Prepares, batches and sends one "Storage.setCookies" per batch, in order, checking ctx before
// each; the first failure is returned and later batches are not sent. Nothing is retried.
Result<cookieNativeWriteWindow> writeCookieNativeCandidates(const Context& ctx, cookieStageBrowser& browser,
                                                            const std::vector<cookieNativeCandidate>& candidates);

// In the session after the restart: reads "Storage.getCookies" once and requires every
// candidate exactly once, persistent, unpartitioned, with its value, flags, SameSite (v2) and
// an expiry within one second of the written one or of the browser's cap during the write's
// window. Every mismatch: "Cookie 重启后的值或属性与输入不一致".
Result<void> verifyCookieNativeCandidates(const Context& ctx, cookieStageBrowser& browser,
                                          const std::vector<cookieNativeCandidate>& candidates,
                                          const cookieNativeWriteWindow& window);

// An object whose member names never repeat and never differ from one of names only in letter
// case; values of any kind.
bool cookieNativeReadbackUniqueKeys(std::string_view text, std::initializer_list<std::string_view> names);
bool cookieNativeSameSiteMatches(std::string_view rawSameSite, const cookieNativeCandidate& candidate);
bool cookieNativeUnpartitioned(const cookieNativeReadback& cookie);

// Whether the read-back expiry e is the written expiresUnix, or the browser's cap of it during
// the window, within one second.
bool cookieNativeExpiryMatches(double readBack, int64_t expiresUnix, const cookieNativeWriteWindow& window);

}  // namespace halvestra
