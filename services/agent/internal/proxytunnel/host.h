// The host rule every proxy, relay and outside-service host name passes.
#pragma once

#include <string_view>

namespace halvestra::proxytunnel {

// An IPv4 or IPv6 literal (no brackets, no zone), or a name of 1 to 253 bytes made only of ASCII
// letters, digits, "-" and ".", not beginning with "." and without "..". Labels are not checked
// further: a leading or trailing "-" and a final "." are allowed.
bool validHost(std::string_view host);

// Whether the text parses as an IPv4 or IPv6 literal (no brackets, no zone).
bool isIPLiteral(std::string_view host);

}  // namespace halvestra::proxytunnel
