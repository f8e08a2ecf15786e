// Where the user's application data lives.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace halvestra::platform {

// The folder the agent keeps its per-user data in:
//   1. LOCALAPPDATA, when set and not empty;
//   2. otherwise the roaming folder APPDATA, when set and not empty;
//   3. otherwise the XDG data home that stands in for those folders on Linux desktops:
//      XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
// Fails when none of these is available (no variable and no HOME). The answer is absolute
// and lexically clean.
Result<std::string> userAppDataFolder();

}  // namespace halvestra::platform
