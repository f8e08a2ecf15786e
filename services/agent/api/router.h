// The route table: method-and-pattern routing with named path segments.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace halvestra::api {

// Patterns are "[METHOD ]PATH"; a segment "{name}" matches any one path segment. The most
// specific pattern wins: a literal segment before a named one, a pattern with a method before
// one without. A GET pattern also answers HEAD. Registering two patterns that match the same
// requests with the same precedence is a programming error and aborts.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void handle(std::string_view pattern, Handler h);

  struct Match {
    const Handler* handler = nullptr;  // null: no route (see allow)
    std::string pattern;
    std::map<std::string, std::string, std::less<>> pathValues;
    // Non-empty when the path matched only under other methods: the Allow header's value.
    std::string allow;
    // Non-empty when the path must be redirected to its cleaned form.
    std::string redirect;
  };
  Match match(std::string_view method, std::string_view path) const;

  // Serves the request: the matched handler, or the table's own 301, 404 and 405 answers.
  void serve(Request& req, ResponseWriter& w) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvestra::api
