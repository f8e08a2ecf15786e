// The API object shared by every handler, the response envelopes and request body decoding.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "api/http.h"
#include "api/router.h"
#include "internal/base/json.h"

namespace halvestra {
class Store;
class Manager;
class ProfileDataService;
class BookmarkService;
class HistoryService;
class CacheService;
class WindowLayoutService;
class ProfileBatchService;
class ProfileExportService;
class ProxyService;
class ExtensionService;
class CookieStoreService;
class CookieDocumentService;
class CookieRehearsalService;
class CookieRehearsalTaskService;
class CookieImportService;
class CookieExportService;
class CurrentCookieService;
class extensionSessionLocalService;
class batchPublicationLocalService;
class BatchPublicationHistoryService;
class BatchPublicationDirectoryService;
class BatchGateHistoryService;
class BatchGateDirectoryService;
class BatchRecoveryService;
class batchRecoveryHistoryService;
class batchRecoveryDirectoryService;
class batchCreationLocalService;
class BatchCreationFronts;
}  // namespace halvestra

namespace halvestra::api {

// The admission layer wrapped around the route table; what the server calls for each request.
class AdmittingHandler;

struct API {
  Store* store = nullptr;
  Manager* manager = nullptr;
  // The services of the families above the runtime, each built on the manager; a route calls
  // its own family's service.
  ProfileDataService* profileData = nullptr;
  BookmarkService* bookmarks = nullptr;
  HistoryService* history = nullptr;
  CacheService* cache = nullptr;
  WindowLayoutService* windowLayout = nullptr;
  ProfileBatchService* profileBatches = nullptr;
  ProfileExportService* profileExports = nullptr;
  ProxyService* proxies = nullptr;
  ExtensionService* extensions = nullptr;
  // The cookie family at rest; built after the manager, released after the listener closes.
  CookieStoreService* cookieStore = nullptr;
  // The cookie documents family: the conflict preview. Built and released like cookieStore.
  CookieDocumentService* cookieDocuments = nullptr;
  // Cookie rehearsal jobs. Built and released like cookieStore; shut down before the manager.
  CookieRehearsalService* cookieRehearsals = nullptr;
  // Cookie JSON v2 and persistent rehearsal tasks. Built and released like cookieStore.
  CookieRehearsalTaskService* cookieRehearsalTasks = nullptr;
  // Version 1 cookie imports; their tasks are cancelled and awaited by the manager's shutdown.
  CookieImportService* cookieImports = nullptr;
  // Cookie export jobs. Built and released like cookieStore; shut down before the manager.
  CookieExportService* cookieExports = nullptr;
  // The current-run cookie service; absent until start-up has initialised it, and every route
  // of the family answers 503 meanwhile. Closed with the local services.
  CurrentCookieService* currentCookies = nullptr;
  // The controlled extension session service; absent until start-up built it, and every route
  // of the family answers 501 meanwhile. Closed with the local services.
  std::shared_ptr<extensionSessionLocalService> extensionSessions;
  // The batch publication front; absent until start-up built it, and its routes answer 503
  // meanwhile. Closed with the cookie services.
  std::shared_ptr<batchPublicationLocalService> batchPublication;
  // The read-only publication history and directory; absent until start-up built them, and
  // their routes answer 503 meanwhile. Closed with the cookie services.
  std::shared_ptr<BatchPublicationHistoryService> batchHistory;
  std::shared_ptr<BatchPublicationDirectoryService> publicationDirectory;
  // The gate history and directory read services; absent until start-up built them, and their
  // routes answer 503 meanwhile. Closed with the cookie services.
  std::shared_ptr<BatchGateHistoryService> gateHistory;
  std::shared_ptr<BatchGateDirectoryService> gateDirectory;
  // The recovery task service, built with the other family services; absent until start-up
  // handed it over, and its routes answer 503 meanwhile. Closed with the cookie services.
  BatchRecoveryService* batchRecovery = nullptr;
  // The recovery history reader; absent until start-up built it (503 meanwhile). Closed with the
  // cookie services.
  std::shared_ptr<batchRecoveryHistoryService> recoveryHistory;
  // The recovery directory reader; built and closed like recoveryHistory.
  std::shared_ptr<batchRecoveryDirectoryService> recoveryDirectory;
  // The recovery and gate creation fronts and the service that owns both; absent until start-up
  // built them, and their routes answer 503 meanwhile. Closed with the cookie services.
  std::shared_ptr<BatchCreationFronts> batchCreationFronts;
  std::shared_ptr<batchCreationLocalService> batchRecoveryCreate;
  std::shared_ptr<batchCreationLocalService> batchGateCreate;
  std::string token;
  std::string host;  // "127.0.0.1:<port>"
  std::function<void()> onShutdown;

  // Builds the route table with every family's routes, wrapped in admission. The API object
  // must outlive the handler: routes keep a reference to it.
  std::shared_ptr<const AdmittingHandler> handler() const;
  // Closes the API's local services; a second call finds them closed and returns at once.
  void closeLocalServices();
  // Closes the cookie and batch services at once (the current-run one in a task of its own, the
  // batch publication front on the calling thread) and returns when all of them have closed.
  void closeCookieServices();
};

// How a family adds its routes to the table: one call per family, made by API::handler().
using RouteRegistrar = void (*)(Router& router, const API& api);

// Success envelope {"data": value} and a line feed, with the given status.
void writeData(ResponseWriter& w, int status, const json::Value& value);
// The same envelope around data already written as canonical JSON text.
void writeDataText(ResponseWriter& w, int status, std::string_view data);
namespace detail {
void sendDataEnvelope(ResponseWriter& w, int status, std::string envelope);
}  // namespace detail
// The same envelope around canonical JSON text that appendData(std::string&) writes straight
// into the reply, so that a large value is never copied into its envelope afterwards.
template <class F>
void writeDataWith(ResponseWriter& w, int status, F&& appendData) {
  std::string out = "{\"data\":";
  appendData(out);
  out += "}\n";
  detail::sendDataEnvelope(w, status, std::move(out));
}
// Failure envelope {"error": {"code", "message"}} and a line feed, from the first apiError
// inside err; any other error is answered 500 "internal_error" without its cause.
void writeError(ResponseWriter& w, const Error& err);

template <class T>
void respond(ResponseWriter& w, const Result<T>& r) {
  if (!r) return writeError(w, r.error());
  if constexpr (std::is_void_v<T>) {
    writeData(w, 200, json::Value());
  } else {
    writeData(w, 200, json::toValue(*r));
  }
}
template <class T>
void respondCreated(ResponseWriter& w, const Result<T>& r) {
  if (!r) return writeError(w, r.error());
  if constexpr (std::is_void_v<T>) {
    writeData(w, 201, json::Value());
  } else {
    writeData(w, 201, json::toValue(*r));
  }
}

namespace detail {
// The steps of body decoding that do not depend on the target: the JSON media type, a window
// of at most cap + 1 bytes, one JSON value that repeats no member name in any object. excess is
// set when anything but white space follows the value or the body is longer than cap; it is
// reported after the target's own checks, so a value of the wrong shape is named first.
Result<json::Value> readBodyValue(const Request& req, size_t cap, bool& excess);
Error invalidBodyError();
Error oversizedBodyError();
}  // namespace detail

// Decodes the request body into target: JSON media type, one value of the target's shape,
// nothing but white space after it, at most cap bytes. Null leaves the target unchanged. A
// member name repeated in any object is refused like malformed text, rather than decoded by its
// last value while another reader of the same body would take its first.
// Returns the apiError to answer with; on failure the target may be partly written.
template <class T>
Result<void> bodyLimited(const Request& req, T& target, size_t cap) {
  bool excess = false;
  Result<json::Value> v = detail::readBodyValue(req, cap, excess);
  if (!v) return std::unexpected(v.error());
  if (auto r = json::decodeInto(*v, target); !r) return fail(detail::invalidBodyError());
  if (excess) return fail(detail::oversizedBodyError());
  return {};
}
template <class T>
Result<void> body(const Request& req, T& target) {
  return bodyLimited(req, target, 65536);
}

}  // namespace halvestra::api
