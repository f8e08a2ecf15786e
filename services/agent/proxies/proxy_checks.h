// Proxy check batches: up to 20 stored proxies probed one after another for their exit address,
// kept in memory for the rest of the agent process. The preflight reads every row in one
// read-only transaction; the worker reads each row again just before and just after its probe,
// so a result is recorded only for a proxy that did not change meanwhile. Nothing is written to
// the database; a batch is never retried, resumed or replayed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/proxies.h"
#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "proxyprobe/proxy_probe.h"

namespace halvestra {

class Manager;
class ProxyService;
class Store;

struct proxyCheckItem {
  int64_t index = 0;
  std::string proxyId;
  std::string name;
  std::string scheme;
  std::string host;
  int64_t port = 0;
  bool hasCredentials = false;
  std::string state;
  bool callStarted = false;
  std::string checkedAt;
  int64_t latencyMs = 0;
  std::string exitIp;
  std::string message;

  template <class F>
  void fields(F&& f) {
    f("index", index);
    f("proxyId", proxyId);
    f("name", name);
    f("scheme", scheme);
    f("host", host);
    f("port", port);
    f("hasCredentials", hasCredentials);
    f("state", state);
    f("callStarted", callStarted);
    f("checkedAt", checkedAt);
    f("latencyMs", latencyMs);
    f("exitIp", exitIp);
    f("message", message);
  }
};

struct proxyCheckFacts {
  std::string id;
  std::string requestKey;
  std::string state;
  int64_t createdUnix = 0;
  int64_t deadlineUnix = 0;
  int64_t finishedUnix = 0;
  int64_t total = 0;
  bool preflightComplete = false;
  bool cancelRequested = false;
  bool resourcesRetired = false;
  std::vector<proxyCheckItem> items;
  std::string scope;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("requestKey", requestKey);
    f("state", state);
    f("createdUnix", createdUnix);
    f("deadlineUnix", deadlineUnix);
    f("finishedUnix", finishedUnix);
    f("total", total);
    f("preflightComplete", preflightComplete);
    f("cancelRequested", cancelRequested);
    f("resourcesRetired", resourcesRetired);
    f("items", items);
    f("scope", scope);
  }
};

// One row as the preflight read it: the proxy with its opened credentials, and the sealed bytes
// exactly as stored. Wiped by its owner when done.
struct proxyCheckSnapshot {
  RuntimeProxy proxy;
  std::vector<uint8_t> cipher;
  void wipe();
};

struct proxyCheckTask {
  proxyCheckFacts facts;
  std::vector<std::string> ids;
  Context ctx;
  CancelFunc cancel;
  Latch done;
};

inline constexpr std::string_view proxyCheckInvalidMessage =
    "检测只接受本次请求键和最多20个不同代理ID；不会猜测或重放请求";
inline constexpr std::string_view proxyCheckClosingMessage = "本次代理检测正在关闭";
inline constexpr std::string_view proxyCheckUnfinishedMessage = "本项未取得完整检测结果，不会自动重试";

apiError proxyCheckInvalid();

// The probe: (token, proxy with opened credentials) -> result, or an error when the
// configuration was refused or a connection could not be closed.
using proxyCheckProbe = std::function<Result<ProxyTest>(const Context&, const RuntimeProxy&)>;
// Writes the facts as the answer; remembers whether it wrote.
using proxyCheckReply = std::function<Result<void>(const proxyCheckFacts&)>;

class proxyCheckService {
 public:
  proxyCheckService(ProxyService& proxies, Store& store, proxyCheckProbe probe);
  ~proxyCheckService();
  proxyCheckService(const proxyCheckService&) = delete;
  proxyCheckService& operator=(const proxyCheckService&) = delete;

  struct Registration {
    Context ctx;
    CancelFunc release;
  };
  Result<Registration> registerRequest(const Context& requestCtx);
  std::shared_ptr<Latch> close();
  Result<std::pair<std::shared_ptr<proxyCheckTask>, bool>> create(const std::string& requestKey,
                                                                  const std::vector<std::string>& ids);
  Result<void> start(const Context& registered, const std::string& requestKey, const std::vector<std::string>& ids,
                     const proxyCheckReply& reply);
  Result<void> query(const std::string& requestKey, bool cancel, const proxyCheckReply& reply);
  proxyCheckFacts snapshot(const proxyCheckTask& task);

  // The proxy service that holds this one, and its manager.
  ProxyService& proxies;
  Manager& manager;
  Store& store;

 private:
  void finish(proxyCheckTask& task, const std::string& outcome, bool retired);
  Result<std::vector<proxyCheckSnapshot>> preflight(const Context& ctx, const std::vector<std::string>& ids);
  bool unchanged(const Context& ctx, const proxyCheckSnapshot& snapshot);
  void run(std::shared_ptr<proxyCheckTask> task, std::vector<proxyCheckSnapshot> snapshots);
  void signalClosedLocked();

  std::mutex mu_;
  bool closing_ = false;
  std::map<std::string, CancelFunc> requests_;
  std::map<std::string, std::shared_ptr<proxyCheckTask>> tasks_;
  std::shared_ptr<proxyCheckTask> active_;
  int64_t requestCount_ = 0;  // registered requests (the request wait group)
  int64_t workerCount_ = 0;   // batches that have not ended (the worker wait group)
  std::shared_ptr<Latch> closed_;
  proxyCheckProbe probe_;
  // Last member: destroyed first, so each worker thread is joined before what it uses goes.
  std::vector<std::jthread> workers_;
};

// Identifier form of the key and 1 to 20 distinct ids of identifier form.
bool proxyCheckIDs(const std::string& requestKey, const std::vector<std::string>& ids);

// One proxy row checked and opened; any failure is 422 "proxy_check_invalid" except scan errors.
Result<proxyCheckSnapshot> readProxyCheckRow(const Context& ctx, Database& db, const std::string& proxyId);

// The probe of the running agent: the lookup through the proxy's own dialer on a tracked
// transport that is closed and waited for before it returns.
Result<ProxyTest> testOwnedProxy(const Context& ctx, const RuntimeProxy& proxy, std::string_view lookupURL);

// Built by start-up with testOwnedProxy and the manager's lookup address.
std::shared_ptr<proxyCheckService> newProxyCheckService(ProxyService& proxies);

// Closes the proxy service's check service; an already fired latch without one.
std::shared_ptr<Latch> proxyChecksClosing(ProxyService* proxies);

}  // namespace halvestra
