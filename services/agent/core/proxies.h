// Stored upstream proxies. Credentials are kept sealed for the current user in the credentials
// column and are opened only for the one start or test that needs them; every record the client
// sees carries just hasCredentials.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/records.h"
#include "internal/base/error.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

class Store;

// Every proxy, newest first, without credentials.
Result<std::vector<Proxy>> listProxies(Store& store);

// One proxy without credentials; an unknown id is 404.
Result<Proxy> getProxy(Store& store, const std::string& id);

// A proxy opened for a start or a test. The record itself carries no credentials; the clear
// user name and password live only in these buffers, which wipe themselves. Never answered to
// the client, never logged.
struct RuntimeProxy {
  Proxy proxy;
  SecureBuffer username;
  SecureBuffer password;
};

// Reads the proxy and, when it has credentials, opens them. A sealed value that cannot be
// opened (another user's, damaged) is 422 "credentials_unavailable"; the stored value is never
// changed by that.
Result<RuntimeProxy> proxyForRuntime(Store& store, const std::string& id);

// Creates (empty id) or updates a proxy; one audited transaction. New credentials are sealed
// before the transaction (a sealing failure is 422 "credentials_protection_failed" and writes
// nothing); an update without credentials keeps the stored ones unless clearCredentials is set.
// The result never carries the user name or password. Its caller holds the manager's mutex.
Result<Proxy> saveProxy(Store& store, const std::string& id, ProxyInput input);
// The same with the members given one by one, as the runtime manager passes them on.
Result<Proxy> saveProxy(Store& store, const std::string& id, const std::string& name,
                        const std::string& scheme, const std::string& host, int64_t port,
                        const std::string& username, const std::string& password,
                        bool clearCredentials);

// Deletes a proxy; 409 while any profile (recycle bin included) names it.
Result<void> deleteProxy(Store& store, const std::string& id);

// The credential record that is sealed: the canonical JSON object {"password":..,"username":..}
// built directly in a wiped buffer, and its strict reading back. Exposed for the tests.
SecureBuffer encodeProxyCredentials(std::string_view username, std::string_view password);
Result<void> decodeProxyCredentials(std::span<const uint8_t> plaintext, SecureBuffer& username,
                                    SecureBuffer& password);

}  // namespace halvestra
