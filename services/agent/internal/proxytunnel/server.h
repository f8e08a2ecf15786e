// The local proxy adapter: a small HTTP/1.1 proxy on a free loopback port, one per browser run.
// The browser gets its URL as its only proxy and never learns the upstream proxy or its
// credentials; every CONNECT tunnel and every plain "http" request goes out through the upstream
// dialer, and nothing leaves directly. Only programs of the agent's own user are served.
//
//   auto adapter = proxytunnel::Server::Start(Context::background(), config);  // same Config as
//   (*adapter)->URL();                      // the proxy test; "http://127.0.0.1:<port>"
//   Result<void> ended = (*adapter)->CloseAndWait();  // at the run's end
//
// This header pulls in no network library.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra::proxytunnel {

struct Config;

class Server {
 public:
  // Validates the configuration (invalidProxyConfiguration()), returns the token's error when it
  // has ended, listens on 127.0.0.1 with a port the system picks, and starts serving. The adapter
  // lives until it is closed or ctx ends. Leaves nothing open when it fails.
  static Result<std::shared_ptr<Server>> Start(const Context& ctx, const Config& config);
  // Closes the adapter and waits for it (CloseAndWait).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>"; unchanged after the close.
  std::string URL() const;
  // Not closed and its token has not ended.
  bool Active() const;
  // Stops the adapter: no new connection or request, every connection closed. Safe to call any
  // number of times from any thread.
  void Close();
  // Close, then waits until every task, request and dial of the adapter has ended: a barrier.
  // With a relay hop, returns the first failure met while closing a relay connection.
  Result<void> CloseAndWait();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvestra::proxytunnel
