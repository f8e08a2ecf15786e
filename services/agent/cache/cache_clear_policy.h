// The two refusals a cache clear makes before it builds any evidence: room in each evidence
// family the clear adds a directory to, and no policy that may move the browser's disk cache out
// of the profile's fixed cache directories.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

// backups/cache-clear-v1 (limit 4), cache-v1 (16), cache-security-v1 (4) and
// cache-reconstruction-v1 (4) below the data root, each for the profile: fewer names than the
// limit, each a directory named by 32 lowercase hex, no link on the way; else 409.
Result<void> cacheClearPreflightCapacity(const Context& ctx, const std::string& dataRoot, const std::string& profileId);
Result<void> cacheClearCapacityFamily(const Context& ctx, const std::string& dataRoot, std::string_view family,
                                      const std::string& profileId, size_t limit);

// Whether the browser's managed policy folders set the value: a *.json file there with the value
// as a top-level member counts, and so does a folder or file that cannot be read.
using cachePolicyLookup = std::function<Result<bool>(std::string_view browser, std::string_view value)>;
Result<bool> cacheDiskPolicyRegistryValuePresent(std::string_view browser, std::string_view value);
// Whether any of the folders holds the value as above; a missing folder holds nothing.
Result<bool> cachePolicyFoldersHold(const std::vector<std::string>& folders, std::string_view value);
// The managed policy folders of a browser; none for a browser the check cannot examine.
std::vector<std::string> cacheDiskPolicyFolders(std::string_view browser);
// Redirected when the lookup finds DiskCacheDir for the browser, or the user-data directory
// lies under the user's configuration folder (where Chromium keeps its disk cache in ~/.cache
// instead). A browser other than "edge" and "chrome" cannot be examined: error.
Result<bool> cacheDiskPolicyRedirected(std::string_view browser, const std::string& userData,
                                       const cachePolicyLookup& lookup);
// Whether Default/Policy exists inside the user-data directory; a missing user-data directory,
// or a Default that is a link or not a directory, is 409.
Result<bool> cacheCloudPolicyDirectoryPresent(const Context& ctx, const std::string& userData);

using cachePolicyCheck = std::function<Result<void>(const Context& ctx, const std::string& userData, const Profile& profile)>;
Result<void> cacheDiskPolicyCheck(const Context& ctx, const std::string& userData, const cachePolicyLookup& lookup,
                                  const Profile& profile);
// cacheDiskPolicyCheck with the managed policy folders as its lookup: the check a clear runs.
Result<void> cacheDiskPolicyClearCheck(const Context& ctx, const std::string& userData, const Profile& profile);

}  // namespace halvestra
