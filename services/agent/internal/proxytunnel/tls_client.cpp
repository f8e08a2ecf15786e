/*
 * Holds the client TLS settings in one lazily built context and applies the per-server part to
 * each SSL object. prepareTlsClient must run before the handshake, since it sets the name to
 * verify and the ALPN offer; checkNegotiatedProtocol reads the outcome afterwards.
 */
#include "internal/proxytunnel/tls_client.h"

#include <openssl/x509v3.h>

#include <mutex>
#include <string>

#include "internal/proxytunnel/host.h"

namespace halvestra::proxytunnel {

namespace ssl = boost::asio::ssl;

namespace {

// ALPN wire form: a length byte, here 8, then that many characters.
constexpr unsigned char alpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

Result<std::shared_ptr<ssl::context>> makeContext() {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* raw = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) return fail("tls: cannot set minimum version");
    if (SSL_CTX_set_default_verify_paths(raw) != 1) return fail("tls: cannot load the system trust store");
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    return ctx;
  } catch (const std::exception& e) {
    return fail(std::string("tls: ") + e.what());
  }
}

}  // namespace

Result<std::shared_ptr<ssl::context>> tlsClientContext() {
  static std::mutex mu;
  static std::shared_ptr<ssl::context> shared;
  std::lock_guard lock(mu);
  if (!shared) {
    auto made = makeContext();
    // A failure is not stored, so the next call tries again.
    if (!made) return made;
    shared = *made;
  }
  return shared;
}

Result<void> prepareTlsClient(SSL* ssl, std::string_view host) {
  std::string name(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIPLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return fail("tls: bad address");
  } else {
    // Refuses patterns such as "f*.example.com"; "*.example.com" still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) return fail("tls: bad host name");
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return fail("tls: cannot set the server name");
  }
  // Unlike its neighbours, this call returns 0 on success.
  if (SSL_set_alpn_protos(ssl, alpnHttp11, sizeof alpnHttp11) != 0) return fail("tls: cannot offer ALPN");
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

Result<void> checkNegotiatedProtocol(SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  if (len == 0) return {};
  // The protocol is not null-terminated, so its length must bound the comparison.
  if (std::string_view(reinterpret_cast<const char*>(proto), len) == "http/1.1") return {};
  return fail("tls: server chose another application protocol");
}

}  // namespace halvestra::proxytunnel
