// The addresses of the services outside the agent, kept in outside-services.json in the data
// root: the public-address lookup, the account service, the kernel download, the default check
// page and the special relay host. Read once at start-up, after the root lock and before the
// database; a member that is absent leaves its feature to fail with its own code.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace halvestra {

inline constexpr const char* outsideServicesFileName = "outside-services.json";

// Each member is empty when the file or the member is absent.
struct OutsideServices {
  std::string addressLookupURL;   // https://host[:port] with no path but "/"
  std::string accountServiceURL;  // https URL
  std::string kernelDownloadURL;  // https URL
  std::string checkPageURL;       // https URL, or http://127.0.0.1[:port]/...
  std::string vipDNSRelayHost;    // a host name (never an IP literal)
};

// Reads and checks the file: absent, every member is absent; present, it must be a regular file
// (not a link) holding one JSON object with no repeated member and nothing after it, with only
// the five members above, each a string by its rule. Any other content is an error whose text
// names the file and the reason; start-up answers it with "startup_failed".
Result<OutsideServices> readOutsideServices(const std::string& dataRoot);

// The checks alone, for a text already read.
Result<OutsideServices> parseOutsideServices(std::string_view text);

}  // namespace halvestra
