// The harness's own servers, certificates and display, checked with outside clients.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/x_display.h"

namespace halvestra::testing {
namespace {

// Returns a connected descriptor that the caller must close, or -1 once a failed connect has had
// its socket closed. The last check of the next test relies on that -1.
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Harness, HttpsServerIsTrustedThroughTheThrowawayCAOnly) {
  TempDir dir;
  TestCA ca(dir.path());
  TestCA other(dir.path(), "other");
  auto server = LoopbackServer::startHttp({.tls = ca.issue("lookup", {"lookup.test"}, {"127.0.0.1"})},
                                          [](HttpExchange& ex) { ex.respond(200, "{\"ip\":\"" + ex.connection->peer + "\"}"); });
  // Both authorities face the same server certificate, so the file the client trusts is the one
  // thing that differs between the two rounds.
  for (const std::string& trust : {ca.caFile(), other.caFile()}) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, trust.c_str(), nullptr), 1);
    // On a client, SSL_VERIFY_PEER ends the handshake when the chain doesn't verify; without it
    // the round with the other authority would connect too.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(ctx);
    // Adds the check of whom the certificate is for; chain verification alone would accept any
    // certificate from that authority.
    SSL_set1_host(ssl, "127.0.0.1");
    int fd = connectTo(server->port());
    ASSERT_GE(fd, 0);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_connect(ssl) == 1;
    EXPECT_EQ(ok, trust == ca.caFile());
    if (ok) {
      // Connection: close asks the server to end the connection after its reply, which ends the
      // read loop below.
      std::string req = "GET /?format=json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      std::string reply;
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
      EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos);
      // The match stops at the colon because the client's port is picked by the system and unknown
      // here.
      EXPECT_NE(reply.find("{\"ip\":\"127.0.0.1:"), std::string::npos);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }
  server->stop();
  // Nothing listens on the port any more, so the connect is refused.
  EXPECT_EQ(connectTo(server->port()), -1);
}

TEST(Harness, DisplayWithWindowManager) {
  auto x = XDisplay::start({.width = 1280, .height = 1024});
  Display* dpy = XOpenDisplay(x->display().c_str());
  // Fatal, because DisplayWidth and DefaultScreen are macros that read through the pointer.
  ASSERT_NE(dpy, nullptr);
  EXPECT_EQ(DisplayWidth(dpy, DefaultScreen(dpy)), 1280);
  XCloseDisplay(dpy);
  x->stopWindowManager();
  x->startWindowManager();
}

}  // namespace
}  // namespace halvestra::testing
