#include "api/health_routes.h"

#include <optional>

#include "core/agent_identity.h"
#include "core/store.h"
#include "runtime/manager.h"

namespace halvestra::api {
namespace {

json::Value buildCapabilityList() {
  json::Value protocols = json::Value::array();
  protocols.push("http");
  protocols.push("https");
  protocols.push("socks5");

  // Member names in byte order, the order the desktop client reads them in.
  json::Value c = json::Value::object();
  c.set("adaptiveLayout", true);
  c.set("cloneMode", "configuration_only");
  c.set("cloudSync", false);
  c.set("cookieImport", true);
  c.set("cookieImportScope", "local_api_persistent_nonpartitioned_no_conflicts");
  c.set("cookieJSONV2Export", true);
  c.set("cookieJSONV2ExportScope", "local_api_persistent_nonpartitioned_samesite_v2");
  c.set("cookieJSONV2Import", true);
  c.set("cookieJSONV2ImportScope", "local_api_persistent_nonpartitioned_samesite_v2");
  c.set("cookieJSONV2Rehearsal", true);
  c.set("cookieJSONV2RehearsalScope", "local_api_cookie_rehearsal_v2");
  c.set("cookieSkipImport", true);
  c.set("cookieSkipImportScope", "local_api_persistent_nonpartitioned_skip_existing");
  c.set("deepFingerprint", false);
  c.set("diagonalLayout", true);
  c.set("displaySelection", true);
  c.set("extensionsManaged", false);
  c.set("groups", true);
  c.set("localCookieImportJobs", true);
  c.set("localCookieJSONV2ExportJobs", true);
  c.set("localCookieJSONV2ImportJobs", true);
  c.set("localCookieJSONV2RehearsalJobs", true);
  c.set("localCookieRehearsalJobs", true);
  c.set("localCookieSkipImportJobs", true);
  c.set("localDataInventory", true);
  c.set("localEncryptedSnapshots", true);
  c.set("localPersistentCookieRehearsalJobs", true);
  c.set("localPlatformPassword", true);
  c.set("localTOTP", true);
  c.set("localeScope", "browser_language_argument");
  c.set("nativeBrowser", true);
  c.set("operationJournal", true);
  c.set("payments", false);
  c.set("persistentCookieRehearsal", true);
  c.set("persistentCookieRehearsalScope", "local_api_persistent_cookie_rehearsal");
  c.set("primaryDisplayGrid", true);
  c.set("profileIsolation", true);
  c.set("proxyAuthentication", true);
  c.set("proxyProtocols", std::move(protocols));
  c.set("proxyTest", true);
  c.set("recycleBin", true);
  c.set("restorePreview", true);
  c.set("runHistory", true);
  c.set("systemNetworkIsolation", false);
  c.set("timezoneOverride", false);
  c.set("windowLayoutPreferences", true);
  return c;
}

}  // namespace

const json::Value& capabilityList() {
  static const json::Value list = buildCapabilityList();
  return list;
}

json::Value healthReply(const API& api) {
  // The note of the last upgrade is fixed when the store opens; a copy is taken per request.
  const std::optional<MigrationInfo> lastMigration = api.store->migrationInfo();

  json::Value storage = json::Value::object();
  storage.set("lastMigration", json::toValue(lastMigration));
  storage.set("schemaVersion", identity::schemaVersion);

  json::Value h = json::Value::object();
  h.set("dataRoot", api.manager->dataRoot());
  h.set("minDesktopVersion", identity::minDesktopVersion);
  h.set("mode", "local");
  h.set("product", "Halvestra");
  h.set("protocolVersion", identity::protocolVersion);
  h.set("schemaVersion", identity::schemaVersion);
  h.set("status", "ok");
  h.set("storage", std::move(storage));
  h.set("version", identity::agentVersion);
  return h;
}

void registerHealthRoutes(Router& router, const API& api) {
  router.handle("POST /local/v1/shutdown", [&api](Request&, ResponseWriter& w) {
    json::Value reply = json::Value::object();
    reply.set("ok", true);
    writeData(w, 200, reply);
    // The reply is written first; triggering the latch only wakes the main task, whose orderly
    // shutdown waits for this request to finish, so it is safe to do here, and a repeated
    // request finds the latch already fired.
    if (api.onShutdown) api.onShutdown();
  });
  // Both read only what is fixed once the agent serves, so they run on the I/O thread.
  router.handleNonBlocking("GET /local/v1/health",
                [&api](Request&, ResponseWriter& w) { writeData(w, 200, healthReply(api)); });
  router.handleNonBlocking("GET /local/v1/capabilities",
                [](Request&, ResponseWriter& w) { writeData(w, 200, capabilityList()); });
}

}  // namespace halvestra::api
