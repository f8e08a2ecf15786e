/*
 * Gives each failure one Error object, built on the first call and shared afterwards, so that a
 * reference from one call has the same identity as any later one.
 */
#include "internal/proxytunnel/errors.h"

namespace halvestra::proxytunnel {

const Error& invalidProxyConfiguration() {
  static const Error e("invalid proxy configuration");
  return e;
}

const Error& upstreamAuthenticationFailed() {
  static const Error e("upstream proxy authentication failed");
  return e;
}

const Error& upstreamConnectionFailed() {
  static const Error e("upstream proxy connection failed");
  return e;
}

const Error& proxyAdapterClosed() {
  static const Error e("proxy adapter closed");
  return e;
}

}  // namespace halvestra::proxytunnel
