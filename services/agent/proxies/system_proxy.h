// The system proxy diagnostic: how the machine is set up to use proxies, as a bounded projection
// of the current user's settings and the machine default. It never tests the network, never
// changes a setting and never answers a bypass list, a whole script address or credentials.
// Any doubt about what was read refuses the whole diagnostic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/platform/system_proxy.h"

namespace halvestra {

class Manager;
class ProxyService;
class Store;

struct systemProxyEndpoint {
  std::string forProtocol;
  std::string transport;
  std::string host;
  int64_t port = 0;

  template <class F>
  void fields(F&& f) {
    f("forProtocol", forProtocol);
    f("transport", transport);
    f("host", host);
    f("port", port);
  }
};

struct systemUserProxy {
  bool available = false;
  bool autoDetect = false;
  bool manualConfigured = false;
  bool manualParsed = false;
  std::vector<systemProxyEndpoint> endpoints;
  bool pacConfigured = false;
  std::string pacOrigin;
  bool bypassConfigured = false;

  template <class F>
  void fields(F&& f) {
    f("available", available);
    f("autoDetect", autoDetect);
    f("manualConfigured", manualConfigured);
    f("manualParsed", manualParsed);
    f("endpoints", endpoints);
    f("pacConfigured", pacConfigured);
    f("pacOrigin", pacOrigin);
    f("bypassConfigured", bypassConfigured);
  }
};

struct systemDefaultProxy {
  std::string access;
  bool manualConfigured = false;
  bool manualParsed = false;
  std::vector<systemProxyEndpoint> endpoints;
  bool bypassConfigured = false;

  template <class F>
  void fields(F&& f) {
    f("access", access);
    f("manualConfigured", manualConfigured);
    f("manualParsed", manualParsed);
    f("endpoints", endpoints);
    f("bypassConfigured", bypassConfigured);
  }
};

struct systemProxyFacts {
  int64_t checkedUnix = 0;
  std::string scope;
  systemUserProxy currentUser;
  systemDefaultProxy winHttpDefault;
  bool networkTested = false;
  bool configurationChanged = false;
  bool resourcesRetired = true;

  template <class F>
  void fields(F&& f) {
    f("checkedUnix", checkedUnix);
    f("scope", scope);
    f("currentUser", currentUser);
    f("winHttpDefault", winHttpDefault);
    f("networkTested", networkTested);
    f("configurationChanged", configurationChanged);
    f("resourcesRetired", resourcesRetired);
  }
};

// 422 "system_proxy_invalid" and 409 "system_proxy_unverified".
Error systemProxyInvalid();
Error systemProxyUnverified();
// The error of a read whose returned memory could not be released; it blocks the reader.
Error systemProxyReleaseFailure();

bool systemProxyHost(std::string_view host);
std::pair<std::vector<systemProxyEndpoint>, bool> systemProxyManual(std::string_view text);
std::string systemProxyPACOrigin(std::string_view address);
Result<systemProxyFacts> projectSystemProxy(const platform::nativeSystemProxy& raw);

class systemProxyReader {
 public:
  using readFunc = std::function<Result<platform::nativeSystemProxy>(const Context&)>;
  systemProxyReader(ProxyService& proxies, Store& store, readFunc read);

  // Runs op as the one read in progress with a child token that ends after 5 seconds; a second
  // read meanwhile is refused, not queued.
  Result<void> withRead(const Context& ctx, const std::function<Result<void>(const Context&)>& op);
  Result<systemProxyFacts> inspect(const Context& ctx);
  std::shared_ptr<Latch> close();

  // The proxy service that holds this one, and its manager.
  ProxyService& proxies;
  Manager& manager;
  Store& store;

 private:
  std::mutex mu_;
  bool closing_ = false;
  bool active_ = false;
  bool blocked_ = false;
  CancelFunc cancel_;
  std::shared_ptr<Latch> closed_;
  readFunc read_;
};

std::shared_ptr<systemProxyReader> newSystemProxyReader(ProxyService& proxies);
std::shared_ptr<Latch> systemProxyReadsClosing(ProxyService* proxies);

}  // namespace halvestra
