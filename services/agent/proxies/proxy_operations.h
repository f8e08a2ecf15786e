// The registry through which every request of the proxy import, notes and tags, and notes search
// families runs: each is one operation, refused once the local services or the manager close,
// cancelled by that closing, and waited for.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace halvestra {

class ProxyService;

inline constexpr const char* proxyDataClosingMessage = "本地服务正在关闭，代理批次结果待核对";

// Runs body on the caller's thread with a child of ctx that cancelProxyImports and the manager's
// shutdown cancel. 409 "conflict" with proxyDataClosingMessage once either has begun.
Result<void> proxyImportOperation(ProxyService* proxies, const Context& ctx,
                                  const std::function<Result<void>(const Context&)>& body);

// Refuses every new operation from now on, cancels the running ones and returns a latch that
// fires when none runs any more (at once without a service).
std::shared_ptr<Latch> cancelProxyImports(ProxyService* proxies);

}  // namespace halvestra
