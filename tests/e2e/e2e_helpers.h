// Small helpers shared by the black-box tests: request headers and reading reply texts.
#pragma once

#include <regex>
#include <string>

#include "tests/support/http_client.h"

namespace halvestra::testing {

inline const HttpHeaders jsonType = {{"Content-Type", "application/json"}};

// The text value of the first member of that name anywhere in a reply; "" when absent.
inline std::string textMember(const std::string& body, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return "";
  return m[1];
}

// The failure envelope as the agent writes it.
inline std::string errorBody(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

}  // namespace halvestra::testing
