/*
 * Decides whether a host text is an IP literal or a loosely formed name. The literal test runs
 * first because an IPv6 address holds colons, which the name rule refuses.
 */
#include "internal/proxytunnel/host.h"

#include <arpa/inet.h>

#include <string>

namespace halvestra::proxytunnel {

bool isIPLiteral(std::string_view host) {
  // The longest IPv6 text has 45 characters, so 64 leaves room and bounds the copy.
  if (host.empty() || host.size() > 64) return false;
  std::string text(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool validHost(std::string_view host) {
  if (isIPLiteral(host)) return true;
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '.' || host.find("..") != std::string_view::npos) return false;
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace halvestra::proxytunnel
