// The controlled extension session service: the one authority per agent process behind the
// extension-session routes. It serves one request at a time, allows at most eight session
// starts in the life of the process, and latches shut (blocked) after a session failed to close,
// until no unclean end is left unsettled.
//
// State it owns: its flags under mu (closed, busy, blocked, starts), the sessions that a start
// registered (entries are never removed), the per-run proxy key, the manager-side owner mark of
// the family (extensionSessionOwner) and its task group (sessionTasks: previews, context
// requests and live sessions), which the manager's shutdown cancels and waits for at the
// family's place. Nothing is stored.
//
// Lock order: the service's mu is held only for its flags and never while the manager's mutex is
// taken or a browser is called; a session's own lock comes before the manager's mutex.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "extensions/extension_session_startup.h"
#include "internal/base/sync.h"
#include "runtime/data_gate.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

// 422 "extension_session_contract_invalid": a malformed envelope, body, identifier or reply.
Error extensionSessionContractError();
// 501 "extension_session_unsupported": the API holds no session service.
Error extensionSessionUnsupportedError();

// Writes the success envelope at most once; fails (writing nothing) when the reply cannot be
// encoded within 65536 bytes or its request has ended.
using extensionSessionReply = std::function<Result<void>(const json::Value& value)>;

// How the API holds the service.
class extensionSessionLocalService {
 public:
  virtual ~extensionSessionLocalService() = default;
  // Returns when closing has finished; later calls wait for the same end.
  virtual void close() = 0;
  // One request: the operation name, the session identifier from the path (or empty), the reply
  // function and the body. No error when the reply was written and the request succeeded.
  virtual Result<void> serve(const Context& ctx, std::string_view operation, const std::string& sessionId,
                             const extensionSessionReply& reply, std::string_view body) = 0;
};

struct extensionSessionStartRequest {
  std::string profileId, sourceDirectory, sourceSha256, profileSha256, profileUpdatedAt, browserVersion,
      executableSha256;
  bool confirmExecution = false;
  template <class F>
  void fields(F&& f) {
    f("profileId", profileId);
    f("sourceDirectory", sourceDirectory);
    f("sourceSha256", sourceSha256);
    f("profileSha256", profileSha256);
    f("profileUpdatedAt", profileUpdatedAt);
    f("browserVersion", browserVersion);
    f("executableSha256", executableSha256);
    f("confirmExecution", confirmExecution);
  }
};

struct extensionSessionPreview {
  std::string profileId, sourceSha256, profileSha256, profileUpdatedAt, browser, browserVersion, executableSha256,
      name, version;
  int64_t checkedAtUnix = 0;
  std::string scope = "source-preview-only";
  bool executionAuthority = false;
  template <class F>
  void fields(F&& f) {
    f("profileId", profileId);
    f("sourceSha256", sourceSha256);
    f("profileSha256", profileSha256);
    f("profileUpdatedAt", profileUpdatedAt);
    f("browser", browser);
    f("browserVersion", browserVersion);
    f("executableSha256", executableSha256);
    f("name", name);
    f("version", version);
    f("checkedAtUnix", checkedAtUnix);
    f("scope", scope);
    f("executionAuthority", executionAuthority);
  }
};

// The body of a preview (exactly profileId and sourceDirectory) or of a plain start (the eight
// members), strictly checked; every failure is the contract error.
Result<extensionSessionStartRequest> extensionSessionDecode(std::string_view body, bool fullStart);

// Both paths absolute and neither inside the other after lexical cleaning (equal paths lie
// inside each other). Compared exactly: Linux paths are case-sensitive.
bool extensionSessionSeparatePaths(std::string_view a, std::string_view b);

class extensionSession;
struct extensionProxyBinding;
struct extensionSessionProxyFacts;

// The body of a context start: the eight start members and "proxy" (facts or null); without the
// start flag the preview body. Every failure is the contract error.
struct extensionSessionContextStart {
  extensionSessionStartRequest request;
  std::shared_ptr<extensionSessionProxyFacts> proxy;  // none: null
};
Result<extensionSessionContextStart> extensionContextDecode(std::string_view body, bool startFlag);

class ExtensionSessionService : public extensionSessionLocalService {
 public:
  explicit ExtensionSessionService(Manager& manager);
  ~ExtensionSessionService() override;
  ExtensionSessionService(const ExtensionSessionService&) = delete;
  ExtensionSessionService& operator=(const ExtensionSessionService&) = delete;

  void close() override;
  Result<void> serve(const Context& ctx, std::string_view operation, const std::string& sessionId,
                     const extensionSessionReply& reply, std::string_view body) override;

  // The read-only preview: profile, trusted executable and source proven twice, nothing written
  // and no browser started. profileCheck (optional) admits a profile with a proxy; allowStartUrls
  // admits one with start pages. Every failure is extensionSessionError().
  Result<extensionSessionPreview> previewCheckedStartup(const Context& ctx,
                                                        const std::function<Result<void>(const Context&, const Profile&)>& profileCheck,
                                                        bool allowStartUrls, const extensionSessionStartRequest& request);
  Result<extensionSessionPreview> preview(const Context& ctx, const extensionSessionStartRequest& request);
  // The preview of a profile that may have a proxy: {"preview", "proxy"} with the proxy's facts
  // or null.
  // With startup, the profile's start pages are admitted and summarized as "navigation".
  Result<json::Value> contextPreviewStartup(const Context& ctx, bool startup, const extensionSessionStartRequest& request);
  // A new binding to the profile's one stored proxy record, whose facts must be the echoed ones.
  // With a summary, it must be the one of the profile's start pages, which the binding's plan keeps.
  Result<std::shared_ptr<extensionProxyBinding>> contextBindingStartup(
      const Context& ctx, const extensionStartupSummary* summary, const extensionSessionStartRequest& request,
      const std::shared_ptr<extensionSessionProxyFacts>& facts);

  // The manager the family belongs to; work refuses a manager whose owner mark is another.
  Manager* extensionSessionOwner = nullptr;

  Manager& m;

  // An unclean end marks its profile in the data gate until it settles: once the session's browser
  // has ended and the end of its run is committed, the mark lifts. Guarded by the manager's mutex.
  void markUncleanEndLocked(const std::string& sessionId, const std::string& profileId, const std::string& runId,
                            std::shared_ptr<ownedProcess> browser);
  // Settles the marks of the profile (of every profile when empty); returns whether one is left.
  bool settleUncleanEndsLocked(const std::string& profileId);
  bool uncleanEndLeftLocked(const std::string& sessionId) const { return unsettled.contains(sessionId); }

  // Tests: a close retires its session at once and closes the browser aside, without waiting for
  // it, as when the close's wait runs out before the browser has ended (the end counts unclean).
  bool retireAtCloseForTesting = false;
  // Tests: called on a start once its run is registered, before the browser is first asked.
  std::function<void()> startedRunForTesting;

  json::Value toJson() const { return json::Value::object(); }

 private:
  // Registers one piece of work in sessionTasks for its length; refused while the manager closes
  // or is not the family's owner.
  Result<GroupTask> enterManagerWork(const CancelFunc& cancel);

  std::mutex mu;
  ExtensionSessionService* self = nullptr;
  Context ctx;
  CancelFunc cancel;
  WaitGroup wg;
  std::once_flag closing;
  Latch done;
  bool closed = false;
  bool busy = false;
  bool blocked = false;
  int starts = 0;
  std::map<std::string, std::shared_ptr<extensionSession>> sessions;
  struct uncleanEnd {
    std::string profileId, runId;
    std::shared_ptr<ownedProcess> browser;
    // The end's own mark on the profile in the data gate.
    DataReservation mark;
  };
  // Session id -> its unclean end that has not settled; guarded by the manager's mutex.
  std::map<std::string, uncleanEnd> unsettled;
  std::array<uint8_t, 32> proxyKey{};
  bool proxyKeyReady = false;

 public:
  // Previews, context requests and live sessions, each with its cancel function; declared last,
  // so that it closes before anything they read goes. Sessions register through
  // startExtensionSessionContext.
  TaskGroup sessionTasks;
};

// Builds the service on the manager (the start-up step after the current-run service).
std::shared_ptr<ExtensionSessionService> newExtensionSessionService(Manager& manager);

}  // namespace halvestra
