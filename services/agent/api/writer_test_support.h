// A ResponseWriter that keeps what was written, for the API frame's unit tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace halvestra::api::testing {

// Holds the headers and the single reply in public fields, so that a test can inspect them after a
// handler has run.
class RecordingWriter final : public ResponseWriter {
 public:
  // Removes each earlier entry of that name, in whatever case, so exactly one is left, at the end
  // of the list.
  void setHeader(std::string_view name, std::string_view value) override {
    std::erase_if(headers, [&](const Header& h) { return same(h.name, name); });
    addHeader(name, value);
  }
  void addHeader(std::string_view name, std::string_view value) override {
    headers.push_back(Header{std::string(name), std::string(value)});
  }
  // Returns the first match. A missing header and an empty one both give an empty string;
  // hasHeader tells them apart.
  std::string getHeader(std::string_view name) const override {
    for (const Header& h : headers) {
      if (same(h.name, name)) return h.value;
    }
    return {};
  }
  bool hasHeader(std::string_view name) const {
    for (const Header& h : headers) {
      if (same(h.name, name)) return true;
    }
    return false;
  }
  void write(int s, std::string b) override {
    // The first reply wins: a later one is dropped silently, and status and body keep their
    // values.
    if (done) return;
    done = true;
    status = s;
    body = std::move(b);
  }
  bool written() const override { return done; }

  std::vector<Header> headers;
  int status = 0;
  std::string body;
  bool done = false;

 private:
  static bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // Folds only A to Z, so 'C' (67) becomes 'c' (99); other bytes have to be equal.
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }
};

// A request as the server would hand it over.
inline Request makeRequest(std::string method, std::string_view target,
                           std::vector<Header> headers = {}, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  // A target that setTarget refuses is still stored as given, so a test can pass a malformed one
  // to a handler.
  if (!r.setTarget(target)) r.target.assign(target);
  r.headers = std::move(headers);
  r.bodyBytes = std::move(body);
  return r;
}

}  // namespace halvestra::api::testing
