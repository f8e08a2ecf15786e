// A "Storage.getCookies" result recorded from Debian's Chromium 156 after six cookies were set:
// a domain cookie with a fractional expiry, a partitioned one, SameSite None, a session cookie,
// a Strict domain cookie and a host-only secure HttpOnly one. Tests edit it per case.
#pragma once

#include <string>

namespace halvestra::cookietest {

inline const std::string recordedReply =
    R"({"cookies":[{"name":"dom","value":"v 2=x","domain":".b.example","path":"/p","expires":1800122187.7,"size":8,"httpOnly":false,"secure":false,"session":false,"sameSite":"Lax","priority":"Medium","sourceScheme":"NonSecure","sourcePort":80},)"
    R"({"name":"part","value":"p","domain":"d.example","path":"/","expires":1800122187,"size":5,"httpOnly":false,"secure":true,"session":false,"priority":"Medium","sourceScheme":"Secure","sourcePort":443,"partitionKey":{"topLevelSite":"https://top.example","hasCrossSiteAncestor":false}},)"
    R"({"name":"none","value":"n","domain":"c.example","path":"/","expires":1800122187,"size":5,"httpOnly":false,"secure":true,"session":false,"sameSite":"None","priority":"Medium","sourceScheme":"Secure","sourcePort":443},)"
    R"({"name":"sess","value":"s","domain":"c.example","path":"/","expires":-1,"size":5,"httpOnly":false,"secure":false,"session":true,"priority":"Medium","sourceScheme":"NonSecure","sourcePort":80},)"
    R"({"name":"strict","value":"s","domain":".b.example","path":"/","expires":1800122187,"size":7,"httpOnly":false,"secure":true,"session":false,"sameSite":"Strict","priority":"Medium","sourceScheme":"Secure","sourcePort":443},)"
    R"({"name":"hostonly","value":"v1","domain":"a.example","path":"/","expires":1800122187,"size":10,"httpOnly":true,"secure":true,"session":false,"priority":"Medium","sourceScheme":"Secure","sourcePort":443}]})";

// The text with the first occurrence of from replaced by to; from must occur.
inline std::string edited(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return "<" + from + " not found>";
  return text.replace(at, from.size(), to);
}

}  // namespace halvestra::cookietest
