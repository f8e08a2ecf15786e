// One controlled extension session: a run of a profile's trusted browser with a window, started
// with the extension-debugging switch and driven over the DevTools pipe, into which exactly one
// unpacked extension is loaded and from which it can be uninstalled. Every step proves the run,
// the pipe, the profile, the executable and the source again (valid) and brackets each mutating
// browser call with an "_intent" and a "_confirmed" audit row.
//
// Locking: mu is held for a whole operation and by finish; it comes before the manager's mutex.
// Every DevTools exchange is bounded to 30 seconds; an expiry fails the pipe and the step.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "browsers/browser_pipe.h"
#include "browsers/held_executable.h"
#include "cache/cache_backup.h"
#include "extensions/extension_session_proxy.h"
#include "extensions/extension_session_service.h"
#include "extensions/extension_session_source.h"

namespace halvestra {

constexpr auto kExtensionSessionExchangeLimit = std::chrono::seconds(30);
constexpr auto kExtensionSessionVersionLimit = std::chrono::seconds(10);
constexpr auto kExtensionSessionCloseLimit = std::chrono::seconds(15);

// What a step's answer and a state query's answer both say of the session: its identity first,
// then the answer's own members, then the scope.
struct extensionSessionIdentity {
  std::string sessionId, profileId, runId, browser, browserVersion, extensionId, sourceSha256;
  int64_t checkedAtUnix = 0;
  std::string scope = "current-owned-session";
  bool restartPreserved = false;

 protected:
  template <class F>
  void identityFields(F& f) {
    f("sessionId", sessionId);
    f("profileId", profileId);
    f("runId", runId);
    f("browser", browser);
    f("browserVersion", browserVersion);
    f("extensionId", extensionId);
    f("sourceSha256", sourceSha256);
    f("checkedAtUnix", checkedAtUnix);
  }
  template <class F>
  void scopeFields(F& f) {
    f("scope", scope);
    f("restartPreserved", restartPreserved);
  }
};

struct extensionSessionFacts : extensionSessionIdentity {
  bool loaded = false, removed = false;
  template <class F>
  void fields(F&& f) {
    identityFields(f);
    f("loaded", loaded);
    f("removed", removed);
    scopeFields(f);
  }
};

struct extensionSessionStateFacts : extensionSessionIdentity {
  std::string state;
  bool uninstallConfirmed = false;
  template <class F>
  void fields(F&& f) {
    identityFields(f);
    f("state", state);
    f("uninstallConfirmed", uninstallConfirmed);
    scopeFields(f);
  }
};

struct extensionSessionManagementFacts {
  std::string sessionId, profileId;
  bool opened = false;
  std::string scope = "current-owned-session-native-management";
  template <class F>
  void fields(F&& f) {
    f("sessionId", sessionId);
    f("profileId", profileId);
    f("opened", opened);
    f("scope", scope);
  }
};

class extensionSession : public RuntimeCapability, public std::enable_shared_from_this<extensionSession> {
 public:
  extensionSession(Manager& m, ExtensionSessionService& service, Context ctx, CancelFunc cancel);

  // Ends the session once: cancels it, releases the source, the executable and the directory,
  // checks that the run's end was committed, and gives back the cancel entry and wait counts. An
  // unclean end marks the profile data-busy until it settles (ExtensionSessionService).
  void finish();
  // Cancels the session, closes the pipe, waits up to 15 seconds for finish (and then runs it
  // itself, the end counted unclean), and returns the retirement error, unless the unclean end
  // has settled since.
  Result<void> close();
  // Whether the session may act now (the manager's mutex is taken here; the caller holds mu).
  bool valid(const Context& ctx);
  // Whether the browser reports the loaded extension (true) or none (false); else 409.
  Result<bool> observe(const Context& ctx);
  Result<void> audit(const Context& ctx, std::string_view action);
  // "query", "load" or "uninstall"; every failure after the lock closes the session.
  Result<extensionSessionFacts> operation(const Context& ctx, std::string_view name);
  Result<extensionSessionStateFacts> queryState(const Context& ctx);
  Result<extensionSessionManagementFacts> openManagementPage(const Context& ctx);
  // Right after the load of a start-page start: each planned URL opened as a page target, with
  // an intent, a call and an observation row; any failure ends the session.
  Result<extensionStartupFacts> openConfiguredStartup(const Context& ctx);

  // One DevTools request, at most 30 seconds.
  Result<void> exchange(const Context& ctx, const std::string& method, const json::Value* params, json::Value* result);

  json::Value toJson() const { return json::Value::object(); }

  std::mutex mu;
  extensionSession* self = nullptr;
  Manager& m;
  ExtensionSessionService& service;
  runningProfile* run = nullptr;
  std::string runID;
  std::shared_ptr<browserPipe> pipe;
  std::unique_ptr<extensionSessionSource> source;
  std::shared_ptr<HeldExecutable> executable;
  ExecutableIdentity executableIdentity;
  cacheBackupReadLease profileDirectory;
  Context ctx;
  CancelFunc cancel;
  Latch done;
  std::once_flag finishOnce;
  std::string id;
  std::string profileID;
  std::string config;
  std::string updatedAt;
  std::string exeSHA;
  std::string loadedID;
  bool loadAttempted = false;
  bool removed = false;
  bool retired = false;
  std::optional<Error> retirementErr;
  bool headful = false;
  bool observedAbsent = false;
  int managementOpens = 0;
  bool startupAttempted = false;
  // The session's registration in the family's task group, held until it finishes.
  GroupTask task;
  // The proxy binding of a context start; none for a plain start.
  std::shared_ptr<extensionProxyBinding> proxyBinding;

 private:
  Result<std::string> observeState(const Context& ctx);
  // The identity members of an answer, from the pipe's origin and the session (the caller holds mu).
  void describe(extensionSessionIdentity& facts);
  // One step: mu held throughout, refused unless the session is live and admitted() holds, the
  // step's context ending with the session's, and any failure of body closing the session.
  template <class T, class Admit, class Body>
  Result<T> lockedStep(const Context& given, Admit admitted, Body body) {
    std::unique_lock lock(mu);
    if (retired || !admitted()) return fail(extensionSessionError());
    auto [octx, ocancel] = withCancel(given);
    auto untie = afterFunc(ctx, ocancel);
    Result<T> out = body(octx);
    untie();
    ocancel();
    lock.unlock();
    if (!out) {
      (void)close();
      return fail(extensionSessionError());
    }
    return out;
  }
  template <class T, class Body>
  Result<T> lockedStep(const Context& given, Body body) {
    return lockedStep<T>(given, [] { return true; }, std::move(body));
  }
};

// The start: source opened and proven against the request, executable held and proven, all
// before the runtime is called; under the manager's mutex only identity re-checks and the spawn
// of the held file; Browser.getVersion within 10 seconds after; then the browser must report no
// extension. Every refusal is extensionSessionError().
Result<std::shared_ptr<extensionSession>> startExtensionSessionContext(Manager& m, ExtensionSessionService& service,
                                                                       const Context& ctx, const std::string& profileId,
                                                                       const std::string& sourceDirectory,
                                                                       const extensionSessionStartRequest& request,
                                                                       std::shared_ptr<extensionProxyBinding> binding);

// "chrome://extensions/?id=" or "edge://extensions/?id=" and the id; else 409.
Result<std::string> extensionSessionManagementURL(std::string_view browserId, std::string_view extensionId);

}  // namespace halvestra
