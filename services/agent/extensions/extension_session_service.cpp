/*
 * Serves previews, starts and operations of extension sessions, one request at a time. A preview
 * inspects the profile, browser executable and extension source and returns digests, which a start
 * must send back unchanged in its request. Context and startup requests also carry proxy facts and
 * start-page facts, checked again when the session's binding is made. An accepted session stays in
 * a map on the service's context, and a start given up earlier is closed. A close that fails
 * blocks the service until each unclean end has settled, and until then the profile marks are held
 * in the manager. The manager's mutex guards the marks, and the service's own mutex guards its
 * request flags.
 */
#include "extensions/extension_session_service.h"

#include <cassert>
#include <chrono>
#include <set>

#include "browsers/browser_trust.h"
#include "cookies/currentrun/controlled_live_run.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "core/ids.h"
#include "core/profiles.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "extensions/extension_session.h"
#include "extensions/extension_session_proxy.h"
#include "extensions/extension_session_source.h"
#include "internal/base/scope_exit.h"
#include "internal/platform/random.h"

namespace halvestra {

Error extensionSessionContractError() {
  return Error::fromApi(
      {422, "extension_session_contract_invalid", "扩展会话请求或本次归属未确认；未知结果不得重试加载"});
}

Error extensionSessionUnsupportedError() {
  return Error::fromApi({501, "extension_session_unsupported", "当前平台不支持受控扩展会话"});
}

namespace {

std::unexpected<Error> refuse() { return fail(extensionSessionError()); }
// contract() answers a request that is malformed in itself, refuse() one that is well formed but
// cannot be served or proven at present.
std::unexpected<Error> contract() { return fail(extensionSessionContractError()); }

bool lowerHex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Lexical cleaning of an absolute POSIX path: empty and "." components dropped, ".." taking
// the previous one away.
std::vector<std::string_view> cleanComponents(std::string_view path) {
  // The views point into the given path, which must outlive them. For "/a//b/../c/." the
  // components are a and c: the empty one and the dot are dropped, and the double dot removes b.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    const size_t j = std::min(path.find('/', i), path.size());
    const std::string_view c = path.substr(i, j - i);
    if (c == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!c.empty() && c != ".") {
      out.push_back(c);
    }
    i = j + 1;
  }
  return out;
}

// Compares whole components, so /data/ab is not inside /data/a. Equal paths count as inside, and
// the root, having no components, contains every path.
bool inside(const std::vector<std::string_view>& inner, const std::vector<std::string_view>& outer) {
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

Result<bool> hasOpenRun(Store& store, const std::string& profileId) {
  auto row = store.withConnection([&](Database& db) {
    const SqlValue args[] = {profileId};
    return db.queryRow("SELECT COUNT(*) FROM runs WHERE profile_id=? AND stopped_at IS NULL", args);
  });
  // A failed count is an error and not a "no", so the caller cannot take an unreadable store for a
  // profile without a run.
  if (!row || !*row) return refuse();
  return intOf((**row)[0]) != 0;
}

}  // namespace

bool extensionSessionSeparatePaths(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a.front() != '/' || b.front() != '/') return false;
  const auto ca = cleanComponents(a);
  const auto cb = cleanComponents(b);
  // Neither path may contain the other: /srv/agent with /srv/agent/ext gives false, /srv/agent
  // with /srv/agent-ext gives true. A relative or empty path gives false.
  return !inside(ca, cb) && !inside(cb, ca);
}

// Reads both body shapes into one struct. After a preview body only the profile id and the source
// directory have been checked, and the other fields keep their defaults.
Result<extensionSessionStartRequest> extensionSessionDecode(std::string_view body, bool fullStart) {
  static constexpr std::string_view previewNames[] = {"profileId", "sourceDirectory"};
  static constexpr std::string_view startNames[] = {"profileId",        "sourceDirectory", "sourceSha256",
                                                    "profileSha256",    "profileUpdatedAt", "browserVersion",
                                                    "executableSha256", "confirmExecution"};
  const bool strict = fullStart ? cookieTaskV2JSONValid(body, 4096, std::span<const std::string_view>(startNames))
                                : cookieTaskV2JSONValid(body, 4096, std::span<const std::string_view>(previewNames));
  if (!strict) return contract();
  auto value = json::parse(body);
  if (!value) return contract();
  extensionSessionStartRequest request;
  if (!json::decodeInto(*value, request)) return contract();
  if (!lowerHex(request.profileId, 32)) return contract();
  const std::string& dir = request.sourceDirectory;
  if (dir.empty() || dir.size() > 240 || !extensionSessionCleanAbsolute(dir)) return contract();
  // A start must carry the digests, version and timestamp of an earlier preview in proper form.
  // Whether they still match is not decided here. A confirmExecution of false is refused like a
  // malformed field.
  if (fullStart) {
    if (!stampTime(request.profileUpdatedAt) || !parseBrowserVersion(request.browserVersion) ||
        !request.confirmExecution || !lowerHex(request.sourceSha256, 64) || !lowerHex(request.profileSha256, 64) ||
        !lowerHex(request.executableSha256, 64)) {
      return contract();
    }
  }
  return request;
}

Result<extensionSessionContextStart> extensionContextDecode(std::string_view body, bool startFlag) {
  extensionSessionContextStart out;
  if (!startFlag) {
    auto request = extensionSessionDecode(body, false);
    if (!request) return fail(request.error());
    out.request = std::move(*request);
    return out;
  }
  // The whole body goes through these checks because the strict check below sees only parts of it.
  // The uniqueness check also lets null through at the top-level proxy member alone.
  if (body.empty() || body.size() > 4096 || !cookieImportLosslessJSON(body) || !extensionContextUniqueJSON(body) ||
      !cookieNativeV2NodeLimit(body)) {
    return contract();
  }
  auto value = json::parse(body);
  // Nine members are the eight of a plain start plus proxy. The proxy member must be there even
  // when it is null, so a client has to state that it saw no proxy.
  if (!value || !value->isObject() || value->members().size() != 9) return contract();
  std::vector<std::pair<std::string, json::Value>> eight;
  const json::Value* proxy = nullptr;
  for (const auto& member : value->members()) {
    if (member.first == "proxy") {
      proxy = &member.second;
    } else {
      eight.emplace_back(member.first, member.second);
    }
  }
  if (proxy == nullptr || eight.size() != 8) return contract();
  std::sort(eight.begin(), eight.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The eight plain members are written out again as a body of their own, in name order, so that
  // extensionSessionDecode applies the same rules as to a plain start.
  json::Value rest = json::Value::object();
  for (auto& [name, v] : eight) rest.set(name, std::move(v));
  auto request = extensionSessionDecode(json::write(rest), true);
  if (!request) return fail(request.error());
  out.request = std::move(*request);
  // A null proxy leaves out.proxy empty, which contextBindingStartup accepts only if the profile
  // has no proxy then either.
  if (proxy->isNull()) return out;
  const std::string raw = json::write(*proxy);
  if (!cookieTaskV2JSONValid(raw, 4096, {"proxyId", "scheme", "hasCredentials", "updatedAt", "configurationTag"})) {
    return contract();
  }
  auto facts = std::make_shared<extensionSessionProxyFacts>();
  if (!json::decodeInto(*proxy, *facts)) return contract();
  // The member itself is looked at as well as the decoded field, because the field's default of
  // false would look like an answer.
  const json::Value* has = proxy->find("hasCredentials");
  if (!has || !has->isBool() || !lowerHex(facts->proxyId, 32) || !lowerHex(facts->configurationTag, 64) ||
      (facts->scheme != "http" && facts->scheme != "https" && facts->scheme != "socks5") ||
      !stampTime(facts->updatedAt)) {
    return contract();
  }
  out.proxy = std::move(facts);
  return out;
}

Result<json::Value> ExtensionSessionService::contextPreviewStartup(const Context& given, bool startup,
                                                                   const extensionSessionStartRequest& request) {
  // Without a random key no tag can be made, so context requests are refused while plain previews
  // and starts, which use no tag, go on.
  if (!proxyKeyReady) return refuse();
  std::optional<extensionProxySnapshot> kept;
  extensionStartupSummary navigation;
  // A flag of its own marks the first call, because kept is also empty after the first call for a
  // profile without a proxy.
  bool first = true;
  // previewCheckedStartup runs this hook twice, before and after it inspects the browser and the
  // source. The first call keeps the snapshot and the second compares with it, so a proxy changed
  // in between voids the preview.
  auto hook = [&](const Context& c, const Profile& profile) -> Result<void> {
    if (startup) {
      auto summary = extensionStartupOrigins(profile.startUrls);
      if (!summary) return refuse();
      navigation = std::move(*summary);
    }
    auto snap = takeExtensionProxySnapshot(m, c, profile);
    if (!snap) return refuse();
    if (first) {
      first = false;
      kept = std::move(*snap);
      return {};
    }
    const bool same = sameExtensionProxyFacts(extensionProxyFacts(proxyKey, kept), extensionProxyFacts(proxyKey, *snap));
    // The second snapshot served only the comparison and is wiped whichever way that went.
    if (*snap) (*snap)->clear();
    if (!same) return refuse();
    return {};
  };
  auto pv = previewCheckedStartup(given, hook, startup, request);
  if (!pv) {
    if (kept) kept->clear();
    return fail(pv.error());
  }
  json::Value out = json::Value::object();
  out.set("preview", json::toValue(*pv));
  auto facts = extensionProxyFacts(proxyKey, kept);
  // A profile without a proxy gets an explicit null, the same value the client has to send back at
  // the start.
  out.set("proxy", facts ? json::toValue(*facts) : json::Value());
  if (startup) out.set("navigation", json::toValue(navigation));
  if (kept) kept->clear();
  return out;
}

Result<std::shared_ptr<extensionProxyBinding>> ExtensionSessionService::contextBindingStartup(
    const Context& given, const extensionStartupSummary* summary, const extensionSessionStartRequest& request,
    const std::shared_ptr<extensionSessionProxyFacts>& echoed) {
  if (!proxyKeyReady) return refuse();
  auto profile = getProfile(m.store, request.profileId);
  // The profile is read anew and held against what the client echoed. Without a start-page
  // summary, a profile that has start URLs is refused.
  if (!profile || profile->deletedAt || (!summary && !profile->startUrls.empty()) ||
      profile->updatedAt != request.profileUpdatedAt ||
      controlledLiveConfigDigest(*profile) != request.profileSha256) {
    return refuse();
  }
  auto snap = takeExtensionProxySnapshot(m, given, *profile);
  if (!snap) return fail(snap.error());
  std::optional<extensionSessionProxyFacts> asked;
  if (echoed) asked = *echoed;
  // Absent facts match only absent facts, so a proxy added to or removed from the profile since
  // the preview refuses the start.
  if (!sameExtensionProxyFacts(extensionProxyFacts(proxyKey, *snap), asked)) {
    if (*snap) (*snap)->clear();
    return refuse();
  }
  auto binding = std::make_shared<extensionProxyBinding>();
  binding->service = this;
  binding->manager = &m;
  // From here the binding owns the sealed bytes, so the later refusal clears the binding and not
  // snap.
  binding->snapshot = std::move(*snap);
  binding->profile = std::move(*profile);
  if (summary) {
    // The client's summary is only compared. The plan takes its URLs from the stored profile.
    auto computed = extensionStartupOrigins(binding->profile.startUrls);
    if (!computed || !(*computed == *summary)) {
      binding->clear();
      return refuse();
    }
    binding->startup = extensionStartupPlan{binding->profile.startUrls, std::move(*computed)};
  }
  return binding;
}

// The manager's shutdown cancels every preview, context request and session of the family with
// the runtime's own work and waits for them at the family's place.
ExtensionSessionService::ExtensionSessionService(Manager& manager)
    : extensionSessionOwner(&manager),
      m(manager),
      sessionTasks(manager, {.name = "extension sessions", .waitAtShutdown = true}) {
  // serve() refuses and close() returns at once unless self names this very object.
  self = this;
  std::tie(ctx, cancel) = withCancel(Context::background());
  proxyKeyReady = platform::fillRandom(proxyKey);
  // A start and every data task of a profile first settle what an unclean end left on it.
  std::lock_guard lock(m.mu);
  // The result is dropped because an unsettled end keeps its mark, and the mark is what holds the
  // profile. The hook captures this service, so the destructor must remove it under the same lock.
  m.steps.settleDataMarksLocked = [this](Manager& manager, const std::string& profileId) {
    if (&manager == &m && extensionSessionOwner == &m) (void)settleUncleanEndsLocked(profileId);
  };
}

ExtensionSessionService::~ExtensionSessionService() {
  // Runs before the manager's lock is taken: close() waits for running requests, and those may
  // need that lock to finish.
  close();
  std::lock_guard lock(m.mu);
  m.steps.settleDataMarksLocked = nullptr;
  // What has not settled keeps its profile marked after the service: nothing else can prove it.
  for (auto& [id, end] : unsettled) end.mark.keepLocked();
}

void ExtensionSessionService::markUncleanEndLocked(const std::string& sessionId, const std::string& profileId,
                                                   const std::string& runId, std::shared_ptr<ownedProcess> browser) {
  assert(m.mu.heldByCurrentThread());
  // The mark goes on whatever holds the profile now: its run is what the end failed to prove.
  auto mark = m.markProfileLocked({.profileId = profileId});
  // A session has at most one entry. The new mark is already held when an earlier one for the same
  // session is released, so the profile is not left unmarked in between.
  uncleanEnd& end = unsettled[sessionId];
  end.mark.releaseLocked();
  end = uncleanEnd{profileId, runId, std::move(browser), std::move(*mark)};
}

// Tries to settle the ends of one profile, or of all when the id is empty, and returns whether
// such an end is left. The caller holds the manager's lock.
bool ExtensionSessionService::settleUncleanEndsLocked(const std::string& profileId) {
  assert(m.mu.heldByCurrentThread());
  // An end settles once its browser has ended and the runs row of its run records the end.
  auto settles = [this](const uncleanEnd& end) {
    // An end without a browser object has nothing to wait for here, and one without a run id has
    // no row that could prove anything, so it settles at once.
    if (end.browser && !end.browser->isDone()) return false;
    if (end.runId.empty()) return true;
    if (runningProfile* run = m.runLocked(end.profileId); run != nullptr && run->runID == end.runId) {
      // The browser is gone but its watcher has not recorded it yet: the end is committed here,
      // audited, as the watcher commits it. A stop in progress or an attempted end is left to
      // the runtime.
      if (run->terminalAttempted || run->stopping) return false;
      // If the commit fails, the end stays unsettled and the next call tries again.
      if (!m.commitRuntimeTerminalLocked(end.profileId, run, "exit", "process_exit", std::nullopt)) {
        return false;
      }
    }
    auto row = m.store.withConnection([&](Database& db) {
      const SqlValue args[] = {end.profileId, end.runId};
      return db.queryRow("SELECT stopped_at FROM runs WHERE profile_id=? AND run_id=?", args);
    });
    // Only a row with a filled stopped_at proves the end. A failed query or a missing row leaves
    // the mark in place.
    return row && *row && !textOf((**row)[0]).empty();
  };
  // A settled end lifts its own mark; the profile stays marked while another end (or a data
  // task's reservation) holds it.
  bool left = false;
  for (auto it = unsettled.begin(); it != unsettled.end();) {
    // Ends of other profiles are passed over without being tried.
    if (!profileId.empty() && it->second.profileId != profileId) {
      ++it;
      continue;
    }
    if (settles(it->second)) {
      it->second.mark.releaseLocked();
      it = unsettled.erase(it);
    } else {
      left = true;
      ++it;
    }
  }
  // With ends of profiles A and B open, a call for A that settles A's returns false although B's
  // remains. A call with the empty id then returns true until B's has settled too.
  return profileId.empty() ? !unsettled.empty() : left;
}

std::shared_ptr<ExtensionSessionService> newExtensionSessionService(Manager& manager) {
  return std::make_shared<ExtensionSessionService>(manager);
}

Result<GroupTask> ExtensionSessionService::enterManagerWork(const CancelFunc& cancelWork) {
  // The closing check and the registration share one hold of the lock, so a shutdown cannot slip
  // between them. The returned task must be released once the work is over.
  std::lock_guard lock(m.mu);
  if (m.closingLocked() || extensionSessionOwner != &m) return refuse();
  return sessionTasks.enterLocked(cancelWork, extensionSessionError());
}

// Reads the profile, inspects browser and source, then checks the profile, source and executable
// once more, so the facts returned describe one unchanged state. A profileCheck takes over the
// proxy question: without one, a profile with a proxy is refused.
Result<extensionSessionPreview> ExtensionSessionService::previewCheckedStartup(
    const Context& given, const std::function<Result<void>(const Context&, const Profile&)>& profileCheck,
    bool allowStartUrls, const extensionSessionStartRequest& request) {
  if (!extensionSessionSeparatePaths(m.root, request.sourceDirectory)) return refuse();
  auto [pctx, pcancel] = withCancel(given);
  auto leave = enterManagerWork(pcancel);
  if (!leave) {
    pcancel();
    return refuse();
  }
  std::vector<Browser> browsers;
  {
    // The list is copied so that the inspection below runs without the manager's lock. chosen
    // points into this copy.
    std::lock_guard lock(m.mu);
    browsers = m.browsers;
  }
  ScopeExit release([&] {
    leave->release();
    pcancel();
  });

  auto first = getProfile(m.store, request.profileId);
  if (!first || first->deletedAt) return refuse();
  if (!profileCheck && !first->proxyId.empty()) return refuse();
  if (!allowStartUrls && !first->startUrls.empty()) return refuse();
  // The first of two calls. A hook that keeps state, such as the one in contextPreviewStartup,
  // counts on the second call below.
  if (profileCheck && !profileCheck(pctx, *first)) return refuse();
  // A profile with an open run is refused, and so is one whose runs cannot be read.
  auto running = hasOpenRun(m.store, first->id);
  if (!running || *running) return refuse();

  const Browser* chosen = nullptr;
  // The loop does not stop at a match, so of several available entries with this id the last is
  // taken.
  for (const Browser& b : browsers) {
    if (b.ID == first->browser && b.Available) chosen = &b;
  }
  if (chosen == nullptr) return refuse();
  // Inspection, digest and both identity checks go through this one held executable instead of
  // looking up its path each time.
  auto held = holdBrowserExecutable(chosen->Path);
  if (!held) return refuse();
  ExecutableIdentity proven;
  auto trusted = inspectTrustedBrowserHeld(pctx, **held, first->browser, &proven);
  if (!trusted || !(*held)->verify(proven)) return refuse();
  auto exeSHA = currentCookieExecutableDigest(**held);
  if (!exeSHA) return refuse();

  auto source = openExtensionSessionSource(pctx, request.sourceDirectory);
  if (!source) return refuse();
  extensionSessionPreview out;
  // The checks sit in a lambda so that their refusal does not leave the function: the source is
  // closed next in either case, and only then does the verdict count.
  Result<void> verdict = [&]() -> Result<void> {
    // The source and the browser took time to read, so the profile is fetched again and must have
    // the same timestamp and configuration digest as at the beginning.
    auto second = getProfile(m.store, request.profileId);
    if (!second || second->deletedAt || second->updatedAt != first->updatedAt ||
        controlledLiveConfigDigest(*second) != controlledLiveConfigDigest(*first)) {
      return refuse();
    }
    if (!(*source)->verify(pctx) || pctx.done()) return refuse();
    if (profileCheck && !profileCheck(pctx, *second)) return refuse();
    // The digests, timestamp and browser version set here are what a start must echo, and
    // contextBindingStartup compares the profile's part with the store.
    out.profileId = first->id;
    out.sourceSha256 = (*source)->digest;
    out.profileSha256 = controlledLiveConfigDigest(*first);
    out.profileUpdatedAt = first->updatedAt;
    out.browser = first->browser;
    out.browserVersion = trusted->Version;
    out.executableSha256 = *exeSHA;
    out.name = (*source)->name;
    out.version = (*source)->version;
    out.checkedAtUnix = unixNow();
    return {};
  }();
  // A source that cannot be let go, or an executable that changed meanwhile, voids the preview.
  if (!closeExtensionSessionSource(*source) || !verdict || !(*held)->verify(proven)) return refuse();
  return out;
}

Result<extensionSessionPreview> ExtensionSessionService::preview(const Context& given,
                                                                 const extensionSessionStartRequest& request) {
  // Without a profile check and with start URLs disallowed, only a profile that has neither a
  // proxy nor start pages passes.
  return previewCheckedStartup(given, nullptr, false, request);
}

Result<void> ExtensionSessionService::serve(const Context& given, std::string_view operation,
                                            const std::string& sessionId, const extensionSessionReply& reply,
                                            std::string_view body) {
  if (self != this || given.done() || !reply) return refuse();
  bool wasBlocked = false;
  {
    std::lock_guard lock(mu);
    // A second request at the same time is refused and not queued. Code further down relies on
    // this when it uses the sessions map without a lock.
    if (closed || busy) return refuse();
    busy = true;
    wasBlocked = blocked;
    // Counted under the lock that close() needs to set closed, so close() either waits for this
    // request or has already turned it away.
    wg.add(1);
  }
  // Declared first and so run last: the request counts as running until its session clean-up below
  // is over.
  ScopeExit leave([this] {
    {
      std::lock_guard lock(mu);
      busy = false;
    }
    wg.done();
  });
  // Blocked after a failed close: the request goes on only once every unclean end has settled.
  if (wasBlocked) {
    bool left = true;
    {
      // The manager's lock is given up before the service's own is taken, so the two are not
      // nested here.
      std::lock_guard managerLock(m.mu);
      left = settleUncleanEndsLocked("");
    }
    if (left) return refuse();
    std::lock_guard lock(mu);
    blocked = false;
  }
  // The request ends with the service: closing cancels the service's context.
  auto [rctx, rcancel] = withCancel(given);
  // Ties the request to the service's context, so that close() also ends a request whose client is
  // still waiting.
  auto untie = afterFunc(ctx, rcancel);
  ScopeExit endRequest([&] {
    untie();
    rcancel();
  });

  const bool bodyOperation = operation == "preview" || operation == "start" || operation == "context-preview" ||
                             operation == "context-start" || operation == "startup-preview" ||
                             operation == "startup-start";
  if (!bodyOperation) {
    // Operations on a session are addressed by the id alone, and a body is a malformed request.
    if (!body.empty() || !lowerHex(sessionId, 32)) return contract();
    auto found = sessions.find(sessionId);
    if (found == sessions.end()) return refuse();
    std::shared_ptr<extensionSession> session = found->second;
    if (operation == "close") {
      // The session stays in the map after either outcome, so a failed close can be repeated and a
      // later close request still finds the session.
      if (!session->close()) {
        std::lock_guard lock(mu);
        blocked = true;
        return refuse();
      }
      json::Value v = json::Value::object();
      v.set("sessionId", json::Value(session->id));
      v.set("profileId", json::Value(session->profileID));
      v.set("closed", json::Value(true));
      v.set("runRetired", json::Value(true));
      return reply(v);
    }
    Result<json::Value> value = [&]() -> Result<json::Value> {
      if (operation == "query" || operation == "remove") {
        auto facts = session->operation(rctx, operation == "query" ? "query" : "uninstall");
        if (!facts) return fail(facts.error());
        return json::toValue(*facts);
      }
      if (operation == "state") {
        auto facts = session->queryState(rctx);
        if (!facts) return fail(facts.error());
        return json::toValue(*facts);
      }
      if (operation == "management-page") {
        auto facts = session->openManagementPage(rctx);
        if (!facts) return fail(facts.error());
        return json::toValue(*facts);
      }
      return contract();
    }();
    if (!value) return fail(value.error());
    // If the answer cannot be delivered, the session is closed, and the client gets the reply's
    // error even when that close fails too.
    if (auto r = reply(*value); !r) {
      if (!session->close()) {
        std::lock_guard lock(mu);
        blocked = true;
      }
      return r;
    }
    return {};
  }

  const bool startup = operation == "startup-preview" || operation == "startup-start";
  const bool contextual = startup || operation == "context-preview" || operation == "context-start";
  const bool isStart = operation == "start" || operation == "context-start" || operation == "startup-start";
  std::optional<Context> contextCtx;
  std::function<void()> contextRelease;
  ScopeExit releaseContext([&] {
    if (contextRelease) contextRelease();
  });
  // Context requests register with the manager for their whole length, which lets its shutdown
  // cancel them and wait. A plain preview registers inside previewCheckedStartup instead.
  if (contextual) {
    auto [cctx, ccancel] = withCancel(rctx);
    auto leaveWork = enterManagerWork(ccancel);
    if (!leaveWork) {
      ccancel();
      return refuse();
    }
    // The task sits in a shared pointer because std::function needs a target that can be copied.
    contextRelease = [ccancel, work = std::make_shared<GroupTask>(std::move(*leaveWork))] {
      ccancel();
      work->release();
    };
    contextCtx = cctx;
  }
  const Context& wctx = contextCtx ? *contextCtx : rctx;
  std::optional<extensionStartupSummary> navigation;
  auto decoded = [&]() -> Result<extensionSessionContextStart> {
    if (!contextual) {
      auto plain = extensionSessionDecode(body, isStart);
      if (!plain) return fail(plain.error());
      return extensionSessionContextStart{std::move(*plain), nullptr};
    }
    // A startup start carries its navigation facts in the same body. They are split off first, and
    // the rest must be a valid context start.
    if (startup && isStart) {
      auto split = extensionStartupDecode(body);
      if (!split) return fail(split.error());
      navigation = std::move(split->first);
      return extensionContextDecode(split->second, true);
    }
    return extensionContextDecode(body, isStart);
  }();
  if (!decoded) return fail(decoded.error());
  const extensionSessionStartRequest* request = &decoded->request;
  if (!isStart) {
    if (contextual) {
      auto pv = contextPreviewStartup(wctx, startup, *request);
      if (!pv) return fail(pv.error());
      // A preview finished after the request was cancelled is not sent.
      if (wctx.done()) return refuse();
      return reply(*pv);
    }
    auto pv = preview(wctx, *request);
    if (!pv) return fail(pv.error());
    if (wctx.done()) return refuse();
    return reply(json::toValue(*pv));
  }

  {
    std::lock_guard lock(mu);
    // Eight starts are let through and the ninth is refused. A start that fails later still
    // counts, since this method does not give one back, while a malformed body was turned away
    // before this point.
    if (starts >= 8) return refuse();
    ++starts;
  }
  // The session lives on the service's context; until the start is accepted the request's end
  // cancels it too.
  auto [sctx, scancel] = withCancel(ctx);
  // Links the request to the session's context, which hangs on the service and not on the request.
  // The link is cut at acceptance, and from then on the session outlives its request.
  auto tie = afterFunc(rctx, scancel);
  bool accepted = false;
  std::shared_ptr<extensionSession> session;
  // Runs on each return below. Before acceptance it cancels the session's context and closes the
  // session, and a close that fails blocks the service. It runs before releaseContext, so a
  // context request is still registered with the manager meanwhile.
  ScopeExit settle([&] {
    const bool fired = !tie();
    (void)fired;
    if (accepted) return;
    scancel();
    if (session && !session->close()) {
      std::lock_guard lock(mu);
      blocked = true;
    }
  });
  // Stays null for a plain start, which has no proxy or start-page context to prove.
  std::shared_ptr<extensionProxyBinding> binding;
  if (contextual) {
    auto bound = contextBindingStartup(wctx, navigation ? &*navigation : nullptr, *request, decoded->proxy);
    if (!bound) return fail(bound.error());
    binding = *bound;
  }
  auto started =
      startExtensionSessionContext(m, *this, sctx, request->profileId, request->sourceDirectory, *request, binding);
  if (!started) return fail(started.error());
  session = *started;
  // The extension is loaded before the session is listed or answered. On failure the session is
  // already set, so the clean-up closes it.
  auto facts = session->operation(wctx, "load");
  if (!facts) return fail(facts.error());
  json::Value replyValue = json::toValue(*facts);
  // The configured pages open only after the load has succeeded, and the reply then holds both
  // results under separate names.
  if (startup) {
    auto opened = session->openConfiguredStartup(wctx);
    if (!opened) return fail(opened.error());
    replyValue = json::Value::object();
    replyValue.set("session", json::toValue(*facts));
    replyValue.set("navigation", json::toValue(*opened));
  }
  // Listed before the final check, so close() still reaches the session if the start is refused
  // and its clean-up fails.
  sessions[session->id] = session;
  // The final check comes before the reply: a client never holds a 200 for a session that
  // this start already gave up.
  {
    std::lock_guard lock(mu);
    // Checked under the lock in which close() sets closed: either this start sees the closing and
    // gives up, or it is accepted and close() finds the session in the map.
    if (closed || rctx.done() || sctx.done()) return refuse();
    if (!tie()) return refuse();  // the request's end had already fired into the session
    accepted = true;
  }
  // The clean-up no longer acts once the start is accepted, so an undeliverable reply has to close
  // the session here.
  if (auto r = reply(replyValue); !r) {
    if (!session->close()) {
      std::lock_guard lock(mu);
      blocked = true;
    }
    return r;
  }
  return {};
}

void ExtensionSessionService::close() {
  if (self != this) return;
  // The shutdown runs once, whoever calls first. It must not be called from within a request, such
  // as from its reply, because it waits for that request to end.
  std::call_once(closing, [this] {
    {
      std::lock_guard lock(mu);
      closed = true;
      cancel();
    }
    // Waits without the lock, since each leaving request takes it to clear busy.
    wg.wait();
    // No request runs any more, so the map can be walked without a lock. Failed closes are not
    // reported here.
    for (auto& [id, session] : sessions) (void)session->close();
    // The key is zeroed only after the wait, because running context requests still make tags with
    // it.
    std::fill(proxyKey.begin(), proxyKey.end(), uint8_t{0});
    done.trigger();
  });
  done.wait();
}

}  // namespace halvestra
