// The TLS rules of every client connection the agent opens (HTTPS proxies, relay nodes, the
// address lookup, the account service, the kernel download): TLS 1.2 or later, the server's
// certificate verified against the system trust store (OpenSSL's default paths, which
// SSL_CERT_FILE and SSL_CERT_DIR may name), the host name or IP address checked, SNI only for
// names, and "http/1.1" as the only application protocol offered.
//
// Only network code includes this header: it pulls in Asio's TLS layer.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra::proxytunnel {

// The process's one client context, loaded on first use and shared by every connection.
Result<std::shared_ptr<boost::asio::ssl::context>> tlsClientContext();

// Prepares one connection's SSL object for a server named host (a name or an IP literal,
// without brackets): the certificate check of that name or address, SNI for a name only, and
// the ALPN offer.
Result<void> prepareTlsClient(SSL* ssl, std::string_view host);

// After the handshake: the server chose no protocol or "http/1.1".
Result<void> checkNegotiatedProtocol(SSL* ssl);

}  // namespace halvestra::proxytunnel
