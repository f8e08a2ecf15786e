/*
 * Starts one browser run for a profile, loads a single unpacked extension into it over the
 * DevTools pipe, and answers queries until the run ends. startExtensionSessionContext checks the
 * request, the source and the executable, then hands the runtime callbacks that spawn the browser
 * and tie the session to its run record. Afterwards each step runs under mu through lockedStep,
 * calls valid around its browser calls, and closes the session when its body fails. finish
 * releases what the session holds exactly once, whether the watcher, close or a failed start
 * reaches it first.
 */
#include "extensions/extension_session.h"

#include <algorithm>

#include "browsers/browser_trust.h"
#include "cookies/currentrun/controlled_live_run.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "core/audit.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/base/scope_exit.h"
#include "internal/platform/cache_files.h"
#include "internal/proxytunnel/server.h"

namespace halvestra {

namespace {

// Each audit row of a session carries this same detail; only the action name tells the steps
// apart.
constexpr std::string_view kAuditDetail = "当前所属扩展会话；不恢复历史关联或重放加载";

// Drops the underlying cause on purpose of uniformity: callers get one and the same error whether
// the pipe, the database or a comparison failed.
std::unexpected<Error> refuse() { return fail(extensionSessionError()); }

// Chromium ids are 32 letters from a to p, one per hex digit. Nothing in that alphabet needs
// escaping, so a checked id can be appended to a URL as it is.
bool extensionIdForm(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

// Null means the reply is unusable: not an object, no "extensions" array, or more than one entry,
// since a session accounts for one extension at most. An empty array is a valid answer. The
// pointer leads into reply, which must outlive it.
const json::Value* extensionsList(const json::Value& reply) {
  const json::Value* list = reply.isObject() ? reply.find("extensions") : nullptr;
  if (!list || !list->isArray() || list->items().size() > 1) return nullptr;
  return list;
}

// A missing member, a member of another type and an empty string all come back as "". Callers
// therefore compare with an expected value or check the form, and never treat "" as an answer.
std::string textMember(const json::Value& v, std::string_view name) {
  const json::Value* m = v.isObject() ? v.find(name) : nullptr;
  return m && m->isString() ? m->asString() : std::string();
}

// A target id of 1 to 128 letters, digits, "_" and "-".
bool targetIdForm(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Target.createTarget for url: the new target's id, of the target id form.
Result<std::string> createPageTarget(extensionSession& s, const Context& ctx, const std::string& url) {
  json::Value params = json::Value::object();
  params.set("url", json::Value(url));
  json::Value created;
  if (!s.exchange(ctx, "Target.createTarget", &params, &created)) return refuse();
  std::string targetId = textMember(created, "targetId");
  // The id goes back to the browser as a parameter and is compared later, so a malformed or
  // missing one ends the step here.
  if (!targetIdForm(targetId)) return refuse();
  return targetId;
}

// Target.getTargetInfo of a created target: its info, which must name the same target as a page.
Result<json::Value> pageTargetInfo(extensionSession& s, const Context& ctx, const std::string& targetId) {
  json::Value params = json::Value::object();
  params.set("targetId", json::Value(targetId));
  json::Value info;
  if (!s.exchange(ctx, "Target.getTargetInfo", &params, &info)) return refuse();
  const json::Value* target = info.isObject() ? info.find("targetInfo") : nullptr;
  // The URL is left to the caller: openManagementPage compares it, openConfiguredStartup does not.
  // The return copies the value because target points into the local info.
  if (!target || textMember(*target, "targetId") != targetId || textMember(*target, "type") != "page") return refuse();
  return *target;
}

}  // namespace

// With no extension loaded the id is empty and fails the form check, so openManagementPage stops
// here before it counts an attempt. Browser ids other than "edge" and "chrome" are refused too.
Result<std::string> extensionSessionManagementURL(std::string_view browserId, std::string_view extensionId) {
  if (!extensionIdForm(extensionId)) return refuse();
  if (browserId == "edge") return "edge://extensions/?id=" + std::string(extensionId);
  if (browserId == "chrome") return "chrome://extensions/?id=" + std::string(extensionId);
  return refuse();
}

// The session begins without run, pipe, source or executable, and valid refuses until the start
// has filled them in. self is compared with this at the entry of the public steps.
extensionSession::extensionSession(Manager& manager, ExtensionSessionService& owner, Context c, CancelFunc cf)
    : self(this), m(manager), service(owner), ctx(std::move(c)), cancel(std::move(cf)), id(newID()) {}

// The limit is layered on the caller's context, so whichever ends first stops the exchange. A step
// that makes several exchanges gets a new limit for each of them.
Result<void> extensionSession::exchange(const Context& given, const std::string& method, const json::Value* params,
                                        json::Value* result) {
  if (!pipe) return refuse();
  auto [bounded, stop] = withTimeout(given, kExtensionSessionExchangeLimit);
  auto r = pipe->exchange(bounded, method, params, result);
  stop();
  if (!r) return refuse();
  return {};
}

// Reads pipe and source without a null check, so call it only after valid has passed. Browser name
// and version come from the origin recorded at launch, not from a fresh question to the browser.
void extensionSession::describe(extensionSessionIdentity& facts) {
  const browserPipe::state channel = pipe->snapshot();
  facts.sessionId = id;
  facts.profileId = profileID;
  facts.runId = runID;
  facts.browser = channel.origin.browserID;
  facts.browserVersion = channel.origin.browserVersion;
  facts.extensionId = loadedID;
  facts.sourceSha256 = source->digest;
  facts.checkedAtUnix = unixNow();
}

// Returns only after the row is committed, which is what lets a caller write an intent before it
// touches the browser. If auditTx fails, the transaction is left without a commit and the step is
// refused.
Result<void> extensionSession::audit(const Context& given, std::string_view action) {
  if (given.done()) return refuse();
  auto r = m.store.withConnection([&](Database& db) -> Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx.error());
    if (auto a = auditTx(db, action, "profile", profileID, kAuditDetail); !a) return a;
    return tx->commit();
  });
  if (!r) return refuse();
  return {};
}

// Goes from cheap checks to costly ones: own state, the manager's record, the pipe and directory,
// the database, then the files. It is called again after slow work because any of these can change
// while a step waits. A false result makes the calling step fail, which closes the session.
bool extensionSession::valid(const Context& given) {
  if (self != this || retired || given.done() || ctx.done() || !run || !pipe || !source || !executable) return false;
  std::shared_ptr<ownedProcess> process;
  {
    // Only comparisons happen under the manager's mutex. The process pointer is copied out so that
    // the file, database and process checks below can run with the mutex released.
    std::lock_guard lock(m.mu);
    if (service.extensionSessionOwner != &m || m.closingLocked()) return false;
    const runningProfile* live = m.runLocked(profileID);
    if (live == nullptr || live != run) return false;
    const runningProfile& record = *live;
    // The record must still carry this very session and this pipe's process; a later run of the
    // same profile fails here even though its profile id is equal.
    if (record.stopping || record.runtimeCapability.get() != this || record.process != pipe->process()) return false;
    if (!task.activeLocked()) return false;
    // A proxied session needs exactly the bridge of its binding, and a plain one needs a run with
    // no bridge at all.
    if (proxyBinding ? record.bridge != proxyBinding->bridge : record.bridge != nullptr) return false;
    process = record.process;
  }
  if (proxyBinding && !proxyBinding->validate(given)) return false;
  const browserPipe::state channel = pipe->snapshot();
  if (channel.closed || channel.failed) return false;
  auto dir = platform::attributeStatus(channel.origin.directory);
  // Compares the directory now at the path with the one held since launch, so a directory deleted
  // and recreated under the same name is noticed.
  if (!dir || dir->kind != platform::EntryKind::Directory || !dir->sameFile(profileDirectory.info())) return false;
  if (!sameResolvedPath(channel.origin.directory) || !process || !process->alive()) return false;

  // config and updatedAt were recorded at launch. An edit of the profile while the session runs
  // therefore invalidates the session instead of being picked up.
  auto profile = getProfile(m.store, profileID);
  if (!profile || profile->deletedAt || profile->updatedAt != updatedAt || controlledLiveConfigDigest(*profile) != config) {
    return false;
  }
  auto version = profileRuntimeVersion(m.store, profileID);
  if (!version || !*version || (*version)->browserProduct != channel.origin.browserID ||
      (*version)->browserVersion != channel.origin.browserVersion || (*version)->dataFormatVersion != 1) {
    return false;
  }
  auto open = m.store.withConnection([&](Database& db) {
    const SqlValue args[] = {profileID};
    return db.queryRow("SELECT pid,run_id FROM runs WHERE profile_id=? AND stopped_at IS NULL", args);
  });
  // The open row in runs must name both this process and this run. A row whose stopped_at is
  // already set is not selected, so a run whose end is committed fails here.
  if (!open || !*open || intOf((**open)[0]) != process->pid() || textOf((**open)[1]) != runID) return false;
  // The file identity is checked first, then the content is digested again and compared with the
  // digest accepted at the start.
  if (!executable->verify(executableIdentity)) return false;
  auto digest = currentCookieExecutableDigest(*executable);
  if (!digest || *digest != exeSHA) return false;
  if (!source->verify(given)) return false;
  // The checks above take time, so both contexts are asked once more before the session counts as
  // valid.
  return !given.done() && !ctx.done();
}

// Strict view used by operation and the start pages. Before a load or after an uninstall only an
// empty list passes, giving false; in between only the loaded extension passes, enabled and with
// the same id, path and version, giving true. A disabled extension is refused here, while
// observeState reports it.
Result<bool> extensionSession::observe(const Context& given) {
  json::Value reply;
  if (!exchange(given, "Extensions.getExtensions", nullptr, &reply)) return refuse();
  const json::Value* list = extensionsList(reply);
  if (!list) return refuse();
  if (list->items().empty()) {
    if (!loadedID.empty() && !removed) return refuse();
    return false;
  }
  const json::Value& entry = list->items().front();
  const json::Value* enabled = entry.isObject() ? entry.find("enabled") : nullptr;
  if (loadedID.empty() || removed || textMember(entry, "id") != loadedID || !extensionIdForm(loadedID) ||
      textMember(entry, "path") != source->root || textMember(entry, "version") != source->version || !enabled ||
      !enabled->isBool() || !enabled->asBool()) {
    return refuse();
  }
  return true;
}

// Answers all three names with the same facts. For "load" the sequence is valid, intent row,
// valid, browser call, observe, valid, confirmed row, valid. A crash or failure midway thus leaves
// an intent without its confirmation.
Result<extensionSessionFacts> extensionSession::operation(const Context& given, std::string_view name) {
  if (self != this || (name != "query" && name != "load" && name != "uninstall")) return refuse();
  // These refusals come before the body runs, so they leave the session open: a second "load", or
  // an "uninstall" with nothing loaded, costs the caller only the error. loadAttempted is not
  // reset by an uninstall, so a session loads once in its life.
  auto admitted = [&] {
    return !(name == "load" && loadAttempted) && !(name == "uninstall" && (loadedID.empty() || removed));
  };
  auto step = [&](const Context& octx) -> Result<extensionSessionFacts> {
    if (!valid(octx)) return refuse();
    const std::string action = "extension_session_" + std::string(name);
    if (name != "query") {
      if (!audit(octx, action + "_intent") || !valid(octx)) return refuse();
    }
    if (name == "load") {
      // Set before the call, so an attempt whose outcome is unknown still counts as the one load.
      loadAttempted = true;
      json::Value params = json::Value::object();
      params.set("path", json::Value(source->root));
      json::Value reply;
      if (!exchange(octx, "Extensions.loadUnpacked", &params, &reply)) return refuse();
      const std::string loaded = textMember(reply, "id");
      if (!extensionIdForm(loaded)) return refuse();
      // Must be set before observe runs, because observe compares the browser's list with it and
      // refuses an entry while it is empty.
      loadedID = loaded;
    } else if (name == "uninstall") {
      json::Value params = json::Value::object();
      params.set("id", json::Value(loadedID));
      json::Value reply;
      if (!exchange(octx, "Extensions.uninstall", &params, &reply)) return refuse();
      // Success is an empty object; a reply with members is not taken as an uninstall, and removed
      // stays false.
      if (!reply.isObject() || !reply.members().empty()) return refuse();
      removed = true;
    }
    // The browser's own list decides, not the reply to the call. After a load an empty list is
    // refused, so loaded is true; after an uninstall a remaining entry is refused, so it is false.
    auto loaded = observe(octx);
    if (!loaded || !valid(octx)) return refuse();
    if (name != "query" && !audit(octx, action + "_confirmed")) return refuse();
    if (!valid(octx)) return refuse();
    extensionSessionFacts facts;
    describe(facts);
    facts.loaded = *loaded;
    facts.removed = removed;
    return facts;
  };
  return lockedStep<extensionSessionFacts>(given, admitted, step);
}

// Tolerant view for changes made in the browser's window: a disabled or vanished extension is
// reported, not refused. It needs a loaded id, so asking before the load fails.
Result<std::string> extensionSession::observeState(const Context& given) {
  json::Value reply;
  if (!exchange(given, "Extensions.getExtensions", nullptr, &reply)) return refuse();
  const json::Value* list = extensionsList(reply);
  if (!source || !extensionIdForm(loadedID) || !list) return refuse();
  if (list->items().empty()) {
    // Absence is final. If one query sees an empty list and the next sees the extension again, the
    // second is refused, as it is after a confirmed uninstall.
    observedAbsent = true;
    return std::string("absent");
  }
  const json::Value& entry = list->items().front();
  const json::Value* enabled = entry.isObject() ? entry.find("enabled") : nullptr;
  if (removed || observedAbsent || textMember(entry, "id") != loadedID || textMember(entry, "path") != source->root ||
      textMember(entry, "version") != source->version || !enabled || !enabled->isBool()) {
    return refuse();
  }
  return std::string(enabled->asBool() ? "enabled" : "disabled");
}

Result<extensionSessionStateFacts> extensionSession::queryState(const Context& given) {
  // An already ended context is turned away before lockedStep, so it does not close the session.
  if (self != this || given.done()) return refuse();
  auto step = [&](const Context& octx) -> Result<extensionSessionStateFacts> {
    if (!valid(octx)) return refuse();
    auto state = observeState(octx);
    if (!state || !valid(octx)) return refuse();
    extensionSessionStateFacts facts;
    describe(facts);
    facts.state = *state;
    // Tells the two kinds of "absent" apart: true after this session's own uninstall, false when
    // the extension disappeared some other way.
    facts.uninstallConfirmed = removed;
    return facts;
  };
  return lockedStep<extensionSessionStateFacts>(given, step);
}

Result<extensionSessionManagementFacts> extensionSession::openManagementPage(const Context& given) {
  if (self != this || given.done()) return refuse();
  auto step = [&](const Context& octx) -> Result<extensionSessionManagementFacts> {
    if (!valid(octx)) return refuse();
    // This sits inside the body, so a refusal here also closes the session. Eight openings are
    // allowed; the ninth call finds managementOpens at 8 and ends the session.
    if (!headful || managementOpens >= 8) return refuse();
    auto url = extensionSessionManagementURL(pipe->snapshot().origin.browserID, loadedID);
    if (!url) return refuse();
    ++managementOpens;
    // observeState is used rather than observe, so the page can be opened for a disabled extension
    // as well. Its state value is not needed, only that the answer was acceptable.
    if (!observeState(octx) || !valid(octx)) return refuse();
    if (!audit(octx, "extension_session_management_page_intent") || !valid(octx)) return refuse();
    auto targetId = createPageTarget(*this, octx, *url);
    if (!targetId || !valid(octx)) return refuse();
    auto target = pageTargetInfo(*this, octx, *targetId);
    // The new tab must show exactly the URL asked for before it is activated; a redirected or
    // still blank page ends the step.
    if (!target || textMember(*target, "url") != *url || !valid(octx)) return refuse();
    json::Value activateParams = json::Value::object();
    activateParams.set("targetId", json::Value(*targetId));
    json::Value activated;
    if (!exchange(octx, "Target.activateTarget", &activateParams, &activated)) return refuse();
    if (!activated.isObject() || !activated.members().empty() || !valid(octx)) return refuse();
    if (!audit(octx, "extension_session_management_page_confirmed")) return refuse();
    return extensionSessionManagementFacts{id, profileID, true};
  };
  return lockedStep<extensionSessionManagementFacts>(given, step);
}

Result<extensionStartupFacts> extensionSession::openConfiguredStartup(const Context& given) {
  if (self != this || given.done()) return refuse();
  auto step = [&](const Context& octx) -> Result<extensionStartupFacts> {
    if (!valid(octx)) return refuse();
    // Only a session started with a plan and a successful load gets past this. startupAttempted is
    // then set before the first page, so the plan is not run twice.
    if (!headful || !proxyBinding || !proxyBinding->startup || startupAttempted || loadedID.empty() || removed) {
      return refuse();
    }
    startupAttempted = true;
    extensionStartupFacts facts;
    // On success all four counts agree: two planned URLs give 2 configured, 2 intents, 2 calls and
    // 2 targets, with six audit rows. On failure the counts are discarded and the rows show how
    // far it got.
    facts.configuredCount = static_cast<int64_t>(proxyBinding->startup->urls.size());
    std::vector<std::string> seen;
    for (const std::string& url : proxyBinding->startup->urls) {
      // Asked again before each page, so the remaining pages are not opened once the extension is
      // gone or disabled.
      auto present = observe(octx);
      if (!present || !*present || !valid(octx)) return refuse();
      if (!audit(octx, "extension_session_startup_intent") || !valid(octx)) return refuse();
      ++facts.intentsRecorded;
      if (!audit(octx, "extension_session_startup_call") || !valid(octx)) return refuse();
      ++facts.callsStarted;
      auto targetId = createPageTarget(*this, octx, url);
      // An id returned before would mean no new page was created for this URL, so it is refused
      // rather than counted twice.
      if (!targetId || std::find(seen.begin(), seen.end(), *targetId) != seen.end() || !valid(octx)) return refuse();
      seen.push_back(*targetId);
      if (!pageTargetInfo(*this, octx, *targetId) || !valid(octx)) return refuse();
      if (!audit(octx, "extension_session_startup_target_observed") || !valid(octx)) return refuse();
      ++facts.targetsObserved;
    }
    facts.checkedAtUnix = unixNow();
    return facts;
  };
  return lockedStep<extensionStartupFacts>(given, step);
}

// Takes mu and then the manager's mutex, so the caller must hold neither; lockedStep unlocks mu
// before it closes for this reason. Failures are recorded in retirementErr and the remaining
// releases still run, a later error replacing an earlier one.
void extensionSession::finish() {
  std::call_once(finishOnce, [this] {
    // Done before taking mu: a running step holds mu, and its context ends with the session's.
    // Cancelling first lets that step return and give up the lock.
    if (cancel) cancel();
    if (proxyBinding && proxyBinding->bridge) (void)proxyBinding->bridge->CloseAndWait();
    std::lock_guard lock(mu);
    // From here lockedStep and valid refuse, so no step can touch the resources released below.
    retired = true;
    if (proxyBinding) proxyBinding->clear();
    if (auto r = closeExtensionSessionSource(source); !r) retirementErr = r.error();
    executable.reset();
    if (profileDirectory.open()) {
      if (auto r = profileDirectory.close(); !r) retirementErr = r.error();
    }
    // A start that failed before its run was registered has no run id and no row to check. With a
    // run, the end counts as clean only if its row exists and stopped_at is filled.
    if (!runID.empty()) {
      auto row = m.store.withConnection([&](Database& db) {
        const SqlValue args[] = {profileID, runID};
        return db.queryRow("SELECT stopped_at FROM runs WHERE profile_id=? AND run_id=?", args);
      });
      if (!row || !*row || textOf((**row)[0]).empty()) retirementErr = extensionSessionError();
    }
    {
      std::lock_guard managerLock(m.mu);
      // An end that could not be proven clean keeps the profile's data away from every other task
      // until it settles: its browser ended and the end of its run committed.
      if (retirementErr) service.markUncleanEndLocked(id, profileID, runID, pipe ? pipe->process() : nullptr);
      // Released in the same hold of the mutex as the mark above, so no other task can find the
      // group free before the profile is marked.
      task.releaseLocked();
    }
    // Last, because close waits on this latch and then reads retirementErr.
    done.trigger();
  });
}

// Can be called repeatedly: finish runs once, and later calls only report its result. Must be
// called without mu, which retireUnclean takes.
Result<void> extensionSession::close() {
  if (self != this) return refuse();
  auto retireUnclean = [this] {
    {
      std::lock_guard lock(mu);
      // If finish has already retired the session, its verdict stands; otherwise the end is
      // recorded as unclean before finish runs, so that finish marks the profile.
      if (!retired && !retirementErr) retirementErr = extensionSessionError();
    }
    finish();
  };
  if (service.retireAtCloseForTesting) {
    // finish cancels the session, which closes the pipe aside.
    retireUnclean();
  } else {
    if (cancel) cancel();
    // Closing the pipe ends the browser; the watcher is then expected to notice and call finish,
    // which is what the wait below gives time for.
    if (pipe) pipe->close();
    // The watcher did not retire the session in time: its end cannot be counted clean.
    if (!done.waitFor(kExtensionSessionCloseLimit)) retireUnclean();
  }
  // Covers the case where the watcher's finish is still under way; retirementErr is read only
  // after it has completed.
  done.wait();
  if (!retirementErr) return {};
  // An unclean end that has settled since (browser ended, run's end committed) closes cleanly.
  std::lock_guard managerLock(m.mu);
  (void)service.settleUncleanEndsLocked(profileID);
  if (!service.uncleanEndLeftLocked(id)) return {};
  return fail(*retirementErr);
}

Result<std::shared_ptr<extensionSession>> startExtensionSessionContext(Manager& m, ExtensionSessionService& service,
                                                                       const Context& given,
                                                                       const std::string& profileId,
                                                                       const std::string& sourceDirectory,
                                                                       const extensionSessionStartRequest& request,
                                                                       std::shared_ptr<extensionProxyBinding> binding) {
  if (given.done() || !isID(profileId)) return refuse();
  // The binding was built for one service, manager and state of the profile. If the profile
  // changed since, its digest or updatedAt differs from the request and the start is refused.
  if (binding && (binding->service != &service || binding->manager != &m || binding->profile.id != profileId ||
                  binding->profile.updatedAt != request.profileUpdatedAt ||
                  controlledLiveConfigDigest(binding->profile) != request.profileSha256)) {
    return refuse();
  }
  auto [sctx, scancel] = withCancel(given);
  auto session = std::make_shared<extensionSession>(m, service, sctx, scancel);
  session->profileID = profileId;
  session->proxyBinding = binding;
  // Unless the session got a run, the binding's sealed bytes go with this start.
  ScopeExit clearUnbound([&binding, raw = session.get()] {
    if (binding && !raw->run) binding->clear();
  });
  if (!extensionSessionSeparatePaths(m.root, sourceDirectory)) {
    // Nothing has been entered or opened yet, so cancelling the context is all the cleanup needed;
    // abandon is for failures after the task is entered.
    scancel();
    return refuse();
  }
  std::vector<Browser> browsers;
  {
    std::lock_guard lock(m.mu);
    if (m.closingLocked() || service.extensionSessionOwner != &m) {
      scancel();
      return refuse();
    }
    auto entered = service.sessionTasks.enterLocked(scancel, extensionSessionError());
    if (!entered) {
      scancel();
      return refuse();
    }
    session->task = std::move(*entered);
    // Copied under the mutex so that the browser can be chosen and inspected below without holding
    // it.
    browsers = m.browsers;
  }
  // Until the run is registered a failure ends the session here; afterwards its watcher does.
  auto abandon = [&]() -> std::unexpected<Error> {
    scancel();
    if (session->pipe) session->pipe->close();
    // With no watcher yet, only this call gives back the task entry taken above. runID is still
    // empty for a run that was never registered, so finish skips the database check.
    session->finish();
    return refuse();
  };

  auto source = openExtensionSessionSource(sctx, sourceDirectory);
  if (!source) return abandon();
  session->source = std::move(*source);
  // The digest is taken from the opened source and must equal the one the request names, so a
  // source edited after it was confirmed is not loaded.
  if (request.profileId != profileId || request.sourceDirectory != sourceDirectory ||
      session->source->digest != request.sourceSha256 || !request.confirmExecution) {
    return abandon();
  }

  // The executable is held, proven and digested before the runtime is called: under the
  // manager's mutex only its identity is compared and the held file is started.
  auto before = getProfile(m.store, profileId);
  // A profile with a proxy needs a binding; without one the start stops here, before any browser
  // is spawned.
  if (!before || before->deletedAt || controlledLiveConfigDigest(*before) != request.profileSha256 ||
      before->updatedAt != request.profileUpdatedAt || (!before->proxyId.empty() && !binding)) {
    return abandon();
  }
  const Browser* chosen = nullptr;
  for (const Browser& b : browsers) {
    if (b.ID == before->browser && b.Available) chosen = &b;
  }
  if (chosen == nullptr) return abandon();
  auto held = holdBrowserExecutable(chosen->Path);
  if (!held) return abandon();
  session->executable = *held;
  auto proven = inspectTrustedBrowserHeld(sctx, **held, chosen->ID, &session->executableIdentity);
  // Three versions must agree: the listed one, the one read from the held file and the one
  // requested. A browser updated since it was listed fails here.
  if (!proven || proven->Version != chosen->Version || proven->Version != request.browserVersion) return abandon();
  auto exeSHA = currentCookieExecutableDigest(**held);
  if (!exeSHA || *exeSHA != request.executableSha256) return abandon();
  session->exeSHA = *exeSHA;
  // Inspecting and digesting the executable takes time, so the source is verified again just
  // before the runtime is called.
  if (!session->source->verify(sctx)) return abandon();

  // The callbacks use this raw pointer, which is valid while session is held by this function.
  // What outlasts the start takes the pipe, a weak pointer or, for the watcher, a shared one.
  extensionSession* s = session.get();
  std::weak_ptr<extensionSession> weak = session;
  runtimeProfileCheck check = [s, &m, &service](const Profile& profile) -> Result<void> {
    const std::optional<extensionStartupPlan> none;
    // A plain start has no plan, so an empty one is compared in its place; the profile must match
    // it just as it would match a binding's plan.
    if (s->ctx.done() || service.extensionSessionOwner != &m || (!profile.proxyId.empty() && !s->proxyBinding) ||
        !extensionStartupMatches(s->proxyBinding ? s->proxyBinding->startup : none, profile)) {
      return refuse();
    }
    return {};
  };
  runtimeLauncher launcher = [s, weak, &request](const Browser& browser, const Profile& profile,
                                                 const std::string& dir,
                                                 const std::optional<Proxy>& proxy) -> Result<ownedRuntimeLaunch> {
    if (s->proxyBinding) {
      if (!extensionProxyLocalMatches(*s->proxyBinding, proxy) ||
          controlledLiveConfigDigest(profile) != controlledLiveConfigDigest(s->proxyBinding->profile) ||
          profile.updatedAt != s->proxyBinding->profile.updatedAt) {
        return refuse();
      }
    } else if (proxy || !profile.proxyId.empty()) {
      return refuse();
    }
    const std::optional<extensionStartupPlan> none;
    const std::optional<extensionStartupPlan>& plan = s->proxyBinding ? s->proxyBinding->startup : none;
    if (!extensionStartupMatches(plan, profile) || s->ctx.done()) return refuse();
    // With a plan the start pages are opened over the pipe later; the window opens "about:blank".
    Profile launched = profile;
    // Only the copy is changed. The digest below is taken from the untouched profile, so clearing
    // the start pages does not make it differ from the request.
    if (plan) launched.startUrls.clear();
    // The runtime chose this browser by itself. It must be the very file already held and proven,
    // since it is the held file that gets started.
    if (browser.Path != s->executable->path() || browser.Version != request.browserVersion) return refuse();
    if (!s->executable->verify(s->executableIdentity)) return refuse();
    std::vector<std::string> args =
        s->proxyBinding ? extensionProxyArgs(dir, proxy, launched) : configuredLiveBrowserArgs(dir, launched);
    if (!sameResolvedPath(dir)) return refuse();
    auto lease = openCacheBackupReadLease(dir, false);
    if (!lease || lease->info().kind != platform::EntryKind::Directory) return refuse();
    s->profileDirectory = std::move(*lease);
    const std::string digest = controlledLiveConfigDigest(profile);
    // The last comparison with the request before the spawn, made on the profile the runtime
    // passed in rather than the one read earlier.
    if (digest != request.profileSha256 || profile.updatedAt != request.profileUpdatedAt ||
        s->exeSHA != request.executableSha256) {
      return refuse();
    }
    // The browser gets a window: no headless switch.
    args.emplace_back("--enable-unsafe-extension-debugging");
    auto started = startOwnedBrowserPipe(*s->executable, std::move(args));
    if (!started) return refuse();
    (*started)->origin = browserPipeOrigin{dir, browser.ID, browser.Version, browser.Path, digest};
    s->pipe = std::shared_ptr<browserPipe>(std::move(*started));
    // config and updatedAt become the baseline that valid compares the stored profile with from
    // now on.
    s->config = digest;
    s->updatedAt = profile.updatedAt;

    ownedRuntimeLaunch launch;
    launch.process = s->pipe->process();
    launch.waitStarted = true;
    launch.cancel = s->cancel;
    launch.close = [pipe = s->pipe] { pipe->close(); };
    // A weak pointer, so this callback does not keep the session alive. The record does:
    // runtimeCapability takes a shared pointer, and valid later checks that it is still this
    // session.
    launch.registered = [weak](runningProfile& record) {
      auto run = weak.lock();
      if (!run) return;
      run->run = &record;
      run->runID = record.runID;
      record.runtimeCapability = run;
      run->headful = true;
    };
    // The watcher keeps the session alive until it has retired it.
    launch.retired = [keep = weak.lock()] {
      if (keep) keep->finish();
    };
    return launch;
  };

  std::optional<runtimeProxyHooks> hooks;
  if (binding) hooks = binding->integration();
  auto started = m.startRuntimeCheckedProxy(sctx, profileId, launcher, check, hooks);
  // Both are needed: a run that started but never reached the registered callback leaves
  // session->run null, and the session could not pass valid.
  if (!started || !session->run) return abandon();
  // From here on the session's end closes the pipe, and with it the browser.
  (void)afterFunc(sctx, [pipe = session->pipe] { closeBrowserPipeAside(pipe); });
  if (service.startedRunForTesting) service.startedRunForTesting();

  // Asked only now, with the manager's mutex released, and within 10 seconds.
  {
    auto [vctx, vcancel] = withTimeout(sctx, kExtensionSessionVersionLimit);
    json::Value version;
    auto answered = session->pipe->call(vctx, "Browser.getVersion", nullptr, &version);
    vcancel();
    const std::string product = answered ? textMember(version, "product") : std::string();
    if (!product.ends_with("/" + request.browserVersion)) {
      (void)session->close();
      return refuse();
    }
  }
  // Nothing is loaded yet, so observe accepts only an empty list; an extension already present
  // makes the query fail. The failed step has then closed the session itself, and the close below
  // merely waits for that end.
  auto empty = session->operation(given, "query");
  if (!empty || empty->loaded) {
    (void)session->close();
    return refuse();
  }
  return session;
}

}  // namespace halvestra
