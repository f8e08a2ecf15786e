/*
 * Runs TLS over another connection by passing encrypted bytes by hand between inner_ and two
 * memory buffers attached to the SSL object. tlsMu_ guards that object and outMu_ keeps outgoing
 * records in the order they were made; where both are needed, outMu_ is taken first. After the
 * handshake, inner_ is read and written without tlsMu_, so a blocked read does not stop a write.
 */
#include "internal/proxytunnel/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <vector>

#include "internal/proxytunnel/tls_client.h"

namespace halvestra::proxytunnel {

namespace {

constexpr size_t kChunk = 17 * 1024;  // one TLS record and its overhead

Error tlsError(std::string_view what) {
  std::string text = "tls: ";
  text += what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // Drops the remaining queued errors, which would otherwise colour the next SSL_get_error on this
  // thread.
  ERR_clear_error();
  return Error(std::move(text));
}

// Removes the bytes from the buffer, so the caller holds the only copy and must send them in
// order.
std::vector<uint8_t> takeOutput(SSL* ssl) {
  std::vector<uint8_t> out;
  BIO* wbio = SSL_get_wbio(ssl);
  size_t pending = BIO_ctrl_pending(wbio);
  if (pending == 0) return out;
  out.resize(pending);
  int n = BIO_read(wbio, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace

TlsConn::~TlsConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

// Comes back with tls unlocked. The caller must hold outMu_ throughout, or another thread could
// send later records first.
Result<void> TlsConn::flushLocked(std::unique_lock<std::mutex>& tls) {
  std::vector<uint8_t> out = takeOutput(ssl_);
  tls.unlock();
  if (out.empty()) return {};
  return inner_->write(out);
}

// Takes no locks, as tlsHandshake calls it before the connection is handed out.
Result<void> TlsConn::handshake() {
  std::vector<uint8_t> in(kChunk);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // Sent before the result is judged, so the last handshake message, or the alert that explains
    // a failure, still reaches the peer.
    std::vector<uint8_t> out = takeOutput(ssl_);
    if (!out.empty()) {
      if (auto w = inner_->write(out); !w) return w;
    }
    if (r == 1) break;
    if (err != SSL_ERROR_WANT_READ) {
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return fail(std::string("tls: certificate verify failed: ") +
                    X509_verify_cert_error_string(verify));
      }
      return fail(tlsError("handshake failed"));
    }
    auto n = inner_->read(in);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("tls: handshake: unexpected EOF");
    BIO_write(SSL_get_rbio(ssl_), in.data(), static_cast<int>(*n));
  }
  return checkNegotiatedProtocol(ssl_);
}

Result<std::shared_ptr<TlsConn>> tlsHandshake(ConnPtr inner, std::string_view serverName,
                                              const TLSConfig* config) {
  if (config != nullptr && config->InsecureSkipVerify)
    return fail("tls: verification cannot be switched off");
  auto ctx = tlsClientContext();
  if (!ctx) return fail(ctx.error());
  std::shared_ptr<TlsConn> c(new TlsConn(std::move(inner)));
  c->ctx_ = *ctx;
  c->ssl_ = SSL_new((*ctx)->native_handle());
  if (c->ssl_ == nullptr) return fail(tlsError("cannot create a connection"));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr || wbio == nullptr) {
    // Until SSL_set_bio takes them over, the buffers must be freed by hand; BIO_free accepts null.
    BIO_free(rbio);
    BIO_free(wbio);
    return fail(tlsError("cannot create buffers"));
  }
  // An empty read buffer means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(c->ssl_, rbio, wbio);
  SSL_set_connect_state(c->ssl_);
  if (auto p = prepareTlsClient(c->ssl_, serverName); !p) return fail(p.error());
  int minVersion = TLS1_2_VERSION;
  // The configuration can raise the floor but not lower it: 0 still gives TLS 1.2.
  if (config != nullptr) minVersion = std::max(minVersion, config->MinVersion);
  if (SSL_set_min_proto_version(c->ssl_, minVersion) != 1)
    return fail(tlsError("bad minimum version"));
  if (auto h = c->handshake(); !h) return fail(h.error());
  if (config != nullptr) {
    // Both callbacks run after OpenSSL's own certificate check has passed, so they can only add a
    // refusal.
    if (config->VerifyPeerCertificate) {
      if (auto v = config->VerifyPeerCertificate(c->ssl_); !v) return fail(v.error());
    }
    if (config->VerifyConnection) {
      if (auto v = config->VerifyConnection(c->ssl_); !v) return fail(v.error());
    }
  }
  return c;
}

Result<size_t> TlsConn::read(std::span<uint8_t> buf) {
  std::vector<uint8_t> in;
  for (;;) {
    bool needInput = false;
    bool hasOutput = false;
    {
      std::unique_lock tls(tlsMu_);
      ERR_clear_error();
      int n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX)));
      int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
      hasOutput = BIO_ctrl_pending(SSL_get_wbio(ssl_)) > 0;
      // ZERO_RETURN is the peer's orderly TLS close and becomes a read of 0.
      if (n > 0 || err == SSL_ERROR_ZERO_RETURN) {
        // tlsMu_ must be dropped first, because write() takes outMu_ before tlsMu_ and the
        // opposite order could deadlock. A failed flush is ignored so that plaintext already
        // decrypted is not lost.
        tls.unlock();
        if (hasOutput) {
          std::lock_guard out(outMu_);
          std::unique_lock again(tlsMu_);
          (void)flushLocked(again);
        }
        return n > 0 ? static_cast<size_t>(n) : 0;
      }
      if (err != SSL_ERROR_WANT_READ) {
        // The transport ended without a TLS close, so the data may be cut short; this must not
        // look like a normal end.
        if (eof_) {
          ERR_clear_error();
          return fail("tls: unexpected EOF");
        }
        return fail(tlsError("read failed"));
      }
      needInput = true;
    }
    if (hasOutput) {
      // What the peer asked for while reading (a key update answer) leaves before we block.
      std::lock_guard out(outMu_);
      std::unique_lock again(tlsMu_);
      if (auto f = flushLocked(again); !f) return fail(f.error());
    }
    if (needInput) {
      if (in.empty()) in.resize(kChunk);
      auto n = inner_->read(in);
      if (!n) return fail(n.error());
      std::lock_guard tls(tlsMu_);
      if (*n == 0) {
        eof_ = true;
        // From now on an empty buffer means the end. The loop still calls SSL_read again, so
        // complete records already buffered are delivered before the error.
        BIO_set_mem_eof_return(SSL_get_rbio(ssl_), 0);
      } else {
        BIO_write(SSL_get_rbio(ssl_), in.data(), static_cast<int>(*n));
      }
    }
  }
}

Result<void> TlsConn::write(std::span<const uint8_t> data) {
  // Held for the whole call, so the pieces of two writes do not mix.
  std::lock_guard out(outMu_);
  while (!data.empty()) {
    std::unique_lock tls(tlsMu_);
    // 150 KB goes out as 64, 64 and 22 KB, which bounds the encrypted copy and frees tlsMu_ for a
    // reader in between.
    size_t piece = std::min<size_t>(data.size(), 64 * 1024);
    ERR_clear_error();
    int n = SSL_write(ssl_, data.data(), static_cast<int>(piece));
    if (n <= 0) return fail(tlsError("write failed"));
    data = data.subspan(static_cast<size_t>(n));
    if (auto f = flushLocked(tls); !f) return f;
  }
  return {};
}

Result<void> TlsConn::closeWrite() {
  std::lock_guard out(outMu_);
  std::unique_lock tls(tlsMu_);
  ERR_clear_error();
  int r = SSL_shutdown(ssl_);
  // 0 is no failure: the closing message is queued and the peer's has not yet come. The flush
  // sends it; inner_ itself stays open for reading.
  if (r < 0) return fail(tlsError("shutdown failed"));
  return flushLocked(tls);
}

}  // namespace halvestra::proxytunnel
