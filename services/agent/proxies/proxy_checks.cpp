/*
 * Runs batches of proxy probes held in memory. A batch is filed under its request key, its rows
 * are read and the reply is sent, and a worker thread then probes the rows in order. One mutex
 * guards the batch table, the facts, the counters and the closing state, and it is not held during
 * database reads, probes or replies. Only one batch is active at a time, and it stays active after
 * a probe that returned an error. Each new batch ends in finish, which settles its open items,
 * wakes its waiters and may complete a pending close.
 */
#include "proxies/proxy_checks.h"

#include <chrono>
#include <set>
#include <utility>

#include "core/audit.h"
#include "core/ids.h"
#include "core/store.h"
#include "core/strict_json.h"
#include "internal/secretstore/secretstore.h"
#include "proxies/proxy_service.h"
#include "runtime/manager.h"

namespace halvestra {
namespace {

constexpr size_t maxIds = 20;
constexpr size_t maxBatches = 8;
// The same limit stands as 240 in the deadlineUnix that create reports, so the two values have to
// change together.
constexpr auto batchLimit = std::chrono::seconds(240);

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(currentTime().time_since_epoch()).count();
}

void wipeBytes(std::vector<uint8_t>& b) {
  if (!b.empty()) secureWipe(b.data(), b.size());
  b.clear();
}
void wipeText(std::string& s) {
  if (!s.empty()) secureWipe(s.data(), s.size());
  s.clear();
}

void wipeAll(std::vector<proxyCheckSnapshot>& snapshots) {
  for (proxyCheckSnapshot& s : snapshots) s.wipe();
}

// The stored settings must already be what normalize makes of them.
bool canonicalSettings(const ProxyInput& stored) {
  // normalize edits its argument, so it works on a copy and the result is compared with the stored
  // text. A row whose scheme was stored as HTTP does not pass.
  ProxyInput copy = stored;
  const bool ok = normalize(copy) && copy.name == stored.name && copy.scheme == stored.scheme &&
                  copy.host == stored.host && copy.port == stored.port && copy.username == stored.username &&
                  copy.password == stored.password;
  // The copy can hold a clear username and password, so it is wiped whatever the comparison gave.
  wipeText(copy.username);
  wipeText(copy.password);
  return ok;
}

}  // namespace

void proxyCheckSnapshot::wipe() {
  proxy.username.wipe();
  proxy.password.wipe();
  wipeBytes(cipher);
}

apiError proxyCheckInvalid() { return apiError{422, "proxy_check_invalid", std::string(proxyCheckInvalidMessage)}; }

bool proxyCheckIDs(const std::string& requestKey, const std::vector<std::string>& ids) {
  if (!isID(requestKey) || ids.empty() || ids.size() > maxIds) return false;
  // The set holds views into the strings of ids, which outlive it here.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    // insert reports false for a repeat, so {a, a} is refused at the second a.
    if (!isID(id) || !seen.insert(id).second) return false;
  }
  return true;
}

// Reads each column by its expected type: a value of another type gives a null pointer and is
// refused, never converted. The settings are checked before the credentials are opened and once
// more with them filled in.
Result<proxyCheckSnapshot> readProxyCheckRow(const Context& ctx, Database& db, const std::string& proxyId) {
  const SqlValue args[] = {proxyId};
  auto row = requireRow(db.queryRow(
      "SELECT id,name,scheme,host,port,created_at,updated_at,credentials FROM proxies WHERE id=?", args));
  // Passed on as it came. start answers proxyCheckInvalid for whatever the preflight returned,
  // while unchanged counts it as a change.
  if (!row) return fail(row.error());
  const Row& r = *row;
  const auto* id = std::get_if<std::string>(&r[0]);
  const auto* name = std::get_if<std::string>(&r[1]);
  const auto* scheme = std::get_if<std::string>(&r[2]);
  const auto* host = std::get_if<std::string>(&r[3]);
  const auto* port = std::get_if<int64_t>(&r[4]);
  const auto* created = std::get_if<std::string>(&r[5]);
  const auto* updated = std::get_if<std::string>(&r[6]);
  // Only NULL means a proxy without credentials. A text or number in this column sets the flag but
  // leaves sealed null, and the row is refused below.
  const bool hasCredentials = !std::holds_alternative<std::monostate>(r[7]);
  const auto* sealed = std::get_if<Blob>(&r[7]);
  if (!id || !name || !scheme || !host || !port || !created || !updated || (hasCredentials && !sealed) ||
      *id != proxyId) {
    return fail(proxyCheckInvalid());
  }
  proxyCheckSnapshot out;
  Proxy& p = out.proxy.proxy;
  p.id = *id;
  p.name = *name;
  p.scheme = *scheme;
  p.host = *host;
  p.port = *port;
  p.createdAt = *created;
  p.updatedAt = *updated;
  p.hasCredentials = hasCredentials;
  if (!canonicalSettings(p)) return fail(proxyCheckInvalid());
  if (hasCredentials) {
    out.cipher = *sealed;
    auto plain = secretstore::Unprotect(out.cipher);
    if (!plain) {
      out.wipe();
      return fail(proxyCheckInvalid());
    }
    const std::string_view text = plain->view();
    // The opened text must hold exactly the two keys, and both values must be non-empty, so a
    // username without a password is refused.
    if (!cookieImportLosslessJSON(text) || !cookieImportUniqueJSON(text) ||
        !exactCookieJSON(text, {"username", "password"}) ||
        !decodeProxyCredentials(plain->bytes(), out.proxy.username, out.proxy.password) ||
        out.proxy.username.empty() || out.proxy.password.empty()) {
      out.wipe();
      return fail(proxyCheckInvalid());
    }
    // The first pass saw no username or password, since p never receives them. This second pass
    // covers them in plain strings that are wiped right after.
    ProxyInput filled = p;
    filled.username = std::string(out.proxy.username.view());
    filled.password = std::string(out.proxy.password.view());
    const bool ok = canonicalSettings(filled);
    wipeText(filled.username);
    wipeText(filled.password);
    if (!ok) {
      out.wipe();
      return fail(proxyCheckInvalid());
    }
  }
  (void)ctx;
  return out;
}

Result<ProxyTest> testOwnedProxy(const Context& ctx, const RuntimeProxy& proxy, std::string_view lookupURL) {
  // The tracked path: every dial and connection of the probe is ended and waited for before the
  // result is reported, and a connection that cannot be closed is the probe's error.
  return testVIPProxyConfig(ctx, proxyTestConfig(proxy), lookupURL);
}

proxyCheckService::proxyCheckService(ProxyService& proxies, Store& store, proxyCheckProbe probe)
    : proxies(proxies), manager(proxies.manager), store(store), probe_(std::move(probe)) {}

proxyCheckService::~proxyCheckService() = default;

// The caller holds mu_. Release, close and finish each call this, because any of them can be the
// step that brings the last count to zero.
void proxyCheckService::signalClosedLocked() {
  if (closing_ && closed_ && requestCount_ == 0 && workerCount_ == 0) closed_->trigger();
}

// Registers a request so that close can cancel it and wait for it. The caller has to run release,
// or the latch of a later close never fires.
Result<proxyCheckService::Registration> proxyCheckService::registerRequest(const Context& requestCtx) {
  {
    // This lock is dropped before mu_ is taken, so the two are never held together here.
    std::lock_guard lock(manager.mu);
    // Refuses when the manager is closing, when proxies no longer holds this very service, or when
    // the service was built on a different store.
    if (manager.closingLocked() || proxies.proxyChecks.get() != this || &manager.store != &store) {
      return fail(conflict("本次代理检测服务已失效"));
    }
  }
  std::lock_guard lock(mu_);
  if (closing_) return fail(conflict(std::string(proxyCheckClosingMessage)));
  auto [ctx, cancel] = withCancel(requestCtx);
  const std::string id = newID();
  requests_[id] = cancel;
  ++requestCount_;
  // Captures this without owning it, so the service must outlive the release. A second run finds
  // no entry and leaves the count alone.
  CancelFunc release = [this, id, cancel]() {
    cancel();
    std::lock_guard lock(mu_);
    if (requests_.erase(id) == 1) {
      --requestCount_;
      signalClosedLocked();
    }
  };
  return Registration{ctx, std::move(release)};
}

// Does not wait: the caller waits on the returned latch, and repeated calls return the same one.
// With no request and no batch open it has fired before the return.
std::shared_ptr<Latch> proxyCheckService::close() {
  std::lock_guard lock(mu_);
  closing_ = true;
  if (!closed_) closed_ = std::make_shared<Latch>();
  for (const auto& [id, cancel] : requests_) cancel();
  for (const auto& [key, task] : tasks_) task->cancel();
  signalClosedLocked();
  return closed_;
}

// Returns the batch and whether it is new. Whoever receives true must bring the batch to finish,
// otherwise active_ blocks new batches and close never completes.
Result<std::pair<std::shared_ptr<proxyCheckTask>, bool>> proxyCheckService::create(
    const std::string& requestKey, const std::vector<std::string>& ids) {
  if (!proxyCheckIDs(requestKey, ids)) return fail(proxyCheckInvalid());
  std::lock_guard lock(mu_);
  if (closing_) return fail(conflict("检测服务正在关闭"));
  // Known keys are looked up before the active batch and the limit are tested, so a repeat is
  // still answered in both cases. Order counts: {a, b} and {b, a} are different requests.
  if (auto it = tasks_.find(requestKey); it != tasks_.end()) {
    if (it->second->ids == ids) return std::pair{it->second, false};
    return fail(conflict("请求键已用于不同代理序列"));
  }
  if (active_) return fail(conflict("上一批检测资源尚未退出"));
  // Entries are never removed from tasks_, so batches that failed their preflight count towards
  // the eight too.
  if (tasks_.size() >= maxBatches) {
    return fail(conflict("本次Agent已保留8次检测尝试，请保留结果；不会自动删除或重试"));
  }
  auto task = std::make_shared<proxyCheckTask>();
  // The time starts here, so the preflight and the reply use up part of the 240 seconds.
  auto [ctx, cancel] = withTimeout(Context::background(), batchLimit);
  task->ctx = ctx;
  task->cancel = cancel;
  task->ids = ids;
  proxyCheckFacts& f = task->facts;
  f.id = newID();
  f.requestKey = requestKey;
  f.state = "queued";
  f.createdUnix = unixNow();
  f.deadlineUnix = f.createdUnix + 240;
  f.total = static_cast<int64_t>(ids.size());
  f.scope = "current-agent-proxy-checks";
  for (size_t i = 0; i < ids.size(); ++i) {
    proxyCheckItem item;
    item.index = static_cast<int64_t>(i + 1);
    item.proxyId = ids[i];
    item.state = "pending";
    f.items.push_back(std::move(item));
  }
  tasks_[requestKey] = task;
  active_ = task;
  // Counted from the filing, not from the thread's start, so close also waits for a batch that is
  // still in its preflight.
  ++workerCount_;
  return std::pair{task, true};
}

proxyCheckFacts proxyCheckService::snapshot(const proxyCheckTask& task) {
  std::lock_guard lock(mu_);
  return task.facts;
}

// Settles only items without a result. A batch of three cancelled during its second probe ends as
// passed, cancelled, not_checked.
void proxyCheckService::finish(proxyCheckTask& task, const std::string& outcome, bool retired) {
  std::lock_guard lock(mu_);
  for (proxyCheckItem& item : task.facts.items) {
    if (item.state != "pending" && item.state != "checking") continue;
    if (!item.callStarted) {
      item.state = "not_checked";
    } else if (!retired) {
      item.state = "unknown";
    } else if (outcome == "cancelled") {
      item.state = "cancelled";
    } else {
      item.state = "failed";
    }
    item.message = std::string(proxyCheckUnfinishedMessage);
  }
  task.facts.state = outcome;
  task.facts.resourcesRetired = retired;
  // Without this, finishedUnix stays 0 and active_ stays set, and create then refuses new batches
  // for as long as this service lives.
  if (retired) {
    task.facts.finishedUnix = unixNow();
    if (active_.get() == &task) active_.reset();
  }
  task.cancel();
  // Triggered under mu_ after the facts are final, so a waiter that takes a snapshot next sees the
  // final states.
  task.done.trigger();
  // Counted down for an unretired batch as well, so cleanup_pending does not hold back the close
  // latch.
  --workerCount_;
  signalClosedLocked();
}

// One transaction gives the whole batch a single view of the table. Nothing is written, so there
// is no commit.
Result<std::vector<proxyCheckSnapshot>> proxyCheckService::preflight(const Context& ctx,
                                                                     const std::vector<std::string>& ids) {
  return store.withConnection([&](Database& db) -> Result<std::vector<proxyCheckSnapshot>> {
    auto tx = Transaction::begin(db, "BEGIN");
    if (!tx) return fail(tx.error());
    std::vector<proxyCheckSnapshot> out;
    for (const std::string& id : ids) {
      auto snap = readProxyCheckRow(ctx, db, id);
      if (!snap) {
        // Rows read earlier already hold opened credentials.
        wipeAll(out);
        return fail(snap.error());
      }
      out.push_back(std::move(*snap));
    }
    if (auto err = ctx.err()) {
      wipeAll(out);
      return fail(*err);
    }
    return out;
  });
}

// Reads the row again and compares settings, stamps, opened credentials and sealed bytes. A row
// that is gone or can no longer be read counts as changed.
bool proxyCheckService::unchanged(const Context& ctx, const proxyCheckSnapshot& snapshot) {
  auto again = store.withConnection([&](Database& db) { return readProxyCheckRow(ctx, db, snapshot.proxy.proxy.id); });
  if (!again) return false;
  const Proxy& a = again->proxy.proxy;
  const Proxy& b = snapshot.proxy.proxy;
  const bool same = a.id == b.id && a.name == b.name && a.scheme == b.scheme && a.host == b.host && a.port == b.port &&
                    a.clearCredentials == b.clearCredentials && a.createdAt == b.createdAt &&
                    a.updatedAt == b.updatedAt && a.hasCredentials == b.hasCredentials &&
                    again->proxy.username.view() == snapshot.proxy.username.view() &&
                    again->proxy.password.view() == snapshot.proxy.password.view() && again->cipher == snapshot.cipher;
  again->wipe();
  return same;
}

// Replies before the worker exists, so a new batch is first reported as queued. A failure after
// create leaves the batch filed, and repeating the key then returns that batch.
Result<void> proxyCheckService::start(const Context& registered, const std::string& requestKey,
                                      const std::vector<std::string>& ids, const proxyCheckReply& reply) {
  auto created = create(requestKey, ids);
  if (!created) return fail(created.error());
  auto [task, isNew] = *created;
  if (!isNew) return reply(snapshot(*task));

  // The preflight also ends with the batch: a cancel, the closing, the deadline.
  auto [pctx, pcancel] = withCancel(registered);
  auto stopLink = afterFunc(task->ctx, pcancel);
  std::vector<proxyCheckSnapshot> snapshots;
  // Always ends the batch as retired, because no probe has been called at this stage.
  auto endHere = [&](const std::string& outcome) {
    wipeAll(snapshots);
    pcancel();
    stopLink();
    finish(*task, outcome, true);
  };

  auto read = preflight(pctx, ids);
  if (!read) {
    // The caller gets the same error either way; only the facts tell a cancel from a bad row.
    endHere(pctx.done() ? "cancelled" : "failed");
    return fail(proxyCheckInvalid());
  }
  snapshots = std::move(*read);
  {
    std::lock_guard lock(mu_);
    task->facts.preflightComplete = true;
    // The preflight keeps the order of ids, so index i names the same proxy in snapshots, ids and
    // items. The worker relies on this too.
    for (size_t i = 0; i < snapshots.size(); ++i) {
      const Proxy& p = snapshots[i].proxy.proxy;
      proxyCheckItem& item = task->facts.items[i];
      item = proxyCheckItem{};
      item.index = static_cast<int64_t>(i + 1);
      item.proxyId = ids[i];
      item.name = p.name;
      item.scheme = p.scheme;
      item.host = p.host;
      item.port = p.port;
      item.hasCredentials = p.hasCredentials;
      item.state = "pending";
    }
  }
  if (auto err = pctx.err()) {
    endHere("cancelled");
    return fail(*err);
  }
  // If the answer cannot be delivered, the batch is cancelled without a single probe.
  if (auto r = reply(snapshot(*task)); !r) {
    endHere("cancelled");
    return fail(r.error());
  }
  if (auto err = pctx.err()) {
    endHere("cancelled");
    return fail(*err);
  }
  // Detaches the batch from the request: from here only a cancel by key, the closing or the
  // deadline stops it.
  pcancel();
  stopLink();
  // The new thread's first step takes mu_, so it waits until it has been stored in workers_. Ended
  // threads stay there until the service is destroyed.
  std::lock_guard lock(mu_);
  workers_.emplace_back([this, task, owned = std::move(snapshots)]() mutable { run(task, std::move(owned)); });
  return {};
}

// The first break ends the batch, and finish marks the items behind it not_checked. A probe that
// returns a result with ok false is no break: its item is failed and the next one is probed.
void proxyCheckService::run(std::shared_ptr<proxyCheckTask> task, std::vector<proxyCheckSnapshot> snapshots) {
  std::string outcome = "completed";
  bool retired = true;
  const Context& ctx = task->ctx;
  {
    std::lock_guard lock(mu_);
    task->facts.state = "running";
  }
  for (size_t i = 0; i < snapshots.size(); ++i) {
    if (ctx.done()) {
      outcome = "cancelled";
      break;
    }
    if (!unchanged(ctx, snapshots[i])) {
      // unchanged also returns false when the read itself fails, so the context decides which
      // outcome is reported.
      outcome = ctx.done() ? "cancelled" : "failed";
      break;
    }
    {
      std::lock_guard lock(mu_);
      task->facts.items[i].state = "checking";
      // Set before the call, so finish can tell a probe that began from one that never did.
      task->facts.items[i].callStarted = true;
    }
    auto result = probe_(ctx, snapshots[i].proxy);
    if (!result) {
      outcome = "cleanup_pending";
      retired = false;
      break;
    }
    // A result that arrives after the cancel is dropped, even a passed one.
    if (ctx.done()) {
      outcome = "cancelled";
      break;
    }
    if (!unchanged(ctx, snapshots[i])) {
      outcome = ctx.done() ? "cancelled" : "failed";
      break;
    }
    std::lock_guard lock(mu_);
    proxyCheckItem& item = task->facts.items[i];
    item.state = result->ok ? "passed" : "failed";
    item.checkedAt = result->checkedAt;
    item.latencyMs = result->latencyMs;
    item.exitIp = result->exitIp;
    item.message = result->message;
  }
  // Wiped before finish, so the opened credentials held here are gone by the time a waiter wakes.
  wipeAll(snapshots);
  finish(*task, outcome, retired);
}

// The reply comes after mu_ is released, because snapshot takes it again. A cancel does not wait
// for the worker, so the answer may still say running.
Result<void> proxyCheckService::query(const std::string& requestKey, bool cancel, const proxyCheckReply& reply) {
  if (!isID(requestKey)) return fail(proxyCheckInvalid());
  std::shared_ptr<proxyCheckTask> task;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(requestKey);
    if (it != tasks_.end()) {
      task = it->second;
      if (cancel) {
        task->facts.cancelRequested = true;
        task->cancel();
      }
    }
  }
  if (!task) return fail(notFound());
  return reply(snapshot(*task));
}

std::shared_ptr<proxyCheckService> newProxyCheckService(ProxyService& proxies) {
  const std::string lookup = proxies.manager.outside.addressLookupURL;
  return std::make_shared<proxyCheckService>(
      proxies, proxies.manager.store,
      [lookup](const Context& ctx, const RuntimeProxy& proxy) { return testOwnedProxy(ctx, proxy, lookup); });
}

std::shared_ptr<Latch> proxyChecksClosing(ProxyService* proxies) {
  std::shared_ptr<proxyCheckService> service;
  if (proxies != nullptr) {
    // The pointer is copied under the manager's lock and close runs after it is dropped. The copy
    // keeps the service alive meanwhile.
    std::lock_guard lock(proxies->manager.mu);
    service = proxies->proxyChecks;
  }
  if (!service) {
    auto fired = std::make_shared<Latch>();
    fired->trigger();
    return fired;
  }
  return service->close();
}

}  // namespace halvestra
