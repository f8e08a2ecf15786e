// Query values as the thin handlers read them.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/http.h"

namespace halvestra::api {

// Whether the query names the parameter at all (an empty value counts as present).
inline bool hasQuery(const Request& req, std::string_view name) {
  std::string_view q = req.rawQuery;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    if (part.substr(0, part.find('=')) == name) return true;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return false;
}

// A present query number; one that is not a decimal integer counts as 0.
inline int64_t queryNumber(const std::string& text) {
  std::string_view v = text;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

}  // namespace halvestra::api
