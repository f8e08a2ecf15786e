// The start pages of an extension session: a profile's configured start URLs stay off the
// browser's command line and are opened one by one as page targets after the extension was
// loaded, each opening bracketed by three audit rows. The client sees them only as origins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace halvestra {

struct Profile;

struct extensionStartupSummary {
  int64_t count = 0;
  std::vector<std::string> origins;
  template <class F>
  void fields(F&& f) {
    f("count", count);
    f("origins", origins);
  }
  friend bool operator==(const extensionStartupSummary&, const extensionStartupSummary&) = default;
};

struct extensionStartupPlan {
  std::vector<std::string> urls;
  extensionStartupSummary summary;
};

struct extensionStartupFacts {
  int64_t configuredCount = 0, intentsRecorded = 0, callsStarted = 0, targetsObserved = 0, checkedAtUnix = 0;
  bool httpSuccessVerified = false;
  std::string scope = "configured-startup-targets-only";
  template <class F>
  void fields(F&& f) {
    f("configuredCount", configuredCount);
    f("intentsRecorded", intentsRecorded);
    f("callsStarted", callsStarted);
    f("targetsObserved", targetsObserved);
    f("checkedAtUnix", checkedAtUnix);
    f("httpSuccessVerified", httpSuccessVerified);
    f("scope", scope);
  }
};

// The origin of each start URL (at most 10; "about:blank" or an http(s) URL with a plain host);
// else the contract error.
Result<extensionStartupSummary> extensionStartupOrigins(const std::vector<std::string>& urls);
// Without a plan: the profile has no start URLs. With one: its start URLs are the plan's.
bool extensionStartupMatches(const std::optional<extensionStartupPlan>& plan, const Profile& profile);
// The navigation summary of a start body, and the body's other nine members re-encoded as a
// compact object in ascending member order; else the contract error.
Result<std::pair<extensionStartupSummary, std::string>> extensionStartupDecode(std::string_view body);

}  // namespace halvestra
