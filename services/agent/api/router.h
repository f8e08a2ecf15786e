// The route table: method-and-pattern routing with named path segments.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"

namespace halvestra::api {

// Patterns are "[METHOD ]PATH"; a segment "{name}" matches any one non-empty path segment. The
// most specific pattern wins, whatever the order of registration: segment by segment a literal
// before a named one, then a pattern with a method before one without. A GET pattern also
// answers HEAD. Registering two patterns that match the same requests with the same precedence
// is a programming error and aborts, and so does a malformed pattern.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void handle(std::string_view pattern, Handler h);
  // A handler that never blocks (no database, no lock another request may hold, no I/O): the
  // server runs it on its I/O thread instead of handing it to a worker.
  void handleNonBlocking(std::string_view pattern, Handler h);

  struct Match {
    const Handler* handler = nullptr;  // null: no route (see allow and redirect)
    bool nonBlocking = false;          // registered with handleNonBlocking
    std::string pattern;               // as registered
    std::map<std::string, std::string, std::less<>> pathValues;
    // Non-empty when the path matched only under other methods: the Allow header's value.
    std::string allow;
    // Non-empty when the path must be redirected to its cleaned form (query included).
    std::string redirect;
  };
  // path is the escaped path of the request target; segments are decoded one by one, so an
  // escaped slash stays inside its segment. rawQuery is carried into a redirect.
  Match match(std::string_view method, std::string_view path, std::string_view rawQuery = {}) const;

  // Writes the table's own answer for a match without a handler: 301, 405 or 404.
  static void answerUnmatched(const Match& m, ResponseWriter& w);

  // Serves the request: the matched handler, or the table's own 301, 404 and 405 answers.
  void serve(Request& req, ResponseWriter& w) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvestra::api
