// The command lines of the browsers the agent starts: a profile's visible browser, and the
// headless browser of a data task that is driven over the DevTools pipe.
#pragma once

#include <string>
#include <vector>

#include "core/records.h"

namespace halvestra {

// The visible command line of a profile's browser, in its fixed order; proxy may be null. Every
// browser of the agent stores passwords in the profile itself ("--password-store=basic"), so
// that a copy of a profile and its original read each other's cookies, and runs without its
// sandbox only when the agent runs as root, where Chromium refuses to start with it.
std::vector<std::string> browserArgs(const std::string& userDataDir, const Proxy* proxy, const Profile& profile);

// The profile unchanged when it has start pages, or when checkPageURL is empty (no check page is
// configured); otherwise a copy whose one start page is the check page with the profile's
// start-page document after "#". proxyLabel is the scheme of the profile's stored proxy, or
// "direct".
Profile defaultBrowserStartProfile(const std::string& checkPageURL, const std::string& proxyLabel,
                                   const Profile& profile);

// The headless command line of a data task's browser, without the pipe switch, which the pipe's
// start appends as the very last argument.
std::vector<std::string> headlessBrowserArgs(const std::string& userDataDir, const std::string& browserID);

// The switch that makes a browser speak DevTools on descriptors 3 (reads) and 4 (writes).
inline constexpr const char* remoteDebuggingPipeSwitch = "--remote-debugging-pipe";

}  // namespace halvestra
