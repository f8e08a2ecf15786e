// A controlled live cookie run: a run of a profile's own trusted browser that the agent starts
// over the DevTools pipe through the runtime's guarded start path, bound to one exact set of
// facts (the profile record as it stood, the browser and its version, the process, job and pipe
// descriptors, the data directory, the configuration digest). Every later read proves that all
// of them still hold; anything that changed makes the read impossible.
//
// Lock order: the run's mutex, then the manager's mutex, then a pipe's or a process's own lock
// (one at a time), then the database.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browsers/browser_pipe.h"
#include "browsers/browser_trust.h"
#include "cookies/currentrun/current_cookie_documents.h"
#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "runtime/manager.h"
#include "runtime/task_group.h"

namespace halvestra {

class controlledLiveCookieRun;

// How long a freshly started browser has to answer "Browser.getVersion"; the launch holds the
// manager's mutex meanwhile.
inline constexpr std::chrono::milliseconds controlledLiveVersionTimeout = std::chrono::seconds(10);

// Starts a controlled run's browser over the pipe; startControlledLiveBrowserPipe unless a test
// puts a stand-in browser in its place.
using controlledLivePipeStart = std::function<Result<std::unique_ptr<browserPipe>>(
    const Context& ctx, const std::string& userDataDir, const Browser&, const Profile&)>;

// The starter's callbacks; each may be empty. preflight, launch and registered run inside the
// start path with the manager's mutex held and must not take it.
struct controlledLiveRuntimeHooks {
  std::function<Result<void>(const Profile&)> preflight;
  std::function<Result<void>(const Context& runCtx, const Profile&, const Browser&)> launch;
  std::function<void(controlledLiveCookieRun&, runningProfile&)> registered;
  // Called once, when the run is retired, with the manager's mutex held.
  std::function<void(controlledLiveCookieRun&)> retired;
  // The browser's start (empty: startControlledLiveBrowserPipe) and the bound of its version
  // answer.
  controlledLivePipeStart startPipe;
  std::chrono::milliseconds versionTimeout = controlledLiveVersionTimeout;
  // Runs once the profile is read and before the start path takes the manager's mutex, with the
  // run context and that profile: where the slow work the launch relies on is done, so that
  // nobody waits for it on the mutex. May take the mutex briefly itself.
  std::function<Result<void>(const Context& runCtx, const Profile&)> prepare;
  // The executable the owner holds for the run, asked for after launch: when there is one, the
  // pipe proves and starts that very file rather than opening the browser's path again.
  std::function<std::shared_ptr<HeldExecutable>()> heldExecutable;
};

// 422 "live_cookie_read_invalid" "当前运行Cookie只读许可或观察无效，不返回内容".
apiError liveCookieReadInvalid();

class controlledLiveCookieRun : public RuntimeCapability, public std::enable_shared_from_this<controlledLiveCookieRun> {
 public:
  controlledLiveCookieRun(Manager& manager, Context ctx, CancelFunc cancel, controlledLiveRuntimeHooks hooks)
      : m(manager), ctx(std::move(ctx)), cancel(std::move(cancel)), hooks(std::move(hooks)) {}

  // Held by the owner around everything it does with the run; guards retired.
  std::mutex mu;
  Manager& m;
  // The manager's record of the run while it is registered; compare with runningRecordLocked.
  runningProfile* run = nullptr;
  std::shared_ptr<browserPipe> pipe;
  liveCookieReadBinding binding;
  const Context ctx;
  const CancelFunc cancel;
  bool retired = false;
  Latch done;
  const controlledLiveRuntimeHooks hooks;

  // Retires the run once: cancels its context, calls the retired hook, releases its task in the
  // owner's group and fires done. Takes the run's mutex, then the manager's.
  void finish();
  // Ends the run from the owner's side and returns once it is retired. Must be called with
  // neither the run's nor the manager's mutex held: the retirement takes both.
  void close();
  // The manager's record of this run when the run table still maps the profile to it; the
  // caller holds the manager's mutex.
  runningProfile* runningRecordLocked() const;

  json::Value toJson() const { return json::Value::object(); }

 private:
  friend Result<std::shared_ptr<controlledLiveCookieRun>> startControlledLiveCookieRunRegistered(
      Manager&, TaskGroup&, const Context&, const std::string&, controlledLiveRuntimeHooks);
  // The owner's group, and the run's task in it from registration to retirement: its cancel
  // function, named by the binding's operation id, and its count in the manager's operations.
  TaskGroup* tasks_ = nullptr;
  GroupTask task_;
};

// Starts a controlled run of the profile in its configured mode (its own start pages, window
// size, locale and language) through the guarded start path; once registered, the run is a task
// of tasks until it retires. Every failure is liveCookieReadInvalid; what was opened is closed.
Result<std::shared_ptr<controlledLiveCookieRun>> startControlledLiveCookieRunRegistered(
    Manager& manager, TaskGroup& tasks, const Context& ctx, const std::string& profileId,
    controlledLiveRuntimeHooks hooks);

// The visible command line of the profile, without proxy unless one is given, then
// "--remote-debugging-pipe", "--enable-automation", "--disable-background-networking"; an Edge
// profile also gets "--edge-skip-compat-layer-relaunch" and ",AutoDeElevate" on its features
// switch.
std::vector<std::string> configuredLiveBrowserArgs(const std::string& userDataDir, const Profile& profile,
                                                   const Proxy* proxy = nullptr);
// Starts the trusted browser with those arguments over the pipe and records the profile's
// configuration digest in the pipe's origin. Given the executable the caller holds (opened by
// the browser's path), that file is the one proven and started.
Result<std::unique_ptr<browserPipe>> startControlledLiveBrowserPipe(const Context& ctx, const std::string& userDataDir,
                                                                    const Browser& browser, const Profile& profile,
                                                                    const HeldExecutable* executable = nullptr);
// SHA-256 (lowercase hex) of the compact JSON of the profile's configuration; any edit of a
// configuration member changes it, ids and time stamps do not enter it.
std::string controlledLiveConfigDigest(const Profile& profile);

// Whether the binding still describes the live run exactly: the run table, the run's task, the
// process and its descriptors, the pipe, the data directory, the stored profile, its runtime
// version and its open run row. The caller holds the manager's mutex.
bool liveCookieOwnerValid(Manager& m, const Context& ctx, runningProfile* record, browserPipe* pipe,
                          const liveCookieReadBinding& binding);

}  // namespace halvestra
