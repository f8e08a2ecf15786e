// The proxy context of an extension session: a profile with a proxy previews its proxy only as
// a few facts and an opaque configuration tag (an HMAC under a key drawn anew for every agent
// run), a start must echo exactly those facts, and the session is then bound to that one stored
// record: its credentials go to the launch only, the runtime's local proxy adapter is the
// browser's only proxy, and every step proves that the adapter still runs and that neither the
// profile nor the proxy record changed.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/proxies.h"
#include "core/records.h"
#include "extensions/extension_session_startup.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "runtime/manager.h"

namespace halvestra {

class ExtensionSessionService;

// The proxy row as stored, read in one read-only transaction with the profile.
struct extensionProxySnapshot {
  Proxy value;                        // username and password stay empty
  std::vector<uint8_t> protectedBytes;  // the sealed credentials exactly as stored
  bool nullCredentials = true;

  // Overwrites the sealed bytes with zeros and empties them.
  void clear();
  bool equal(const extensionProxySnapshot& o) const;
  // The record with its credentials opened; 409 on any failure.
  Result<RuntimeProxy> runtimeValue() const;
};

struct extensionSessionProxyFacts {
  std::string proxyId, scheme;
  bool hasCredentials = false;
  std::string updatedAt, configurationTag;
  template <class F>
  void fields(F&& f) {
    f("proxyId", proxyId);
    f("scheme", scheme);
    f("hasCredentials", hasCredentials);
    f("updatedAt", updatedAt);
    f("configurationTag", configurationTag);
  }
};

// The proxy snapshot of the profile as the caller last read it: none for a profile without a
// proxy; 409 when the profile changed or the row is missing, malformed or cannot be opened.
Result<std::optional<extensionProxySnapshot>> takeExtensionProxySnapshot(Manager& m, const Context& ctx,
                                                                         const Profile& profile);
// The facts, with the tag under the key; none for an absent snapshot.
std::optional<extensionSessionProxyFacts> extensionProxyFacts(const std::array<uint8_t, 32>& key,
                                                              const std::optional<extensionProxySnapshot>& snapshot);
// Two absent facts are the same; tags compared in constant time.
bool sameExtensionProxyFacts(const std::optional<extensionSessionProxyFacts>& a,
                             const std::optional<extensionSessionProxyFacts>& b);

// One JSON value, at most 16 levels deep, no repeated member name, no null anywhere but the
// top-level member "proxy".
bool extensionContextUniqueJSON(std::string_view body);

// The ties of one session to one proxy record.
struct extensionProxyBinding {
  ExtensionSessionService* service = nullptr;
  Manager* manager = nullptr;
  std::optional<extensionProxySnapshot> snapshot;
  Profile profile;
  std::shared_ptr<proxytunnel::Server> bridge;
  std::optional<Proxy> local;
  // The start-page plan of a start-page start; none for a plain context start.
  std::optional<extensionStartupPlan> startup;

  // The hooks handed to the runtime's guarded launch.
  runtimeProxyHooks integration();
  // Whether the binding still holds (the stored record unchanged, the adapter as bound).
  bool validate(const Context& ctx);
  void clear();
};

// Whether the proxy record the runtime hands the launch is the bound adapter's.
bool extensionProxyLocalMatches(extensionProxyBinding& binding, const std::optional<Proxy>& proxy);
// The profile's command line through the local adapter, then the controlled switches.
std::vector<std::string> extensionProxyArgs(const std::string& userDataDir, const std::optional<Proxy>& proxy,
                                            const Profile& profile);

}  // namespace halvestra
