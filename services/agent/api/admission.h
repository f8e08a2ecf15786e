// The admission layer: what every request passes before any route sees it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/router.h"

namespace halvestra::api {

// Body limits of the admission table.
inline constexpr size_t kDefaultBodyLimit = 65536;
inline constexpr size_t kProfileBatchBodyLimit = 8 * 1024 * 1024;
inline constexpr size_t kJobBodyLimit = 1024 * 1024;
inline constexpr size_t kPublicationSourceBodyLimit = 27966124;
inline constexpr size_t kCacheRecoveryBodyLimit = 4096;
inline constexpr size_t kConflictPreviewBodyLimit = 2 * 1024 * 1024;
inline constexpr size_t kBookmarkBodyLimit = 8 * 1024 * 1024;

class AdmittingHandler {
 public:
  AdmittingHandler(std::string host, std::string token, std::shared_ptr<const Router> routes);

  struct Admission {
    // The request has been answered already: refused, or by the route table's 301, 404 or 405.
    bool answered = false;
    // The matched route's handler when not answered.
    const Handler* handler = nullptr;
    // The most body bytes the request may carry.
    size_t bodyLimit = kDefaultBodyLimit;
    // The handler never blocks, so the server may run it where the request was read.
    bool nonBlocking = false;
  };

  // Everything decided from the request line and headers alone, so the server can run it before
  // reading any body: sets the headers every answer carries, checks host, origin and token (a
  // refusal is written to w), picks the body limit, and matches the route (filling req.pattern
  // and req.pathValues). Cheap and non-blocking.
  Admission admit(Request& req, ResponseWriter& w) const;
  // Runs the handler of an admitted request whose body is in place. A handler that throws, or
  // returns without writing, is answered 500 "internal_error".
  void run(const Admission& a, Request& req, ResponseWriter& w) const;
  // admit and run in one, for a request whose body is already in place.
  void serve(Request& req, ResponseWriter& w) const;

  // The admission table's limit for a request; pattern is the one the route table matched.
  static size_t bodyLimitFor(std::string_view method, std::string_view path,
                             std::string_view pattern);

  const Router& routes() const { return *routes_; }

 private:
  std::string host_;
  std::string expectedAuthorization_;  // "Bearer " + token
  std::shared_ptr<const Router> routes_;
};

// Compares two byte strings in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace halvestra::api
