// What the batch fronts share of their request handling: the identifier rule of their
// paths, the query test and the wipe of a body once its handler is done with it.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"
#include "internal/base/secure_buffer.h"

namespace halvestra::api {

// Exactly 32 lowercase hexadecimal characters.
inline bool batchFrontID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Query text or a bare "?".
inline bool batchFrontQueryPresent(const Request& req) {
  return !req.rawQuery.empty() || req.target.find('?') != std::string::npos;
}

inline void batchFrontWipeBody(Request& req) {
  if (!req.bodyBytes.empty()) secureWipe(req.bodyBytes.data(), req.bodyBytes.size());
  req.bodyBytes.clear();
}

// Wipes the request's body when the handler returns, whatever the outcome.
struct batchFrontBodyWipe {
  Request& req;
  ~batchFrontBodyWipe() { batchFrontWipeBody(req); }
};

}  // namespace halvestra::api
