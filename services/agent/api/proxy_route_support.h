// What the proxy families' routes share: their cache headers, the exact request line check and
// the body window that is wiped when the request ends.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"
#include "internal/base/secure_buffer.h"

namespace halvestra::api {

inline void setProxyRouteHeaders(ResponseWriter& w) {
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("Pragma", "no-cache");
  w.setHeader("X-Content-Type-Options", "nosniff");
}

// The method, the escaped path and no query at all (a bare "?" is a query too).
inline bool exactRequestLine(const Request& req, std::string_view method, std::string_view path) {
  return req.method == method && req.escapedPath() == path && req.target.find('?') == std::string::npos;
}

// A GET declares no body: no positive length, no transfer coding.
inline bool declaresNoBody(const Request& req) {
  if (req.hasHeader("Transfer-Encoding")) return false;
  const std::string length = req.header("Content-Length");
  return length.empty() || length.find_first_not_of('0') == std::string::npos;
}

// The request body, read up to cap + 1 bytes, overwritten with zeros (with the server's copy)
// when the route is done with it, whatever the outcome.
class WipedRequestBody {
 public:
  explicit WipedRequestBody(Request& req) : req_(req) {}
  ~WipedRequestBody() {
    if (!bytes.empty()) secureWipe(bytes.data(), bytes.size());
    if (!req_.bodyBytes.empty()) secureWipe(req_.bodyBytes.data(), req_.bodyBytes.size());
  }
  WipedRequestBody(const WipedRequestBody&) = delete;
  WipedRequestBody& operator=(const WipedRequestBody&) = delete;

  // False on a read error or more than cap bytes.
  bool read(size_t cap) {
    auto raw = req_.body();
    if (!raw) return false;
    bytes.assign(raw->substr(0, cap + 1));
    return bytes.size() <= cap;
  }

  std::string bytes;

 private:
  Request& req_;
};

}  // namespace halvestra::api
