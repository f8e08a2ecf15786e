// The current-run service: the one in-memory authority per agent process through which the client
// starts a controlled run of a profile's browser, previews it, counts its live cookies once under
// the read permit issued with the start, and has it stopped.
//
// State it owns: the registered agent instance (currentCookieAuthority, guarded by the manager's
// mutex), whose capabilities each hold one controlled run, the held browser executable, the
// capability binding and its read permits. Nothing of it is stored; every refusal is the one
// 422 "current_cookie_public_contract_invalid".
//
// Lock order: a run's mutex, then the manager's mutex, then a pipe's, process's or permit's own
// lock, then the database.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "browsers/held_executable.h"
#include "cookies/currentrun/controlled_live_run.h"
#include "cookies/currentrun/current_cookie_documents.h"
#include "cookies/documents/cookie_observation.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "runtime/manager.h"

namespace halvestra {

class CurrentCookieService;
class currentCookiePublicAgent;

// One successful start: the controlled run, the browser executable held from launch to
// retirement, the binding and the outstanding read permits (at most one).
class currentCookiePublicCapability : public RuntimeCapability,
                                      public std::enable_shared_from_this<currentCookiePublicCapability> {
 public:
  explicit currentCookiePublicCapability(currentCookiePublicAgent& agent) : agent(agent) {}

  currentCookiePublicAgent& agent;
  std::shared_ptr<controlledLiveCookieRun> live;  // set at registration
  currentCookiePublicBinding binding;
  std::shared_ptr<HeldExecutable> executable;
  std::string exeSHA256;
  // Guarded by the run's mutex.
  std::map<std::string, std::unique_ptr<currentCookiePublicPermit>> permits;
  bool retired = false;
  CancelFunc cancelStart;

  // Whether the capability, its run, the held executable, the pipe and the stored profile all
  // still hold exactly as bound. The caller holds the run's mutex and the manager's mutex.
  bool validLocked(const Context& ctx) const;
  // validLocked under both locks.
  bool httpOwner(const Context& ctx) const;
  // The expiry (Unix seconds) of the unspent permit of that id, opened but not spent.
  Result<int64_t> httpPermit(const Context& ctx, const std::string& permitId) const;
  // Seals a new permit for the binding, replacing any earlier one; returns its id.
  Result<std::string> issue(const Context& ctx, bool confirmed);

  json::Value toJson() const { return json::Value::object(); }
};

using currentCookieReader = std::function<Result<void>(const std::vector<nativeLiveCookie>&)>;
using currentCookiePipeRead = std::function<Result<json::Value>(const Context&, browserPipe&)>;

class currentCookiePublicAgent {
 public:
  currentCookiePublicAgent(CurrentCookieService& service, Manager& m, Context ctx, CancelFunc cancel)
      : service(service), m(m), id(newAgentID()), ctx(std::move(ctx)), cancel(std::move(cancel)) {}

  CurrentCookieService& service;
  Manager& m;
  const std::string id;
  const Context ctx;
  const CancelFunc cancel;
  // Guarded by the manager's mutex.
  std::map<std::string, std::shared_ptr<currentCookiePublicCapability>> capabilities;
  WaitGroup starts;
  bool closed = false;
  Latch done;

  // The agent is the service's registered authority, its context and ctx are live and the
  // manager is not closing. The caller holds the manager's mutex.
  bool validLocked(const Context& ctx) const;
  Result<std::shared_ptr<currentCookiePublicCapability>> start(const Context& ctx,
                                                               currentCookiePublicStartRequest& request);
  Result<std::shared_ptr<currentCookiePublicCapability>> lookup(const Context& ctx, const std::string& capabilityId);
  Result<currentCookiePublicPreview> preview(const Context& ctx, const std::string& capabilityId);
  // The read: spends the request and the permit, asks the browser for its cookies, counts them.
  Result<currentCookiePublicFacts> withFacts(const Context& ctx, currentCookiePublicReadRequest& request,
                                             const currentCookieReader& reader);
  Result<currentCookiePublicFacts> withFactsReader(const Context& ctx, currentCookiePublicCapability& capability,
                                                   currentCookiePublicReadRequest* request,
                                                   const std::string& permitId, const currentCookieReader& reader,
                                                   const currentCookiePipeRead& pipeRead);
  // Ends the agent and all its runs; returns when they are retired.
  void close();

  json::Value toJson() const { return json::Value::object(); }

 private:
  static std::string newAgentID();
};

// What the HTTP face sends once it has checked, just before writing, that it still holds.
struct currentCookieAPIReply {
  json::Value value;
  std::function<bool(const Context&)> valid;
  std::function<void()> abort;
};

class CurrentCookieService {
 public:
  explicit CurrentCookieService(Manager& manager) : manager_(manager), runs_(manager, {}) {}
  CurrentCookieService(const CurrentCookieService&) = delete;
  CurrentCookieService& operator=(const CurrentCookieService&) = delete;

  // Creates and registers the agent instance; refused while one is registered or the manager
  // closes.
  Result<void> initialize(const Context& ctx);
  // Closes the agent: every controlled run is stopped and retired before it returns. Must not
  // be called with the manager's mutex held.
  void close();
  // One request of the routes: "start", "preview", "read" or "stop". The body is wiped.
  Result<currentCookieAPIReply> perform(const Context& ctx, std::string_view action, const std::string& runId,
                                        std::string& body);

  // For tests: the browser start of controlled runs begun from now on (empty: the trusted start)
  // and how long their browser has to answer its version.
  controlledLivePipeStart startPipeForTesting;
  std::chrono::milliseconds versionTimeoutForTesting = controlledLiveVersionTimeout;

  // The registered agent, guarded by the manager's mutex; empty until initialize and after close.
  std::shared_ptr<currentCookiePublicAgent> currentCookieAuthority;

  Manager& manager() { return manager_; }

 private:
  friend class currentCookiePublicAgent;

  Manager& manager_;
  // The agent made by initialize, kept after close so that its operations keep refusing.
  std::shared_ptr<currentCookiePublicAgent> agent_;
  // The controlled runs from registration to retirement, by operation id: cancelled with the
  // runtime's own work and counted in its operations. Declared last, so that it closes first.
  TaskGroup runs_;
};

// SHA-256 (lowercase hex) of the held executable's content, read with positional reads.
Result<std::string> currentCookieExecutableDigest(const HeldExecutable& executable);

}  // namespace halvestra
