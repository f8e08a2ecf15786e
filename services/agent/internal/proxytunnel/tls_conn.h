// TLS client connections over any Conn (a TCP socket, a tunnel through an HTTPS proxy, a relayed
// stream), with the client rules of tls_client.h. Kept free of OpenSSL's and Asio's headers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/proxytunnel/conn.h"

struct ssl_st;

namespace halvestra::proxytunnel {

// Base TLS client settings that a caller may hand to the dialer or the relay hop. The agent's own
// callers pass none: the system trust store and the default rules apply.
struct TLSConfig {
  // Skips the check of the server's certificate. Never honoured: a configuration that sets it is
  // refused.
  bool InsecureSkipVerify = false;
  // The lowest protocol version offered, as an OpenSSL version number (TLS1_2_VERSION is 0x0303);
  // anything lower is raised to TLS 1.2.
  int MinVersion = 0;
  // Extra checks of a finished handshake, after the certificate check: of the connection, and of
  // the peer's certificate. The relay hop refuses settings that carry either.
  std::function<Result<void>(ssl_st*)> VerifyConnection;
  std::function<Result<void>(ssl_st*)> VerifyPeerCertificate;
};

// One TLS client connection. Reads and writes may run at the same time from two threads: the TLS
// state is guarded by one lock that is never held while the inner connection blocks, and a
// second lock keeps records leaving in order.
class TlsConn final : public Conn {
 public:
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  Result<size_t> read(std::span<uint8_t> buf) override;
  using Conn::write;
  Result<void> write(std::span<const uint8_t> data) override;
  // Closes the inner connection; no close notification is sent.
  Result<void> close() override { return inner_->close(); }
  // Sends the close notification; the inner connection stays open in both directions.
  bool canCloseWrite() const override { return true; }
  Result<void> closeWrite() override;
  void setDeadline(Deadline d) override { inner_->setDeadline(d); }
  void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }

  const ConnPtr& inner() const { return inner_; }

 private:
  friend Result<std::shared_ptr<TlsConn>> tlsHandshake(ConnPtr inner, std::string_view serverName,
                                                       const TLSConfig* config);
  explicit TlsConn(ConnPtr inner) : inner_(std::move(inner)) {}
  Result<void> handshake();
  // Moves what the TLS layer produced to the inner connection, in order.
  Result<void> flushLocked(std::unique_lock<std::mutex>& tls);

  ConnPtr inner_;
  std::shared_ptr<void> ctx_;  // keeps the process's client context alive
  ssl_st* ssl_ = nullptr;
  std::mutex tlsMu_;  // the TLS state
  std::mutex outMu_;  // the order of records on the inner connection; taken before tlsMu_
  bool eof_ = false;
};

// Runs a TLS client handshake over inner for a server named serverName (a name or an IP literal,
// without brackets): TLS 1.2 or later, the certificate verified against the system trust store
// for that name or address, SNI for a name only, "http/1.1" the only protocol offered. The
// handshake is bounded by inner's deadlines, which the caller sets. On failure inner is left
// open for the caller to close.
Result<std::shared_ptr<TlsConn>> tlsHandshake(ConnPtr inner, std::string_view serverName,
                                              const TLSConfig* config = nullptr);

}  // namespace halvestra::proxytunnel
