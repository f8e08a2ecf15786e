/*
 * Carries out the four actions of current-run cookie reading: start launches a controlled browser
 * and hands out a capability with a permit, preview describes it, read spends the permit and
 * returns counts, and stop ends the run. perform parses the body and calls the agent, which checks
 * the capability against the live run again around steps that take time. Where both mutexes are
 * held, the run's is taken before the manager's. Closing the agent removes it as the service's
 * authority, after which its checks fail, and then waits for starts and runs to finish.
 */
#include "cookies/currentrun/current_cookie_service.h"

#include <array>
#include <chrono>
#include <optional>

#include "browsers/browser_trust.h"
#include "core/audit.h"
#include "core/ids.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "internal/base/codec.h"
#include "internal/base/digest.h"
#include "internal/base/secure_buffer.h"
#include "internal/platform/handle_io.h"

namespace halvestra {

namespace {

// Fixed audit texts for the two outcomes of a read. They name no cause and no count, so the audit
// log learns nothing of the cookies.
constexpr std::string_view readCompletedDetail = "独立公开来源活运行只读已结束，无内容或文件返回";
constexpr std::string_view readFailedDetail = "独立公开来源活运行只读失败，无内容或文件返回";


// Runs f on every way out of a scope, early returns included. Guards run in reverse order of
// declaration, and f must not throw, as an exception leaving a destructor ends the process.
template <class F>
struct onExit {
  F f;
  ~onExit() { f(); }
};
template <class F>
onExit(F) -> onExit<F>;

// Whether the path names the very file the descriptor holds: a replaced or rewritten file is
// detected here, since a held file cannot be locked against either.
bool heldExecutableStillNamed(const HeldExecutable& held) {
  if (!held.verifyUnchanged()) return false;
  // Opens the path again, because the held descriptor would keep showing the old file after
  // another had been moved into its place.
  auto again = holdExecutable(held.path());
  if (!again) return false;
  return (*again)->identity() == held.identity();
}

}  // namespace

// Hashes the held file through its descriptor, at explicit offsets, up to the size its identity
// reports. A file of 150000 bytes takes reads of 65536, 65536 and 18928 bytes when each read is
// full; shorter reads only add rounds.
Result<std::string> currentCookieExecutableDigest(const HeldExecutable& executable) {
  auto identity = executable.currentIdentity();
  if (!identity || identity->size < 0) return refuseCurrentCookie();
  // The descriptor was opened as a regular file; it must still have the identity it had then.
  if (!executable.verifyUnchanged()) return refuseCurrentCookie();
  Sha256 hasher;
  std::vector<uint8_t> buffer(1 << 16);
  int64_t offset = 0;
  while (offset < identity->size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(identity->size - offset, buffer.size()));
    auto n = platform::readHandleAt(executable.fd(), std::span<uint8_t>(buffer.data(), want), offset);
    // Nothing read before the recorded size means the file has become shorter. Going on would loop
    // for ever, and stopping quietly would give the digest of a part.
    if (!n || *n == 0) return refuseCurrentCookie();
    hasher.update(std::span<const uint8_t>(buffer.data(), *n));
    offset += static_cast<int64_t>(*n);
  }
  const auto digest = hasher.final();
  return hexEncode(std::span<const uint8_t>(digest.data(), digest.size()));
}

// ---- Capability ------------------------------------------------------------------------------

bool currentCookiePublicCapability::validLocked(const Context& ctx) const {
  // Callers hold the run's mutex and the manager's. The test for a live run comes first, since the
  // checks further down go through that pointer.
  if (!live || retired || !agent.validLocked(ctx) || !currentCookiePublicBindingValid(binding)) return false;
  // The agent's map must lead back to this very object under its own id, so a capability that was
  // never published or has been erased fails here.
  auto mapped = agent.capabilities.find(binding.capabilityID);
  if (mapped == agent.capabilities.end() || mapped->second.get() != this || binding.agentInstanceID != agent.id) {
    return false;
  }
  if (&live->m != &agent.m || live->retired || live->ctx.done()) return false;
  if (!live->pipe || !(binding.run == live->binding)) return false;
  // The link must hold both ways: the run still has its running record, and that record names this
  // capability.
  runningProfile* record = live->runningRecordLocked();
  if (!record || record->runtimeCapability.get() != this) return false;
  if (!executable || executable->path() != binding.executable || exeSHA256 != binding.executableSHA256) return false;
  // Goes to the file system each time, with both mutexes held, so every validation pays for
  // reopening the executable.
  if (!heldExecutableStillNamed(*executable)) return false;
  // The pipe keeps its own note of the executable and configuration it was started with; both must
  // agree with the binding.
  const browserPipe::state channel = live->pipe->snapshot();
  if (channel.origin.executable != binding.executable || channel.origin.configSHA256 != binding.configSHA256) {
    return false;
  }
  return liveCookieOwnerValid(agent.m, ctx, record, live->pipe.get(), binding.run);
}

bool currentCookiePublicCapability::httpOwner(const Context& ctx) const {
  // Tested before locking, since the first mutex to take belongs to the run.
  if (!live) return false;
  std::lock_guard runLock(live->mu);
  std::lock_guard lock(agent.m.mu);
  return validLocked(ctx);
}

// Tells when the permit expires without spending it: inspect gives a copy of the sealed bytes,
// which is opened against the current time. A spent, replaced or expired permit is refused.
Result<int64_t> currentCookiePublicCapability::httpPermit(const Context& ctx, const std::string& permitId) const {
  if (!live) return refuseCurrentCookie();
  std::lock_guard runLock(live->mu);
  std::lock_guard lock(agent.m.mu);
  if (!validLocked(ctx)) return refuseCurrentCookie();
  auto it = permits.find(permitId);
  if (it == permits.end() || !it->second) return refuseCurrentCookie();
  auto sealed = it->second->inspect(permitId, binding);
  if (!sealed) return refuseCurrentCookie();
  auto opened = openCurrentCookiePublicBinding(*sealed, permitId, currentCookieUnixSeconds(), binding);
  // Wiped before the result is looked at, so a permit that fails to open leaves no copy behind
  // either.
  wipeBytes(*sealed);
  if (!opened) return refuseCurrentCookie();
  return opened->expiresUnix;
}

Result<std::string> currentCookiePublicCapability::issue(const Context& ctx, bool confirmed) {
  if (!live || !confirmed) return refuseCurrentCookie();
  std::lock_guard runLock(live->mu);
  std::lock_guard lock(agent.m.mu);
  if (!validLocked(ctx)) return refuseCurrentCookie();
  // A capability has at most one permit. The older one is discarded before the new one is sealed,
  // so if sealing fails none is left.
  for (auto& [id, permit] : permits) {
    if (permit) permit->discard();
  }
  permits.clear();
  auto permit = sealCurrentCookiePublicBinding(true, true, binding);
  if (!permit) return refuseCurrentCookie();
  // Copied before the move on the next line, which leaves the pointer empty.
  std::string id = (*permit)->id();
  permits[id] = std::move(*permit);
  return id;
}

// ---- Agent -----------------------------------------------------------------------------------

std::string currentCookiePublicAgent::newAgentID() { return newID(); }

// Needs the manager's mutex for the closing flag and the authority. Once close has reset the
// authority, this answers false for this agent whatever the contexts say.
bool currentCookiePublicAgent::validLocked(const Context& given) const {
  return !ctx.done() && !given.done() && !m.closing && service.currentCookieAuthority.get() == this &&
         currentCookieIdentifier(id);
}

// Spends the request, then gives the start path a set of hooks that fill the capability as the
// launch proceeds: the executable and its digest, the configuration, and at last the run itself.
// The registered hook publishes the capability and the retired hook takes it back. The caller gets
// it only after a full check under both mutexes.
Result<std::shared_ptr<currentCookiePublicCapability>> currentCookiePublicAgent::start(
    const Context& reqCtx, currentCookiePublicStartRequest& request) {
  auto [wire, valid] = request.take();
  if (!valid) return refuseCurrentCookie();
  {
    std::lock_guard lock(m.mu);
    if (!validLocked(reqCtx)) return refuseCurrentCookie();
    // Counted under the same lock as the check above. close removes the authority under that lock
    // and then waits for the count, so a start is either refused or waited for.
    starts.add();
  }
  onExit startsDone{[this] { starts.done(); }};

  // Derived from the agent's context and not from the request's, because the run has to outlive
  // the request that started it.
  auto [startCtx, startCancel] = withCancel(ctx);
  // The request's end cancels the start while it is under way, not the run it made.
  auto stopFollowingRequest = afterFunc(reqCtx, startCancel);
  onExit followed{[&stopFollowingRequest] { (void)stopFollowingRequest(); }};

  auto capability = std::make_shared<currentCookiePublicCapability>(*this);
  capability->binding.agentInstanceID = id;
  capability->binding.capabilityID = newID();
  capability->binding.dataFormatVersion = 1;
  capability->binding.mode = "configured";
  capability->cancelStart = startCancel;
  // The capability holds the run through live, and the run needs these hooks until it retires. A
  // strong pointer in them could keep both alive for ever.
  std::weak_ptr<currentCookiePublicCapability> weak = capability;

  controlledLiveRuntimeHooks hooks;
  hooks.startPipe = service.startPipeForTesting;
  hooks.versionTimeout = service.versionTimeoutForTesting;
  // Refuses a profile that has changed since the client last saw it; the updated-at values are
  // compared as text.
  hooks.preflight = [this, startCtx, wire](const Profile& profile) -> Result<void> {
    if (!validLocked(startCtx) || profile.id != wire.profileId || profile.updatedAt != wire.expectedUpdatedAt) {
      return refuseCurrentCookie();
    }
    return {};
  };
  // The executable is held and digested before the start path takes the manager's mutex: the
  // digest reads the whole file, and every request that needs the mutex would wait for it.
  // The file is the one the start path will choose, the last available entry of the profile's
  // product; under the mutex the launch only checks that it is still that file at that path,
  // and the pipe then starts that very descriptor.
  hooks.prepare = [this, weak](const Context& runCtx, const Profile& profile) -> Result<void> {
    auto cap = weak.lock();
    if (!cap) return refuseCurrentCookie();
    std::string path;
    for (const Browser& b : m.browsers) {
      if (b.ID == profile.browser && b.Available) path = b.Path;
    }
    if (path.empty()) return refuseCurrentCookie();
    auto held = holdBrowserExecutable(path);
    if (!held) return refuseCurrentCookie();
    // Kept on the capability from before the digest is made, so the file that is hashed is the
    // file that is later launched.
    cap->executable = *held;
    auto digest = currentCookieExecutableDigest(**held);
    if (!digest || runCtx.done()) return refuseCurrentCookie();
    cap->exeSHA256 = *digest;
    return {};
  };
  hooks.launch = [this, weak, wire](const Context& runCtx, const Profile& profile,
                                    const Browser& browser) -> Result<void> {
    auto cap = weak.lock();
    // The updated-at text is checked again because the digest was made without the mutex, and the
    // profile may have been edited meanwhile.
    if (!cap || !validLocked(runCtx) || profile.updatedAt != wire.expectedUpdatedAt ||
        browser.Version != wire.expectedBrowserVersion) {
      return refuseCurrentCookie();
    }
    const std::shared_ptr<HeldExecutable>& held = cap->executable;
    if (!held || cap->exeSHA256.empty() || held->path() != browser.Path || !heldExecutableStillNamed(*held) ||
        runCtx.done()) {
      return refuseCurrentCookie();
    }
    // Written only after all checks have passed. The configuration digest is taken from the
    // profile as it stands at launch, not from the one prepare saw.
    cap->binding.executableSHA256 = cap->exeSHA256;
    cap->binding.executable = browser.Path;
    cap->binding.configSHA256 = controlledLiveConfigDigest(profile);
    return {};
  };
  hooks.heldExecutable = [weak]() -> std::shared_ptr<HeldExecutable> {
    auto cap = weak.lock();
    return cap ? cap->executable : nullptr;
  };
  hooks.registered = [this, weak, startCtx](controlledLiveCookieRun& run, runningProfile& record) {
    auto cap = weak.lock();
    if (!cap) {
      run.cancel();
      return;
    }
    // Run, binding and record are tied together before the check, because the binding is valid
    // only with its run part filled. If the check fails, the capability never enters the map, so
    // the final check in start refuses it too.
    cap->live = run.shared_from_this();
    cap->binding.run = run.binding;
    record.runtimeCapability = cap;
    if (validLocked(startCtx) && currentCookiePublicBindingValid(cap->binding)) {
      capabilities[cap->binding.capabilityID] = cap;
    } else {
      run.cancel();
    }
  };
  // Undoes what registered did when the run ends. The retired flag makes validLocked fail for
  // anyone who still holds the capability, while live stays set so that they can still wait for
  // the run.
  hooks.retired = [this, weak, startCancel](controlledLiveCookieRun&) {
    startCancel();
    auto cap = weak.lock();
    if (!cap) return;
    cap->retired = true;
    for (auto& [permitId, permit] : cap->permits) {
      if (permit) permit->discard();
    }
    cap->permits.clear();
    // Erases the entry only if it still leads to this capability; one that was never published has
    // none.
    if (auto it = capabilities.find(cap->binding.capabilityID); it != capabilities.end() && it->second == cap) {
      capabilities.erase(it);
    }
    cap->executable.reset();
  };

  auto live = startControlledLiveCookieRunRegistered(m, service.runs_, startCtx, wire.profileId, std::move(hooks));
  if (!live) {
    startCancel();
    // Lets go of the file here as well, since a start that fails early may never reach the retired
    // hook.
    capability->executable.reset();
    return refuseCurrentCookie();
  }

  bool valid_ = false;
  {
    std::lock_guard runLock((*live)->mu);
    std::lock_guard lock(m.mu);
    // Checked against the request's own context: the client may have left, or the run may have
    // ended, between registration and this point.
    valid_ = capability->validLocked(reqCtx);
  }
  if (valid_) return capability;
  // Both locks are released before the close: the run's retirement takes them itself.
  startCancel();
  (*live)->close();
  return refuseCurrentCookie();
}

// Finds a published capability of this agent and promises that its live pointer is set, which the
// callers rely on to lock the run. It does not prove that the run still holds; that takes
// validLocked under both mutexes. The shared pointer keeps the capability alive after the lock is
// released.
Result<std::shared_ptr<currentCookiePublicCapability>> currentCookiePublicAgent::lookup(const Context& reqCtx,
                                                                                          const std::string& capId) {
  if (!currentCookieIdentifier(capId)) return refuseCurrentCookie();
  std::lock_guard lock(m.mu);
  if (!validLocked(reqCtx)) return refuseCurrentCookie();
  auto it = capabilities.find(capId);
  if (it == capabilities.end() || !it->second || &it->second->agent != this || !it->second->live) {
    return refuseCurrentCookie();
  }
  return it->second;
}

Result<currentCookiePublicPreview> currentCookiePublicAgent::preview(const Context& reqCtx, const std::string& capId) {
  auto cap = lookup(reqCtx, capId);
  if (!cap) return fail(cap.error());
  std::lock_guard runLock((*cap)->live->mu);
  std::lock_guard lock(m.mu);
  if (!(*cap)->validLocked(reqCtx)) return refuseCurrentCookie();
  currentCookiePublicPreview p = currentCookieSourcePreview((*cap)->binding, currentCookieUnixMillis());
  p.capabilityId = capId;
  // Checked a second time because a context can end, and the file at the path can change, without
  // either mutex being taken.
  if (!(*cap)->validLocked(reqCtx)) return refuseCurrentCookie();
  return p;
}

// Peeks at the request to find its capability and leaves the matching take to withFactsReader.
// Every refusal on the way spends the request, so a document that was refused once cannot be tried
// again.
Result<currentCookiePublicFacts> currentCookiePublicAgent::withFacts(const Context& reqCtx,
                                                                     currentCookiePublicReadRequest& request,
                                                                     const currentCookieReader& reader) {
  auto [doc, consumed] = request.peek();
  onExit wipeDoc{[&doc] { doc = {}; }};
  auto spend = [&request] { (void)request.take("", currentCookiePublicBinding{}); };
  if (consumed || !currentCookiePublicReadValid(doc) || doc.agentInstanceId != id) {
    spend();
    return refuseCurrentCookie();
  }
  auto cap = lookup(reqCtx, doc.capabilityId);
  if (!cap) {
    spend();
    return refuseCurrentCookie();
  }
  currentCookiePipeRead pipeRead = [](const Context& readCtx, browserPipe& pipe) -> Result<json::Value> {
    json::Value result;
    if (auto r = pipe.call(readCtx, "Storage.getCookies", nullptr, &result); !r) return fail(r.error());
    return result;
  };
  return withFactsReader(reqCtx, **cap, &request, doc.permitId, reader, pipeRead);
}

// Spends the permit and the request before the pipe is used, then reads, decodes and counts. The
// permit is opened four times: before the read, after decoding, after the reader and after the
// audit entry. A read that begins 50 seconds after the issue and takes 10 is therefore refused.
Result<currentCookiePublicFacts> currentCookiePublicAgent::withFactsReader(
    const Context& reqCtx, currentCookiePublicCapability& cap, currentCookiePublicReadRequest* request,
    const std::string& permitId, const currentCookieReader& reader, const currentCookiePipeRead& pipeRead) {
  auto spend = [request] {
    if (request) (void)request->take("", currentCookiePublicBinding{});
  };
  if (!cap.live || !request || !reader || !pipeRead) {
    spend();
    return refuseCurrentCookie();
  }
  controlledLiveCookieRun& run = *cap.live;
  // Held for the whole read, so two reads of one run cannot overlap. The manager's mutex is
  // released during the pipe call, so a slow browser does not hold up other requests.
  std::unique_lock runLock(run.mu);
  {
    std::lock_guard lock(m.mu);
    if (!cap.validLocked(reqCtx)) {
      spend();
      return refuseCurrentCookie();
    }
  }
  auto found = cap.permits.find(permitId);
  if (found == cap.permits.end() || !found->second) {
    spend();
    return refuseCurrentCookie();
  }
  // A permit that reached this point is spent, whatever happens next.
  std::unique_ptr<currentCookiePublicPermit> permit = std::move(found->second);
  // Moved out and erased, so a later read naming the same permit finds nothing.
  cap.permits.erase(found);
  onExit discardPermit{[&permit] { permit->discard(); }};

  if (!request->take(permitId, cap.binding)) return refuseCurrentCookie();
  auto taken = permit->take(reqCtx);
  if (!taken) return refuseCurrentCookie();
  onExit wipeCipher{[&taken] { wipeBytes(taken->cipher); }};
  if (!(taken->binding == cap.binding)) return refuseCurrentCookie();

  auto [readCtx, readCancel] = withCancel(reqCtx);
  // Either end stops the read: the request's, through the parent context, or the run's, through
  // this call. Without it a stopped run would wait for the pipe call, as its retirement needs the
  // mutex held here.
  auto runEnds = afterFunc(run.ctx, readCancel);
  onExit endRead{[&] {
    (void)runEnds();
    readCancel();
  }};

  // Under the manager's mutex: the sealed permit opens for this binding now, and the capability
  // still holds for the read's own context.
  auto permitHoldsLocked = [&]() -> bool {
    // Opened afresh each time instead of keeping the first result, because the expiry has to be
    // judged by the clock at that moment.
    auto opened = openCurrentCookiePublicBinding(taken->cipher, taken->id, currentCookieUnixSeconds(), cap.binding);
    return opened && opened->binding == cap.binding && cap.validLocked(readCtx);
  };
  {
    std::lock_guard lock(m.mu);
    if (!permitHoldsLocked()) return refuseCurrentCookie();
  }

  const liveCookieReadBinding runBinding = cap.binding.run;
  // Records a failed read and gives the one refusal. It is called with the manager's mutex free,
  // and its own result is dropped because the read is refused either way. Refusals before this
  // point leave no such entry.
  auto failed = [&]() -> std::unexpected<Error> {
    (void)mutate(m.store, "cookies_local_current_run_read_failed", "profile", runBinding.profileID, readFailedDetail,
                 [](Database&) -> Result<void> { return {}; });
    return refuseCurrentCookie();
  };

  // Taken before the pipe call, and the end time after decoding, so the two times enclose the
  // moment the browser answered.
  const int64_t observedFrom = currentCookieUnixMillis();
  auto raw = pipeRead(readCtx, *run.pipe);
  if (!raw) return failed();
  // Set up only after the check, since there is a document to wipe only on success. It holds the
  // browser's answer and is wiped on every later way out.
  onExit wipeRaw{[&raw] { wipeJson(*raw); }};
  auto decoded = decodeParsedNativeLiveCookieProjection(*raw, currentCookieUnixSeconds());
  if (!decoded) return failed();
  onExit wipeRecords{[&decoded] { decoded->clear(); }};

  std::unique_lock lock(m.mu);
  if (!permitHoldsLocked()) {
    lock.unlock();
    return failed();
  }
  currentCookiePublicFacts facts;
  facts.agentInstanceId = cap.binding.agentInstanceID;
  facts.capabilityId = cap.binding.capabilityID;
  facts.profileId = runBinding.profileID;
  facts.runId = runBinding.runID;
  facts.operationId = runBinding.operationID;
  facts.profileUpdatedAt = runBinding.updatedAt;
  facts.browserId = runBinding.browserID;
  facts.browserVersion = runBinding.browserVersion;
  facts.observedFromUnixMilli = observedFrom;
  facts.observedUntilUnixMilli = currentCookieUnixMillis();
  facts.cookieCount = static_cast<int64_t>(decoded->records.size());
  // Session and persistent cookies add up to the cookie count, while partitioned ones are counted
  // on top of either kind: five cookies with two session and one partitioned give 5, 2, 3 and 1.
  for (const nativeLiveCookie& c : decoded->records) {
    if (c.session) {
      ++facts.sessionCount;
    } else {
      ++facts.persistentCount;
    }
    if (c.attributes.partitioned) ++facts.partitionCount;
  }
  // The reader runs with both mutexes held, so it must not take either of them, and a slow one
  // holds up the whole manager.
  if (!reader(decoded->records) || !permitHoldsLocked()) {
    lock.unlock();
    return failed();
  }
  // No facts without an audit entry: if the entry cannot be written, the read counts as failed.
  if (!mutate(m.store, "cookies_local_current_run_read_completed", "profile", runBinding.profileID,
              readCompletedDetail, [](Database&) -> Result<void> { return {}; })) {
    lock.unlock();
    return failed();
  }
  // A failure here leaves both a completed and a failed entry, because the read did end but its
  // facts are withheld.
  if (!permitHoldsLocked()) {
    lock.unlock();
    return failed();
  }
  return facts;
}

void currentCookiePublicAgent::close() {
  std::vector<std::shared_ptr<currentCookiePublicCapability>> collected;
  {
    std::unique_lock lock(m.mu);
    // Someone else has closed this agent or is doing so. A later caller waits for that close to
    // finish, so for it too the runs are over on return.
    if (service.currentCookieAuthority.get() != this) {
      const bool wasClosed = closed;
      lock.unlock();
      if (wasClosed) done.wait();
      return;
    }
    cancel();
    closed = true;
    service.currentCookieAuthority.reset();
    // Copied because retirement erases entries from the map, and because the waiting below must
    // happen without the mutex that retirement takes.
    for (auto& [capId, cap] : capabilities) collected.push_back(cap);
  }
  // A start that registers after the list was copied finds the authority gone, cancels its run and
  // closes it before its count drops, so the list needs no second look.
  starts.wait();
  // Cancelling the agent's context cancelled every run's context, which closes each pipe.
  for (const auto& cap : collected) {
    if (cap->live) cap->live->done.wait();
  }
  done.trigger();
}

// ---- Service ---------------------------------------------------------------------------------

Result<void> CurrentCookieService::initialize(const Context& ctx) {
  if (ctx.done()) return refuseCurrentCookie();
  std::lock_guard lock(manager_.mu);
  if (manager_.closing || currentCookieAuthority) return refuseCurrentCookie();
  auto [agentCtx, agentCancel] = withCancel(ctx);
  // Held twice: the authority decides whether the agent may act and is cleared by its close, while
  // agent_ stays, so that a second close still finds the agent to wait for.
  agent_ = std::make_shared<currentCookiePublicAgent>(*this, manager_, agentCtx, agentCancel);
  currentCookieAuthority = agent_;
  return {};
}

void CurrentCookieService::close() {
  std::shared_ptr<currentCookiePublicAgent> agent;
  {
    std::lock_guard lock(manager_.mu);
    agent = agent_;
  }
  // Called without the lock, as the agent takes the same mutex itself.
  if (agent) agent->close();
}

// Routes one action and returns the reply document with a check that can be run again under a
// later context; a start also returns the means to close its run. In this method runId carries the
// capability id, which is why it is compared with capabilityId and looked up in the capability
// map.
Result<currentCookieAPIReply> CurrentCookieService::perform(const Context& ctx, std::string_view action,
                                                            const std::string& runId, std::string& body) {
  // Empties the caller's own string on every way out, a failed parse and an unknown action
  // included, so the body cannot be used after this call.
  onExit wipeBody{[&body] { wipeText(body); }};
  std::shared_ptr<currentCookiePublicAgent> agent;
  {
    std::lock_guard lock(manager_.mu);
    agent = agent_;
  }
  if (!agent) return refuseCurrentCookie();

  if (action == "start") {
    auto request = parseCurrentCookiePublicStartRequest(body);
    if (!request) return fail(request.error());
    auto cap = agent->start(ctx, **request);
    if (!cap) return fail(cap.error());
    std::shared_ptr<controlledLiveCookieRun> live = (*cap)->live;
    // Until the reply is handed back, every failure closes the run it started.
    auto abort = [live] {
      if (live) live->close();
    };
    auto permitId = (*cap)->issue(ctx, true);
    if (!permitId) {
      abort();
      return fail(permitId.error());
    }
    auto expires = (*cap)->httpPermit(ctx, *permitId);
    if (!expires) {
      abort();
      return fail(expires.error());
    }
    auto preview = agent->preview(ctx, (*cap)->binding.capabilityID);
    if (!preview) {
      abort();
      return fail(preview.error());
    }
    // Turns the preview into a start receipt: only the format changes, and the two permit members
    // are added.
    preview->format = std::string(currentCookieReceiptFormat);
    preview->permitId = *permitId;
    preview->permitExpiresUnix = *expires;
    std::shared_ptr<currentCookiePublicCapability> capability = *cap;
    // The check asks for the permit itself, so the receipt stops holding once the permit is spent,
    // replaced or 60 seconds old.
    return currentCookieAPIReply{
        preview->toJson(),
        [capability, id = *permitId](const Context& c) { return capability->httpPermit(c, id).has_value(); },
        abort};
  }

  if (action == "preview") {
    auto preview = agent->preview(ctx, runId);
    if (!preview) return fail(preview.error());
    auto cap = agent->lookup(ctx, runId);
    if (!cap) return fail(cap.error());
    std::shared_ptr<currentCookiePublicCapability> capability = *cap;
    return currentCookieAPIReply{preview->toJson(), [capability](const Context& c) { return capability->httpOwner(c); },
                                 nullptr};
  }

  if (action == "read") {
    auto request = parseCurrentCookiePublicReadRequest(body);
    if (!request) return fail(request.error());
    auto spend = [&request] { (void)(*request)->take("", currentCookiePublicBinding{}); };
    auto [doc, consumed] = (*request)->peek();
    const std::string permitId = doc.permitId;
    // Both ids in the document must agree with the address of the call and with this agent before
    // anything is looked up; a mismatch spends the request.
    const bool named = doc.capabilityId == runId && doc.agentInstanceId == agent->id;
    doc = {};
    if (!named) {
      spend();
      return refuseCurrentCookie();
    }
    auto cap = agent->lookup(ctx, runId);
    if (!cap) {
      spend();
      return fail(cap.error());
    }
    // Learns the expiry while the permit still exists, since the read below removes it.
    auto expires = (*cap)->httpPermit(ctx, permitId);
    if (!expires) {
      spend();
      return fail(expires.error());
    }
    // The reader accepts the records and does nothing with them, so only the counts leave this
    // call.
    auto facts = agent->withFacts(ctx, **request, [](const std::vector<nativeLiveCookie>&) -> Result<void> { return {}; });
    if (!facts) return fail(facts.error());
    std::shared_ptr<currentCookiePublicCapability> capability = *cap;
    const int64_t expiresUnix = *expires;
    // Cannot ask httpPermit, because the permit is spent by now; the remembered expiry stands in
    // for it, next to the capability check.
    return currentCookieAPIReply{json::toValue(*facts),
                                 [capability, expiresUnix](const Context& c) {
                                   return currentCookieUnixSeconds() < expiresUnix && capability->httpOwner(c);
                                 },
                                 nullptr};
  }

  if (action == "stop") {
    auto stop = parseCurrentCookieStop(body);
    if (!stop) return fail(stop.error());
    if (stop->agentInstanceId != agent->id || stop->capabilityId != runId) return refuseCurrentCookie();
    auto cap = agent->lookup(ctx, runId);
    if (!cap) return fail(cap.error());
    std::shared_ptr<currentCookiePublicCapability> capability = *cap;
    std::shared_ptr<controlledLiveCookieRun> live = capability->live;
    currentCookiePublicBinding bound;
    {
      std::lock_guard runLock(live->mu);
      std::lock_guard lock(manager_.mu);
      const bool allowed = capability->validLocked(ctx) && capability->binding.run.runID == stop->runId;
      if (!allowed) return refuseCurrentCookie();
      bound = capability->binding;
      // Cancelled under the same locks as the check, so the run that is stopped is the one that
      // was checked. The binding is copied first, for the reply and its later check.
      live->cancel();
    }
    // Waits with both mutexes free, as retirement needs them, and in steps of 50 milliseconds so
    // that the end of the request is noticed. Giving up here refuses the reply but does not take
    // back the cancel.
    while (!live->done.waitFor(std::chrono::milliseconds(50))) {
      if (ctx.done()) return refuseCurrentCookie();
    }
    currentCookieStopFacts facts;
    facts.agentInstanceId = bound.agentInstanceID;
    facts.capabilityId = bound.capabilityID;
    facts.profileId = bound.run.profileID;
    facts.runId = bound.run.runID;
    Manager& m = manager_;
    return currentCookieAPIReply{
        json::toValue(facts),
        [agent, capability, live, bound, &m](const Context& c) {
          std::lock_guard lock(m.mu);
          // The opposite of the other checks: the capability must be retired while the agent is
          // still valid. After that the browser process must be gone and the run history must
          // agree.
          if (!agent->validLocked(c) || !capability->retired) return false;
          if (live->pipe && live->pipe->process() && live->pipe->process()->alive()) return false;
          auto row = m.store.withConnection([&](Database& db) {
            const SqlValue args[] = {bound.run.runID, bound.run.profileID};
            return db.queryRow("SELECT pid,stopped_at FROM run_history WHERE run_id=? AND profile_id=?", args);
          });
          if (!row || !*row) return false;
          const SqlValue& stoppedAt = (**row)[1];
          // The stored row must carry the pid of this run and a stop time that is text and not
          // empty; a null stop time means the run has not been recorded as ended.
          return intOf((**row)[0]) == bound.run.pid && std::holds_alternative<std::string>(stoppedAt) &&
                 !textOf(stoppedAt).empty();
        },
        nullptr};
  }

  // An unknown action gets the same refusal as an invalid document.
  return refuseCurrentCookie();
}

}  // namespace halvestra
