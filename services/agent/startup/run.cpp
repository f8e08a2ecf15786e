#include "startup/run.h"

#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/server.h"
#include "cache/cache_restore.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "core/outside_services.h"
#include "cookiebatch/publication/batch_publication_tasks.h"
#include "cookiebatch/gates/batch_gate_task.h"
#include "cookiebatch/recovery/batch_recovery_tasks.h"
#include "cookiebatch/sources/batch_task_tables.h"
#include "cookies/export/cookie_export_service.h"
#include "proxies/proxy_families.h"
#include "cookies/import/cookie_import_store.h"
#include "cookies/rehearsal/rehearsal_tasks.h"
#include "startup/family_services.h"
#include "startup/local_services.h"
#include "core/startup_events.h"
#include "core/store.h"
#include "internal/base/context.h"
#include "internal/base/scope_exit.h"
#include "internal/base/sync.h"
#include "internal/platform/console.h"
#include "internal/platform/interrupt.h"
#include "internal/platform/memory.h"
#include "internal/platform/open_files.h"
#include "internal/platform/window_manager.h"
#include "runtime/manager.h"

namespace halvestra {

namespace {

constexpr auto shutdownGrace = std::chrono::seconds(15);

const StartupError dataRootInvalid{"data_root_invalid",
                                   "数据目录无效或不可访问，请使用本产品允许的数据目录。"};
const StartupError dataRootLocked{"data_root_locked",
                                  "数据目录正在使用或无法锁定。请关闭使用该目录的客户端后重试。"};
const StartupError operationRecoveryFailed{"operation_recovery_failed",
                                           "无法核对上次任务和运行记录，请保留数据后重试"};
const StartupError currentCookieServiceFailed{"current_cookie_service_failed",
                                              "无法建立本次本地只读权限，请保留数据后重试"};
const StartupError batchPublicationServiceFailed{"batch_publication_service_failed",
                                                 "无法建立本次批量来源权限，请保留数据后重试"};
const StartupError batchRecoveryCreateServiceFailed{"batch_recovery_create_service_failed",
                                                    "无法建立本次原树恢复权限，请保留数据后重试"};
const StartupError batchGateCreateServiceFailed{"batch_gate_create_service_failed",
                                                "无法建立本次门禁处置权限，请保留数据后重试"};

constexpr std::string_view databaseCheckStage = "database_check";
constexpr std::string_view databaseCheckMessage = "正在检查本地数据库版本与完整性";
constexpr std::string_view browserDiscoveryStage = "browser_discovery";
constexpr std::string_view browserDiscoveryMessage = "正在验证已安装浏览器";

// What ends the wait: the interrupt, the shutdown latch, or the server's single result. Every
// sender only sets its slot and notifies, so none of them ever blocks.
class WakeUp {
 public:
  void interrupt() { set([this] { interrupted_ = true; }); }
  void shutdownRequested() { set([this] { latched_ = true; }); }
  void served(Result<void> r) { set([&] { served_.emplace(std::move(r)); }); }

  bool hasServed() {
    std::lock_guard lock(mu_);
    return served_.has_value();
  }

  // Blocks until something arrived; returns the server's result when that came first (or along
  // with another), otherwise nothing.
  std::optional<Result<void>> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return interrupted_ || latched_ || served_.has_value(); });
    return served_;
  }

 private:
  template <class F>
  void set(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool interrupted_ = false;
  bool latched_ = false;
  std::optional<Result<void>> served_;
};

// The background task that serves the listener. Joined when it goes out of scope; if the server
// has not returned by then it is closed first, so the join cannot hang.
class ServeTask {
 public:
  ServeTask(api::HttpServer& server, api::Listener& listener, WakeUp& wake)
      : server_(server), wake_(wake) {
    thread_ = std::thread([this, &listener] { wake_.served(server_.serve(listener)); });
  }
  ~ServeTask() {
    if (!wake_.hasServed()) server_.close();
    thread_.join();
  }
  ServeTask(const ServeTask&) = delete;
  ServeTask& operator=(const ServeTask&) = delete;

 private:
  api::HttpServer& server_;
  WakeUp& wake_;
  std::thread thread_;
};

std::string localTimestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  char buf[32] = "0000/00/00 00:00:00";
  if (localtime_r(&t, &tm) != nullptr) std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void writeStderr(std::string_view text) { (void)platform::writeConsole(platform::standardError, text); }

}  // namespace

Result<void> run(const Options& options) {
  WakeUp wake;
  Latch shutdownLatch;

  auto hostPort = splitHostPort(options.listen);
  if (!hostPort || hostPort->host != "127.0.0.1") return fail("listen must use 127.0.0.1");

  auto root = prepareRoot(options.dataRoot);
  if (!root) return fail(dataRootInvalid);
  const std::string dataRoot = std::move(*root);

  auto rootLock = lockRoot(dataRoot + "/agent.lock");
  if (!rootLock) return fail(dataRootLocked);

  // A malformed file is a plain error: "startup_failed", its reason on standard error.
  auto outside = readOutsideServices(dataRoot);
  if (!outside) return fail(outside.error());

  reportStartup(databaseCheckStage, databaseCheckMessage);
  // The families' record rules are in place before the database opens, so that the open and any
  // upgrade prove their records instead of refusing them.
  installProxyMigrationFamilies();
  installCacheMigrationFamilies();
  installCookieImportMigrationFamilies();
  installCookieExportFamily();
  installRehearsalTaskFamilies();
  installBatchCookieTaskFamily();
  installBatchCookiePublicationFamily();
  installBatchGateTaskFamily();
  installBatchRecoveryFamily();
  auto opened = openStoreWithHooks(dataRoot);
  if (!opened) return fail(opened.error());
  std::unique_ptr<Store> store = std::move(*opened);
  // Set when background work outlived the manager's bounded shutdown: the objects it still
  // refers to are then left to the process's end instead of being freed under it.
  bool workOutlivedShutdown = false;
  ScopeExit closeStore([&] {
    store->close();
    if (workOutlivedShutdown) (void)store.release();
  });

  // The window system: missing it is no start-up failure, every window call tries again. Its
  // watcher records window rectangles from the first appearance of each window. It outlives the
  // manager, whose stops ask the browsers' windows to close.
  platform::startWindowSystem();
  ScopeExit stopWindowSystem([] { platform::stopWindowSystem(); });
  reportStartup(browserDiscoveryStage, browserDiscoveryMessage);
  auto findings = std::make_shared<StartupFindings>();
  auto built = newManagerWithRecoveryCheckpoint(*store, dataRoot, std::move(*outside), familySteps(findings));
  if (!built) return fail(operationRecoveryFailed);
  std::unique_ptr<Manager> manager = std::move(*built);
  // The families' services, built on the manager before the listener exists, taking over what
  // the recovery pass found; freed in reverse after the manager's shutdown, which runs their
  // close steps.
  FamilyServices services(*manager, *findings);
  ScopeExit shutDownManager([&] {
    // Rehearsal jobs are refused, cancelled and waited for before the manager goes.
    services.cookieRehearsals->close();
    manager->shutdown();
    if (manager->operationsInFlight() > 0) {
      workOutlivedShutdown = true;
      services.release();
      (void)manager.release();
    }
  });

  auto port = parsePort(hostPort->port);
  if (!port) return fail(wrap(port.error(), "listen tcp4 " + options.listen));
  auto listening = api::Listener::listen(hostPort->host, *port);
  if (!listening) return fail(listening.error());
  api::Listener listener = std::move(*listening);
  ScopeExit closeListener([&] { listener.close(); });

  // The API object outlives the server that calls into it.
  api::API api;
  std::unique_ptr<api::HttpServer> server;

  api.store = store.get();
  api.manager = manager.get();
  services.attach(api);
  api.token = newID() + newID();
  api.host = listener.address();
  api.onShutdown = [&] {
    if (shutdownLatch.trigger()) wake.shutdownRequested();
  };

  if (!initializeCurrentCookies(api, *services.currentCookies)) return fail(currentCookieServiceFailed);
  buildExtensionSessionService(api);
  ScopeExit closeLocalServices([&] { api.closeLocalServices(); });
  if (!buildBatchPublicationService(api, services.batchPublicationTasks.get())) return fail(batchPublicationServiceFailed);
  buildBatchHistoryServices(api);
  if (!buildBatchRecoveryCreateService(api)) return fail(batchRecoveryCreateServiceFailed);
  if (!buildBatchGateCreateService(api, services.batchGates.get())) return fail(batchGateCreateServiceFailed);

  server = std::make_unique<api::HttpServer>(api.handler(), api::ServerSettings{});

  // The interrupt is taken from the moment right before the ready line: a client that sends it as
  // soon as it has read the line must get an orderly shutdown, not the default action, so the
  // subscription cannot wait until after the write.
  auto subscribed = platform::InterruptSubscription::subscribe([&] { wake.interrupt(); });
  if (!subscribed) return fail(subscribed.error());
  std::unique_ptr<platform::InterruptSubscription> interrupt = std::move(*subscribed);
  ScopeExit cancelInterrupt([&] { interrupt->cancel(); });

  if (auto w = writeEventLine(platform::standardOutput, readyLine("http://" + api.host + "/local/v1", api.token));
      !w) {
    return fail(w.error());
  }

  // The checks and the recovery pass ran a few hundred statements once each and read most of the
  // database; their kept statements, the pages they cached and the allocator's free memory go
  // back now rather than staying with the process while it waits.
  store->withConnection([](Database& db) { db.releaseMemory(); });
  platform::releaseFreedMemory();

  ServeTask serving(*server, listener, wake);

  if (auto result = wake.wait(); result && !*result && !is<api::ServerClosed>(result->error())) {
    return fail(result->error());
  }

  auto [deadline, cancelDeadline] = withTimeout(Context::background(), shutdownGrace);
  ScopeExit releaseDeadline([&] { cancelDeadline(); });
  api.closeLocalServices();
  (void)server->shutdown(deadline);
  return {};
}

int runMain(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "halvestra-agent";

  CommandLine cl = parseCommandLine(args);
  switch (cl.outcome) {
    case CommandLine::Outcome::Help:
      writeStderr(usageText(program));
      return 0;
    case CommandLine::Outcome::Invalid:
      writeStderr(cl.error + "\n" + usageText(program));
      return 2;
    case CommandLine::Outcome::Run:
      break;
  }

  // A raise the system refuses is no reason not to start: the agent goes on with the limit it
  // was given, and a step that runs out of descriptors fails on its own without harm.
  (void)platform::raiseOpenFileLimit();
  platform::configureAllocator();
  // The crypto library loads the texts of all its error codes the first time any thread records
  // an error, which its first digest or seal does; they would stay resident from then on. Only
  // TLS failures are reported with those texts, and setting up TLS loads them itself.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
  Result<void> result;
  try {
    result = run(cl.options);
  } catch (const std::exception& e) {
    result = fail(std::string("unexpected failure: ") + e.what());
  }
  if (result) return 0;
  (void)writeStartupFailure(platform::standardOutput, result.error());
  writeStderr(localTimestamp() + " " + result.error().message() + "\n");
  return 1;
}

}  // namespace halvestra
