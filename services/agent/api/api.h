// The API object shared by every handler, and the response envelopes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/http.h"
#include "api/router.h"
#include "internal/base/json.h"

namespace halvestra {
class Store;
class Manager;
}  // namespace halvestra

namespace halvestra::api {

// The admission layer wrapped around the route table; what the server calls for each request.
class AdmittingHandler;

struct API {
  Store* store = nullptr;
  Manager* manager = nullptr;
  std::string token;
  std::string host;  // "127.0.0.1:<port>"
  std::function<void()> onShutdown;

  // Builds the route table with every family's routes, wrapped in admission.
  std::shared_ptr<const AdmittingHandler> handler() const;
  // Closes the API's local services; a second call finds them closed and returns at once.
  void closeLocalServices();
};

// Success envelope {"data": value} with the given status.
void writeData(ResponseWriter& w, int status, const json::Value& value);
// Failure envelope {"error": {"code", "message"}} from the first apiError inside err, or 500.
void writeError(ResponseWriter& w, const Error& err);

template <class T>
void respond(ResponseWriter& w, const Result<T>& r) {
  if (!r) return writeError(w, r.error());
  if constexpr (std::is_void_v<T>) {
    writeData(w, 200, json::Value());
  } else {
    writeData(w, 200, json::toValue(*r));
  }
}
template <class T>
void respondCreated(ResponseWriter& w, const Result<T>& r) {
  if (!r) return writeError(w, r.error());
  if constexpr (std::is_void_v<T>) {
    writeData(w, 201, json::Value());
  } else {
    writeData(w, 201, json::toValue(*r));
  }
}

// Decodes the request body into target: JSON media type, at most cap bytes, one value, no
// unknown members. Returns the apiError to answer with on failure.
Result<void> bodyLimitedValue(const Request& req, size_t cap, json::Value& out);
template <class T>
Result<void> bodyLimited(const Request& req, T& target, size_t cap) {
  json::Value v;
  if (auto r = bodyLimitedValue(req, cap, v); !r) return r;
  if (auto r = json::decodeInto(v, target); !r) {
    return fail(apiError{400, "invalid_input", "JSON 格式或字段无效"});
  }
  return {};
}
template <class T>
Result<void> body(const Request& req, T& target) {
  return bodyLimited(req, target, 65536);
}

}  // namespace halvestra::api
