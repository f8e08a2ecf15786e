// The request and response seen by route handlers. Kept free of the HTTP library's headers so
// that every family's handlers compile quickly.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra::api {

struct Header {
  std::string name;
  std::string value;
};

class Request {
 public:
  std::string method;  // as received, e.g. "GET"
  std::string target;  // raw request target, path and query
  std::string path;    // decoded path without the query
  std::string rawQuery;
  std::vector<Header> headers;  // in arrival order
  // Cancelled when the client goes away, and when the server gives up on the response.
  Context ctx;
  // Named segments of the matched pattern, filled by the route table.
  std::map<std::string, std::string, std::less<>> pathValues;
  // The pattern the route table matched, e.g. "POST /local/v1/profiles/{id}/clone".
  std::string pattern;

  // The first value of a header (names compared without regard to case), or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // A path value by name, unchanged; "" when the pattern has no such segment.
  std::string pathValue(std::string_view name) const;
  // The first query value of that name, "" when absent.
  std::string query(std::string_view name) const;

  // The body as far as the admission limit allows; an error once the body exceeds it.
  Result<std::string_view> body() const;

  // Sets target, path and rawQuery from a request target in origin form ("/path?query").
  // A target that is not a path, or a path with a malformed percent escape, is refused.
  Result<void> setTarget(std::string_view rawTarget);
  // The path as it appeared in the target, still escaped.
  std::string_view escapedPath() const;

  // Set by the server.
  std::string bodyBytes;
  bool bodyOverLimit = false;
  size_t bodyLimit = 65536;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Replaces every value of the header.
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  virtual void addHeader(std::string_view name, std::string_view value) = 0;
  virtual std::string getHeader(std::string_view name) const = 0;
  // Sends the status, the headers and the whole body. Only the first call counts.
  virtual void write(int status, std::string body) = 0;
  virtual bool written() const = 0;
  // Moves the deadline by which the response must have been written (the handler's own time
  // included); false where the writer has no deadline to move.
  virtual bool setWriteDeadline(std::chrono::steady_clock::time_point) { return false; }
  // The instant by which the response must have been written, where the writer has one.
  virtual std::optional<std::chrono::steady_clock::time_point> writeDeadline() const { return std::nullopt; }
  // Asks to be told how sending the reply ended: done(true) once all of it was handed to the
  // connection, done(false) when the write failed or timed out, the connection was closed first,
  // or the client had gone away (closed or reset its side) before the write ended. Called once,
  // after the handler returned, on a handler thread; only the last request counts. A writer that
  // sends nothing itself never calls it.
  virtual void onWriteEnd(std::function<void(bool sent)> done) { (void)done; }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The context a route that answers synchronously does its work on: the request's, ending early
// enough before the write deadline that the route's own answer to an ended context (its
// refusal, whatever it reserved released) is still written instead of the connection closing
// unanswered. The request's context alone where the writer has no deadline.
std::pair<Context, CancelFunc> withinWriteWindow(const Request& req, const ResponseWriter& w);

}  // namespace halvestra::api
