#include "api/api.h"

#include "api/batch_gate_routes.h"
#include "api/batch_creation_routes.h"
#include "api/batch_publication_routes.h"
#include "api/cookie_batch_publication_routes.h"
#include "api/batch_recovery_routes.h"
#include "api/profile_batch_routes.h"
#include "api/browser_routes.h"
#include "api/cache_inventory_routes.h"
#include "api/cache_recovery_routes.h"
#include "api/profile_change_batch_routes.h"
#include "api/extension_inventory_routes.h"
#include "api/extension_session_routes.h"
#include "api/cookie_conflict_routes.h"
#include "api/cookie_import_routes.h"
#include "api/cookie_export_routes.h"
#include "api/cookie_rehearsal_routes.h"
#include "api/cookie_rehearsal_task_routes.h"
#include "api/cookie_routes.h"
#include "api/current_cookie_routes.h"
#include "api/export_routes.h"
#include "api/favorites_routes.h"
#include "api/group_routes.h"
#include "api/browser_list_routes.h"
#include "api/health_routes.h"
#include "api/profile_data_routes.h"
#include "api/bookmark_routes.h"
#include "api/operation_routes.h"
#include "api/profile_page_routes.h"
#include "api/profile_routes.h"
#include "api/proxy_check_routes.h"
#include "api/proxy_import_routes.h"
#include "api/proxy_metadata_routes.h"
#include "api/proxy_probe_routes.h"
#include "api/proxy_routes.h"
#include "api/runtime_resource_routes.h"
#include "api/secret_routes.h"
#include "api/settings_routes.h"
#include "api/tag_routes.h"
#include "api/template_routes.h"
#include "api/window_layout_routes.h"
#include "cookiebatch/recovery/batch_recovery_service.h"
#include "cookiebatch/recovery/batch_recovery_directory.h"
#include "cookiebatch/recovery/batch_recovery_history.h"
#include "api/system_proxy_routes.h"
#include "api/vip_route_routes.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "api/admission.h"
#include "cookiebatch/publication/batch_publication_history.h"
#include "cookiebatch/gates/batch_gate_history.h"
#include "cookiebatch/fronts/batch_creation_fronts.h"
#include "cookiebatch/sources/batch_publication_local_service.h"
#include "proxies/proxy_checks.h"
#include "proxies/proxy_operations.h"
#include "proxies/system_proxy.h"
#include "cookies/currentrun/current_cookie_service.h"
#include "extensions/extension_session_service.h"
#include "relayroute/vip_route_service.h"
#include "runtime/manager.h"

namespace halvestra::api {

namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::shared_ptr<const AdmittingHandler> API::handler() const {
  auto router = std::make_shared<Router>();
  // Families register in this order; each is one registrar call taking (router, *this):
  //   registerVIPRouteRoutes
  //   registerProxyImportRoutes, registerProxyMetadataRoutes
  //   registerRuntimeResourceRoutes
  //   registerProxyMetadataMatchRoute, registerProxyCheckRoutes, registerSystemProxyRoute
  //   registerInstalledBrowserRoute
  //   registerCookieRehearsalRoutes, registerCookieRehearsalV2Routes,
  //     registerPersistentRehearsalRoutes
  //   registerCookieImportRoutes
  //   registerCookieExportRoutes, registerCurrentCookieRoutes
  //   registerBatchPublicationRoutes
  //   registerBatchPublicationHistoryRoutes, registerBatchGateHistoryRoutes,
  //     registerBatchRecoveryHistoryRoutes, registerBatchRecoveryDirectoryRoutes,
  //     registerBatchGateDirectoryRoutes, registerBatchPublicationDirectoryRoutes
  //   registerBatchRecoveryTaskRoutes
  //   registerBatchRecoveryCreateRoutes, registerBatchGateCreateRoutes
  //   registerExtensionSessionRoutes
  //   the API's own POST /local/v1/shutdown, GET /local/v1/health, GET /local/v1/capabilities,
  //     then its snapshot job and snapshot list routes
  //   registerCacheInventory, registerExtensionInventory
  //   registerCacheRecoveryRoutes (patterns without a method)
  //   the rest of the API's own routes, from the profile data inventory to the audit log
  // Matching does not depend on this order; keeping it makes a conflict abort name the same
  // pair of patterns every time.
  const std::vector<RouteRegistrar> registrars = {
      registerVIPRouteRoutes,
      registerProxyImportRoutes,     registerProxyMetadataRoutes,
      registerRuntimeResourceRoutes,
      registerProxyMetadataMatchRoute, registerProxyCheckRoutes, registerSystemProxyRoute,
      registerInstalledBrowserRoute,
      registerCookieRehearsalRoutes, registerCookieRehearsalV2Routes, registerPersistentRehearsalRoutes,
      registerCookieImportRoutes,
      registerCookieExportRoutes,
      registerCurrentCookieRoutes,
      registerBatchPublicationRoutes,
      registerBatchPublicationHistoryRoutes,
      registerBatchPublicationDirectoryRoutes,
      registerBatchGateHistoryRoutes,
      registerBatchGateDirectoryRoutes,
      registerBatchRecoveryHistoryRoutes,
      registerBatchRecoveryTaskRoutes,
      registerBatchRecoveryCreateRoutes, registerBatchGateCreateRoutes,
      registerExtensionSessionRoutes,
      registerHealthRoutes,          registerProfileRoutes, registerTagRoutes,
      registerDesktopTemplateRoutes, registerSettingsRoutes, registerGroupRoutes,
      registerProxyRoutes,           registerProfilePageRoutes, registerFavoriteRoutes,
      registerExportRoutes,          registerProfileBatchRoutes, registerSecretRoutes,
      registerProfileChangeBatchRoutes, registerProfileDataRoutes,
      registerCacheInventory,        registerExtensionInventory,
      registerCacheRecoveryRoutes,
      registerOperationRoutes,
      registerProxyTestRoute,
      registerBookmarkRoutes,
      registerCookieRoutes,
      registerCookieConflictPreviewRoute,
      registerWindowLayoutRoutes,
      registerBrowserListRoute,
  };
  for (RouteRegistrar r : registrars) r(*router, *this);
  return std::make_shared<const AdmittingHandler>(host, token, std::move(router));
}

void API::closeLocalServices() {
  // Each service closes idempotently: a second call finds its latch already made.
  std::vector<std::shared_ptr<Latch>> closing;
  if (manager != nullptr && manager->vipRoutes) closing.push_back(manager->vipRoutes->close());
  if (proxies != nullptr) {
    closing.push_back(cancelProxyImports(proxies));
    closing.push_back(proxyChecksClosing(proxies));
    closing.push_back(systemProxyReadsClosing(proxies));
  }
  // The cookie services close in a task of their own while the sessions close here.
  std::thread cookieServices([this] { closeCookieServices(); });
  // Returns once every session has finished.
  if (extensionSessions) extensionSessions->close();
  cookieServices.join();
  for (const auto& done : closing) done->wait();
}

void API::closeCookieServices() {
  // Returns once every controlled run it started has ended, while the batch front closes.
  std::thread gateDirectoryClosing([this] {
    if (gateDirectory) gateDirectory->close();
  });
  std::thread gateHistoryClosing([this] {
    if (gateHistory) gateHistory->close();
  });
  std::thread current([this] {
    if (currentCookies != nullptr) currentCookies->close();
  });
  std::thread recovery([this] {
    if (batchRecovery) batchRecovery->close();
  });
  std::thread recoveryReads([this] {
    if (recoveryHistory) recoveryHistory->close();
    if (recoveryDirectory) recoveryDirectory->close();
  });
  // Both creation fronts close, each on a task of its own, beside the publication front.
  std::thread fronts([this] {
    if (batchCreationFronts) batchCreationFronts->close();
  });
  if (batchPublication) batchPublication->close();
  if (batchHistory) batchHistory->close();
  if (publicationDirectory) publicationDirectory->close();
  recovery.join();
  recoveryReads.join();
  fronts.join();
  current.join();
  gateHistoryClosing.join();
  gateDirectoryClosing.join();
}

void writeData(ResponseWriter& w, int status, const json::Value& value) {
  std::string out = "{\"data\":";
  json::writeTo(out, value);
  out += "}\n";
  w.setHeader("Content-Type", kJsonContentType);
  w.write(status, std::move(out));
}

void writeDataText(ResponseWriter& w, int status, std::string_view data) {
  writeDataWith(w, status, [data](std::string& out) {
    out.reserve(out.size() + data.size() + 2);
    out += data;
  });
}

namespace detail {
void sendDataEnvelope(ResponseWriter& w, int status, std::string envelope) {
  w.setHeader("Content-Type", kJsonContentType);
  w.write(status, std::move(envelope));
}
}  // namespace detail

void writeError(ResponseWriter& w, const Error& err) {
  apiError fallback{500, "internal_error", "本地服务处理失败，请检查可用磁盘和本地数据目录"};
  const apiError* e = findApiError(err);
  if (!e) e = &fallback;
  std::string out = "{\"error\":{\"code\":";
  out += json::quote(e->Code);
  out += ",\"message\":";
  out += json::quote(e->Message);
  out += "}}\n";
  w.setHeader("Content-Type", kJsonContentType);
  w.write(e->Status, std::move(out));
}

namespace detail {

Error invalidBodyError() {
  return Error::fromApi(apiError{400, "invalid_input", "JSON 格式或字段无效"});
}

Error oversizedBodyError() {
  return Error::fromApi(
      apiError{400, "invalid_input", "请求体必须为单个 JSON 对象且不超过接口大小限制"});
}

Result<json::Value> readBodyValue(const Request& req, size_t cap, bool& excess) {
  excess = false;
  std::string contentType = req.header("Content-Type");
  std::transform(contentType.begin(), contentType.end(), contentType.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (contentType.rfind("application/json", 0) != 0) {
    return fail(apiError{415, "content_type", "请求体必须为 application/json"});
  }
  // A body past the admission limit was cut off by the server; it is over every cap.
  Result<std::string_view> all = req.body();
  if (!all) return fail(oversizedBodyError());
  std::string_view window = all->substr(0, cap < all->size() ? cap + 1 : all->size());
  size_t end = 0;
  json::ParseOptions opts;
  opts.uniqueNames = true;
  Result<json::Value> v = json::parsePrefix(window, end, opts);
  if (!v) return fail(invalidBodyError());
  std::string_view rest = window.substr(end);
  excess = all->size() > cap || !std::all_of(rest.begin(), rest.end(), isJsonSpace);
  return v;
}

}  // namespace detail

}  // namespace halvestra::api
