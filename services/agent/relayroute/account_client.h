// The account client: the agent's one way to the account service behind the relay lines. It
// fetches the line catalog over HTTPS (the system trust store, the name or address checked, no
// redirect followed, bounded in time and size), and issues the bearer credentials a relay node
// accepts for one tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secure_buffer.h"
#include "internal/proxytunnel/relay.h"
#include "relayroute/vip_lines.h"

namespace halvestra {

class accountClient {
 public:
  // The IP addresses of a host name, in the order they are to be tried. The default asks the
  // system resolver; tests map their names to loopback addresses.
  using resolveFunc = std::function<Result<std::vector<std::string>>(const Context&, const std::string& host)>;

  struct Options {
    // The account service's https URL from outside-services.json; empty: no account service, and
    // every call fails.
    std::string serviceURL;
    resolveFunc resolve;
    // The limit of one exchange, from the first look-up to the last byte of the reply.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
  };

  explicit accountClient(Options options);

  bool configured() const { return !options_.serviceURL.empty(); }

  // The body of the catalog: GET <service>/desktop/vip-lines-v2?relayPort=9988 answered 200
  // with at most 16384 bytes.
  Result<SecureBuffer> fetchCatalog(const Context& ctx) const;

  // One HTTPS exchange with the account service at path (below the service URL's own path, query
  // included); a body makes it a POST of JSON. The reply's status and body (at most bodyCap).
  struct Reply {
    int status = 0;
    SecureBuffer body;
  };
  Result<Reply> exchange(const Context& ctx, const std::string& path, const std::string& jsonBody,
                         size_t bodyCap) const;

  // The relay authorizer for one line and one target ("host:port" as vipTarget gives it). Each
  // call asks the account service for a fresh credential:
  //   POST <service>/desktop/vip-relay-authorizations
  //   {"lineId":"vip-…","lineRevision":N,"target":"host:port"}
  // answered 200 with exactly {"token":"…","expiresInSeconds":N}: a token of 16 to 2048 bearer
  // characters (letters, digits and "-._~+/="), valid for 1 to 3600 seconds. The authorization's
  // Validate confirms that the credential is still within that lifetime and the token has not
  // ended. Every other answer is a failure; the reply body is wiped.
  using relayAuthorizerFunc = std::function<Result<proxytunnel::RelayAuthorization>(const Context&)>;
  static relayAuthorizerFunc relayAuthorizer(std::shared_ptr<const accountClient> client, const vipLine& line,
                                             std::string target);

 private:
  Options options_;
};

}  // namespace halvestra
