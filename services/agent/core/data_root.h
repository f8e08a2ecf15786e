// The data root: choosing, confining and creating it, its lock, and the path functions that
// keep other paths inside it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/file_lock.h"

namespace halvestra {

// Holds the data root's lock file for as long as it lives; release() or destruction lets it go.
class RootLock {
 public:
  RootLock() = default;
  explicit RootLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  RootLock(RootLock&&) noexcept = default;
  RootLock& operator=(RootLock&&) noexcept = default;

  void release() { lock_.release(); }
  bool held() const { return lock_.held(); }

 private:
  platform::FileLock lock_;
};

// Chooses, checks and creates the data root. An empty request means the default data root.
// The answer is absolute and lexically clean, its links not resolved.
Result<std::string> prepareRoot(std::string_view requested);

// Takes the root lock (the lock file is created when missing and never written).
Result<RootLock> lockRoot(const std::string& lockPath);

// Whether `path` is `base` or lies below it, compared lexically.
bool within(std::string_view path, std::string_view base);

// The absolute form of the path with every link in its existing part resolved; the missing
// rest is appended unchanged.
Result<std::string> resolvedPath(std::string_view path);

// Checks that no existing component of the path, from the path itself up to "/", is a link:
// "directory redirects through a link" when one is. Components that do not exist (also below a
// file) pass; any other failure to examine a component is returned unchanged.
Result<void> sameResolvedPath(std::string_view path);
// The refusal sameResolvedPath gives, for walks that find the link themselves.
Error linkRedirectError();

// <dataRoot>/profiles/<profileId>/user-data, refused when the id is not an identifier and when
// the path leaves the root through a link.
Result<std::string> profileDataPath(std::string_view dataRoot, std::string_view profileId);

// The default data root: "Halvestra" in the user's application data folder.
Result<std::string> userDataRoot();

// The development checkout's ".runtime" folder, or empty when the agent does not run inside
// a checkout.
std::string workspaceRuntime();

}  // namespace halvestra
