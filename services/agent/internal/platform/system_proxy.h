// How the machine is set up to use proxies: the current user's settings and the machine's
// default, copied out as plain text. Nothing is changed and nothing is dialled.
//
// Linux: the current user's settings come from the agent's proxy environment variables when any
// of them is set, else from the desktop's settings database (dconf, read by the agent itself);
// the machine default comes from /etc/environment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra::platform {

// The raw settings, in the shape every platform fills.
struct nativeSystemProxy {
  bool userAvailable = false;
  bool autoDetect = false;
  std::string userProxy;
  std::string pac;
  std::string userBypass;
  uint32_t defaultAccess = 0;  // 1: no proxy, 3: named proxy
  std::string defaultProxy;
  std::string defaultBypass;

  // Overwrites every copied string.
  void wipe();
};

inline constexpr uint32_t systemProxyNoProxy = 1;
inline constexpr uint32_t systemProxyNamedProxy = 3;

// 409 "system_proxy_unverified": the settings could not be read or proved whole.
Error systemProxyUnverified();

// Where the Linux reader looks; the defaults are the agent's environment, the user's dconf
// database and /etc/environment.
struct systemProxySources {
  std::function<std::optional<std::string>(const char*)> env;
  std::string dconfPath;
  std::string machineEnvironmentPath;
};
systemProxySources defaultSystemProxySources();

Result<nativeSystemProxy> readNativeSystemProxy(const Context& ctx);
Result<nativeSystemProxy> readNativeSystemProxyFrom(const Context& ctx, const systemProxySources& sources);

}  // namespace halvestra::platform
