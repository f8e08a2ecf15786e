// The request shape both read-only inventory routes accept.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"

namespace halvestra::api {

// Exactly the bodiless request of one path: no query (not even a bare "?"), no other spelling
// of the path, nothing in the body and no positive length declared for one.
inline bool exactBodilessRequest(const Request& req, std::string_view path) {
  if (req.target.find('?') != std::string::npos || !req.rawQuery.empty()) return false;
  if (req.escapedPath() != path) return false;
  auto body = req.body();
  if (!body || !body->empty()) return false;
  if (req.hasHeader("Content-Length") && req.header("Content-Length") != "0") return false;
  return true;
}

}  // namespace halvestra::api
