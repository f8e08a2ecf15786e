// The four failures of the proxy tunnel component. Callers tell them apart with isError (by
// identity, never by text) and map them to their own codes and messages.
#pragma once

#include "internal/base/error.h"

namespace halvestra::proxytunnel {

// "invalid proxy configuration": a configuration, network name or destination broke a rule;
// nothing was sent.
const Error& invalidProxyConfiguration();
// "upstream proxy authentication failed": the proxy refused the offered authentication.
const Error& upstreamAuthenticationFailed();
// "upstream proxy connection failed": any other failure to establish a tunnel. When the work
// ended by cancellation or a deadline, this value is paired (wrapBoth) with that cause.
const Error& upstreamConnectionFailed();
// "proxy adapter closed": the local adapter is closed or full.
const Error& proxyAdapterClosed();

}  // namespace halvestra::proxytunnel
