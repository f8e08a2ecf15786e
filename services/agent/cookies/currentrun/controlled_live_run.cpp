/*
 * Starts a browser for one profile over a debugging pipe and ties it to a run that may read its
 * cookies, then checks on demand that the run still holds. The start function hands the manager a
 * preflight and a launcher; the launcher opens the pipe, compares the browser's version and
 * records process, handles and channel in a binding. The manager's callbacks later add the run id
 * and retire the run. liveCookieOwnerValid compares that binding with the manager, the process,
 * the pipe, the profile and the database. Profiles with a proxy are refused.
 */
#include "cookies/currentrun/controlled_live_run.h"

#include "browsers/command_line.h"
#include "browsers/trusted_pipe.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/base/codec.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

namespace {

// Gives the same error whatever went wrong, so the caller does not learn which check refused.
std::unexpected<Error> refuseLive() { return fail(liveCookieReadInvalid()); }

}  // namespace

apiError liveCookieReadInvalid() {
  return apiError{422, "live_cookie_read_invalid", "当前运行Cookie只读许可或观察无效，不返回内容"};
}

// Adds the switches of a controlled run to the ordinary browser arguments. The pipe switch lets
// the DevTools protocol run over inherited handles, so no port is opened.
std::vector<std::string> configuredLiveBrowserArgs(const std::string& userDataDir, const Profile& profile,
                                                   const Proxy* proxy) {
  std::vector<std::string> args = browserArgs(userDataDir, proxy, profile);
  args.emplace_back("--remote-debugging-pipe");
  args.emplace_back("--enable-automation");
  args.emplace_back("--disable-background-networking");
  if (profile.browser == "edge") {
    args.emplace_back("--edge-skip-compat-layer-relaunch");
    constexpr std::string_view features = "--disable-features=";
    for (std::string& a : args) {
      // Extends the first feature list that has a value, so `--disable-features=A` becomes
      // `--disable-features=A,AutoDeElevate`. An empty list is passed over, since it would begin
      // with a comma; without a matching switch nothing is added.
      if (a.size() > features.size() && a.starts_with(features)) {
        a += ",AutoDeElevate";
        break;
      }
    }
  }
  return args;
}

// Hashes only the ProfileInput part of the profile, so fields that Profile adds do not change the
// digest. Empty start pages and tags are first turned into null, so that `[]` and null give the
// same digest.
std::string controlledLiveConfigDigest(const Profile& profile) {
  json::Value config = json::toValue(static_cast<const ProfileInput&>(profile));
  if (!config.isObject()) return "";
  // A configuration without start pages or tags has none, written as null.
  for (json::Value::Member& m : config.members()) {
    if ((m.first == "startUrls" || m.first == "tags") && m.second.isArray() && m.second.items().empty()) {
      m.second = json::Value();
    }
  }
  std::string text = json::write(config);
  std::string digest = sha256Hex(text);
  // The written configuration is wiped once it has been hashed; doing it earlier would change the
  // digest.
  secureWipe(text.data(), text.size());
  return digest;
}

// Uses the executable the caller already holds, if there is one. The digest of the configuration
// is stored on the pipe, where liveCookieOwnerValid later compares it with the profile as it then
// stands.
Result<std::unique_ptr<browserPipe>> startControlledLiveBrowserPipe(const Context& ctx, const std::string& userDataDir,
                                                                    const Browser& browser, const Profile& profile,
                                                                    const HeldExecutable* executable) {
  if (!profile.proxyId.empty()) return refuseLive();
  std::vector<std::string> args = configuredLiveBrowserArgs(userDataDir, profile);
  auto pipe = executable ? startTrustedBrowserPipeHeld(ctx, userDataDir, std::move(args), browser, *executable)
                         : startTrustedBrowserPipe(ctx, userDataDir, std::move(args), browser);
  if (!pipe) return fail(pipe.error());
  (*pipe)->setConfigSHA256(controlledLiveConfigDigest(profile));
  return pipe;
}

// Needs the manager's mutex. The stored pointer is compared with the manager's current record for
// the profile before it is handed out, so a record that was replaced or removed gives null.
runningProfile* controlledLiveCookieRun::runningRecordLocked() const {
  if (!run || m.runLocked(binding.profileID) != run) return nullptr;
  return run;
}

// Retires the run once; a second call finds `retired` set and returns. The run's own mutex is
// taken before the manager's, and code that needs both must keep this order to avoid a deadlock.
void controlledLiveCookieRun::finish() {
  if (cancel) cancel();
  std::lock_guard lock(mu);
  if (retired) return;
  retired = true;
  {
    std::lock_guard managerLock(m.mu);
    if (hooks.retired) hooks.retired(*this);
    // The task leaves last, so that whoever waits for the group finds the run retired.
    task_.releaseLocked();
  }
  done.trigger();
}

// Waits until finish() has retired the run, so it suits only a run that was started. The caller
// must hold neither the run's mutex nor the manager's, because finish() needs both and the wait
// would never end.
void controlledLiveCookieRun::close() {
  if (cancel) cancel();
  if (pipe) pipe->close();
  done.wait();
}

Result<std::shared_ptr<controlledLiveCookieRun>> startControlledLiveCookieRunRegistered(
    Manager& m, TaskGroup& tasks, const Context& ctx, const std::string& profileId, controlledLiveRuntimeHooks hooks) {
  if (ctx.done()) return refuseLive();
  // Result has no empty state, so it begins as the refusal until the profile has been read under
  // the lock.
  Result<Profile> profile = fail(liveCookieReadInvalid());
  {
    std::unique_lock lock(m.mu);
    profile = getProfile(m.store, profileId);
    lock.unlock();
    if (!profile || !profile->proxyId.empty()) return refuseLive();
  }
  // The run's context is a child of the caller's, so ending the caller's context also ends the
  // run.
  auto [runCtx, runCancel] = withCancel(ctx);
  auto live = std::make_shared<controlledLiveCookieRun>(m, runCtx, runCancel, std::move(hooks));
  live->tasks_ = &tasks;
  std::weak_ptr<controlledLiveCookieRun> weak = live;
  // Nothing has been started yet, so a refusal here only has to cancel the context.
  if (live->hooks.prepare) {
    if (auto r = live->hooks.prepare(live->ctx, *profile); !r) {
      runCancel();
      return refuseLive();
    }
  }

  // Borrows the run through a raw pointer, which the shared pointer in this function keeps alive
  // during the start.
  runtimeProfileCheck preflight = [live = live.get()](const Profile& profile) -> Result<void> {
    if (!profile.proxyId.empty()) return refuseLive();
    if (live->hooks.preflight) return live->hooks.preflight(profile);
    return {};
  };

  runtimeLauncher launcher = [live = live.get(), weak](const Browser& browser, const Profile& profile, const std::string& dir,
                                          const std::optional<Proxy>& proxy) -> Result<ownedRuntimeLaunch> {
    // The proxy is checked again because the manager passes its own reading of the profile, which
    // may be newer than the one checked above.
    if (proxy || !profile.proxyId.empty() || live->ctx.done()) return refuseLive();
    if (live->hooks.launch) {
      if (auto r = live->hooks.launch(live->ctx, profile, browser); !r) return refuseLive();
    }
    std::shared_ptr<HeldExecutable> executable = live->hooks.heldExecutable ? live->hooks.heldExecutable() : nullptr;
    auto started = live->hooks.startPipe
                       ? live->hooks.startPipe(live->ctx, dir, browser, profile)
                       : startControlledLiveBrowserPipe(live->ctx, dir, browser, profile, executable.get());
    if (!started) return refuseLive();
    // Kept on the run, so that the failure path below can close the pipe if the start is refused
    // after this point.
    live->pipe = std::shared_ptr<browserPipe>(std::move(*started));
    const std::shared_ptr<browserPipe>& pipe = live->pipe;

    // The exchange runs with the manager's mutex held: a browser that never answers must not
    // keep every other caller out for as long as the client waits.
    {
      auto [versionCtx, versionCancel] = withTimeout(live->ctx, live->hooks.versionTimeout);
      json::Value version;
      auto answered = pipe->call(versionCtx, "Browser.getVersion", nullptr, &version);
      versionCancel();
      const json::Value* product = answered ? version.find("product") : nullptr;
      // The slash makes the whole version count: `Chrome/120.0.6099.109` ends in
      // `/120.0.6099.109`, but would not match a browser recorded as 20.0.6099.109.
      if (!product || !product->isString() || !product->asString().ends_with("/" + browser.Version)) {
        pipe->close();
        return refuseLive();
      }
    }

    const ownedProcess::handles held = pipe->process()->heldHandles();
    const browserPipe::state channel = pipe->snapshot();
    // Records what the later owner check compares. The run id is not known yet and stays empty
    // until the registration callback fills it in.
    live->binding = liveCookieReadBinding{profile.id,
                                          profile.updatedAt,
                                          browser.ID,
                                          browser.Version,
                                          "",
                                          newID(),
                                          dir,
                                          pipe->process()->pid(),
                                          held.process,
                                          held.job,
                                          channel.read,
                                          channel.write};

    ownedRuntimeLaunch launch;
    launch.process = pipe->process();
    launch.waitStarted = true;
    launch.cancel = live->cancel;
    // Captures a copy of the shared pointer, so the pipe lives as long as this closure.
    launch.close = [pipe] { pipe->close(); };
    // Runs with the manager's mutex held, as enterLocked requires. The weak pointer keeps this
    // closure from prolonging the run's life. Record, run id and task are set before the hook is
    // called, so that the hook can use them.
    launch.registered = [weak](runningProfile& record) {
      auto run = weak.lock();
      if (!run) return;
      run->run = &record;
      run->binding.runID = record.runID;
      record.runtimeCapability = run;
      // Refused once the manager closes: the run then never proves valid, and shutdown stops it.
      if (auto task = run->tasks_->enterLocked(run->cancel, Error::fromApi(liveCookieReadInvalid()),
                                               run->binding.operationID)) {
        run->task_ = std::move(*task);
      }
      if (run->hooks.registered) run->hooks.registered(*run, record);
    };
    // The watcher keeps the run alive until it has retired it.
    launch.retired = [run = weak.lock()] {
      if (run) run->finish();
    };
    return launch;
  };

  // The launcher may have failed before or after opening the pipe, so the failure path closes the
  // pipe only if there is one.
  auto started = m.startRuntimeCheckedProxy(runCtx, profileId, launcher, preflight, std::nullopt);
  if (!started) {
    runCancel();
    if (live->pipe) live->pipe->close();
    return refuseLive();
  }
  // From here the run's end closes its pipe, and with it the browser.
  std::shared_ptr<browserPipe> pipe = live->pipe;
  (void)afterFunc(runCtx, [pipe] { closeBrowserPipeAside(pipe); });
  return live;
}

// Answers whether the binding still describes the live run, and needs the manager's mutex. The
// checks in memory come first and the database reads last; one mismatch is enough to refuse.
bool liveCookieOwnerValid(Manager& m, const Context& ctx, runningProfile* record, browserPipe* pipe,
                          const liveCookieReadBinding& b) {
  if (ctx.done() || !liveCookieReadBindingValid(b)) return false;
  if (m.closingLocked() || !record || !pipe || !record->process || record->process != pipe->process()) return false;
  if (m.runLocked(b.profileID) != record) return false;
  // The operation must still be registered as a task. A run that could not enter its task group
  // therefore fails here, even if its browser is running.
  if (record->stopping || record->runID != b.runID || !m.taskRegisteredLocked(b.operationID)) return false;
  if (record->process->pid() != b.pid || record->process->isDone()) return false;

  // One snapshot serves all the comparisons, so they speak of the same moment of the channel.
  const browserPipe::state channel = pipe->snapshot();
  if (channel.closed || channel.failed || channel.read != b.read || channel.write != b.write ||
      channel.origin.directory != b.directory || channel.origin.browserID != b.browserID ||
      channel.origin.browserVersion != b.browserVersion || channel.origin.executable.empty()) {
    return false;
  }
  const ownedProcess::handles held = record->process->heldHandles();
  if (held.process != b.process || held.job != b.job || !record->process->alive()) return false;

  auto dir = profileDataPath(m.root, b.profileID);
  if (!dir || *dir != b.directory || !sameResolvedPath(*dir)) return false;
  // The profile is read again. Any edit that moved updatedAt since the start ends the run's
  // validity.
  auto profile = getProfile(m.store, b.profileID);
  if (!profile || profile->deletedAt || profile->updatedAt != b.updatedAt || profile->browser != b.browserID) {
    return false;
  }
  // The digest is compared only if the pipe carries one.
  if (!channel.origin.configSHA256.empty() && controlledLiveConfigDigest(*profile) != channel.origin.configSHA256) {
    return false;
  }
  // The first test is for a failed read, the second for a profile without a recorded version; both
  // refuse.
  auto version = profileRuntimeVersion(m.store, b.profileID);
  if (!version || !*version || (*version)->browserProduct != b.browserID ||
      (*version)->browserVersion != b.browserVersion || (*version)->dataFormatVersion != 1) {
    return false;
  }
  // The database must also show this run as the profile's open one, with the same process id and
  // run id.
  auto open = m.store.withConnection([&](Database& db) {
    const SqlValue args[] = {b.profileID};
    return db.queryRow("SELECT pid,run_id FROM runs WHERE profile_id=? AND stopped_at IS NULL", args);
  });
  if (!open || !*open || intOf((**open)[0]) != b.pid || textOf((**open)[1]) != b.runID) return false;
  // The context may have ended while the database was being read, so it is asked once more.
  return !ctx.done();
}

}  // namespace halvestra
