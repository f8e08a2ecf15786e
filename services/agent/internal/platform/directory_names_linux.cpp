/*
 * Lists a directory in one pass and sorts the names once it is closed, with errors that tell a
 * missing directory from an unreadable one.
 */
#include "internal/platform/directory_names.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

namespace halvestra::platform {

Result<std::vector<std::string>> sortedEntryNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    const int err = errno;
    Error e = systemError("list " + dir, err);
    if (err == ENOENT || err == ENOTDIR) return fail(Error::withPayload(DirectoryMissing{err == ENOTDIR}, e.text()));
    return fail(e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  // Saved before closedir, which may change errno; zero means the pass reached the end.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(systemError("list " + dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace halvestra::platform
