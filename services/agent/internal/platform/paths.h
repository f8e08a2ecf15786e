// The file-system questions the path functions of the core ask: existence without following
// links, link resolution, the working directory, private directory creation and how path
// texts compare on this platform.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra::platform {

// A path text the system calls can take: not empty, and without a NUL byte, which would silently
// cut the path short at the call.
Result<void> checkPathText(const std::string& path);

// Whether the path itself exists, its last component not followed when it is a link (a link
// whose target is gone still exists). Only "does not exist" answers false; any other failure
// of the query is an error.
Result<bool> pathExists(const std::string& path);

// What a path itself is, its last component not followed: absent (no such entry, or a component
// above it that is not a directory), a link, or anything else. Other failures are errors.
enum class PathKind { Absent, Link, Other };
Result<PathKind> pathKind(const std::string& path);

// The absolute path of an existing path with every link in it resolved and "." and ".."
// taken out.
Result<std::string> resolveLinks(const std::string& path);

// The process's working directory.
Result<std::string> workingDirectory();

// Creates the directory and any missing parents. Each directory made here gets owner-only
// access (0700); directories that already exist are left as they are.
Result<void> createPrivateDirectories(const std::string& path);

// Whether two path texts name the same path by this platform's rules for names: exact
// comparison, as Linux names are case-sensitive.
bool samePathText(std::string_view a, std::string_view b);

}  // namespace halvestra::platform
