// The relay hop: a relay node in front of a profile's SOCKS5 proxy. Each tunnel goes TCP to the
// node (reached by name only, and only when the name resolves to public unicast addresses), TLS
// with the node, an HTTP CONNECT to the SOCKS5 proxy's address authorised by a bearer
// credential, a confirmation of that credential, the SOCKS5 handshake through the relayed
// stream, and a second confirmation. Closing a relay connection resets its TCP connection and
// reports close failures.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/secure_buffer.h"
#include "internal/proxytunnel/conn.h"
#include "internal/proxytunnel/tls_conn.h"

namespace halvestra::proxytunnel {

// The bearer credential for one relay connection and its confirmation.
struct RelayAuthorization {
  SecureBuffer Token;
  std::function<Result<void>(const Context&)> Validate;
};

class authorizedRelayConn;

struct RelayConfig {
  std::string Host;  // the node's DNS name (never an IP literal)
  int64_t Port = 0;  // 1 to 65535
  // Either Authorize alone, or Token with an optional Validate. Called again for every tunnel,
  // from many threads at once.
  std::function<Result<RelayAuthorization>(const Context&)> Authorize;
  std::function<Result<SecureBuffer>(const Context&)> Token;
  std::function<Result<void>(const Context&)> Validate;
  // Base TLS settings for the node; settings that switch off or replace the certificate check are
  // refused.
  std::optional<TLSConfig> TLS;

  // Seams for tests, which must never reach a public address: the lookup of the node's name and
  // the TCP dial of one of its addresses. The agent leaves both empty: the system resolver and a
  // plain TCP dial with keep-alive.
  std::function<Result<std::vector<std::string>>(const Context&, const std::string& host)> Resolve;
  std::function<Result<ConnPtr>(const Context&, const std::string& ip, uint16_t port,
                                Clock::duration limit)>
      DialTCP;

  // The first hop of a dial: a connection to the node, tunnelled to upstream ("host:port" of the
  // SOCKS5 proxy). ctx must carry a deadline. The connection keeps that deadline; the dialer clears
  // it once the SOCKS5 handshake and the second confirmation have passed.
  Result<std::shared_ptr<authorizedRelayConn>> connect(const Context& ctx,
                                                       std::string_view upstream,
                                                       Clock::duration limit) const;
  // TLS, the bearer CONNECT to target and the first confirmation over a TCP connection to the node.
  Result<std::shared_ptr<authorizedRelayConn>> establish(const Context& ctx,
                                                         std::string_view target,
                                                         ConnPtr raw) const;
};

// The checked private copy the dialer keeps; invalidProxyConfiguration() when a rule is broken.
Result<RelayConfig> cloneRelay(const RelayConfig* config);

// Whether a relay node may be dialled at this address: a valid address without a zone, not
// IPv4-mapped, global unicast, not private, inside 2000::/3 when IPv6, and in none of the
// special-purpose ranges.
bool publicRelayAddress(std::string_view address);

// A TCP connection to the first resolved address of a public relay node.
Result<ConnPtr> dialPublicRelayNode(const Context& ctx, const std::string& host, int64_t port,
                                    Clock::duration limit, const RelayConfig& seams);

// One relay connection: the TLS connection to the node over its TCP connection. Its single close
// resets the TCP connection (linger zero) and reports the first failure that is not the use of a
// closed connection; every call returns that same result. Its half-close sends the TLS close
// notification and leaves TCP open.
class vipRelayConn final : public Conn {
 public:
  explicit vipRelayConn(ConnPtr raw) : raw_(std::move(raw)) {}
  void setTls(ConnPtr tls);

  Result<size_t> read(std::span<uint8_t> buf) override { return current()->read(buf); }
  using Conn::write;
  Result<void> write(std::span<const uint8_t> data) override { return current()->write(data); }
  Result<void> close() override;
  bool canCloseWrite() const override { return true; }
  Result<void> closeWrite() override { return closeWrite(*current()); }
  void setDeadline(Deadline d) override { current()->setDeadline(d); }
  void setReadDeadline(Deadline d) override { current()->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { current()->setWriteDeadline(d); }
  std::string localAddr() const override { return raw_->localAddr(); }
  std::string remoteAddr() const override { return raw_->remoteAddr(); }

 private:
  static Result<void> closeWrite(Conn& c) { return proxytunnel::closeWrite(c); }
  ConnPtr current() const;

  ConnPtr raw_;
  mutable std::mutex mu_;
  ConnPtr tls_;
  std::once_flag once_;
  std::optional<Error> err_;
};

// What the dialer gets from the relay hop: the relayed stream (with what the node sent after its
// reply) and the confirmation of this connection's credential.
class authorizedRelayConn final : public bufferedConn {
 public:
  authorizedRelayConn(ConnPtr relay, std::vector<uint8_t> buffered,
                      std::function<Result<void>(const Context&)> validate)
      : bufferedConn(std::move(relay), std::move(buffered)), validate_(std::move(validate)) {}
  // The confirmation once more (after the SOCKS5 handshake); none configured passes.
  Result<void> validateRelay(const Context& ctx) const {
    if (!validate_) return {};
    return validate_(ctx);
  }

 private:
  std::function<Result<void>(const Context&)> validate_;
};

}  // namespace halvestra::proxytunnel
