/*
 * Answers path questions through direct system calls, turning errno into error results. The
 * functions that touch the file system for a caller's path run checkPathText first, because
 * c_str() would otherwise hand the kernel only the part before a NUL byte. Nothing is cached or
 * shared, so an answer describes only the moment of the call.
 */
#include "internal/platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace halvestra::platform {

Result<void> checkPathText(const std::string& path) {
  if (path.empty()) return fail("empty path");
  if (path.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  return {};
}

Result<bool> pathExists(const std::string& path) {
  if (auto ok = checkPathText(path); !ok) return fail(ok.error());
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  return fail(systemError("lstat " + path, err));
}

// Differs from pathExists in one case: for "file/child" under a regular file lstat gives ENOTDIR,
// which is Absent here and an error there.
Result<PathKind> pathKind(const std::string& path) {
  if (auto ok = checkPathText(path); !ok) return fail(ok.error());
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return S_ISLNK(st.st_mode) ? PathKind::Link : PathKind::Other;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return PathKind::Absent;
  return fail(systemError("lstat " + path, err));
}

Result<std::string> resolveLinks(const std::string& path) {
  if (auto ok = checkPathText(path); !ok) return fail(ok.error());
  // With a null second argument realpath allocates the result with malloc, so the deleter must be
  // free, not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(systemError("resolve links of " + path, errno));
  return std::string(resolved.get());
}

Result<std::string> workingDirectory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return fail(systemError("read working directory", errno));
  // getcwd reports a directory that was removed as "(unreachable)/..." on some kernels.
  if (cwd.get()[0] != '/') return fail("working directory is unreachable");
  return std::string(cwd.get());
}

Result<void> createPrivateDirectories(const std::string& path) {
  if (auto ok = checkPathText(path); !ok) return fail(ok.error());
  // Walk down from the top, making each missing component in turn.
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash and the one found last: "/a/b" gives "/a",
    // then "/a/b" once find returns npos, which also ends the loop.
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), 0700) == 0) {
      // The umask may have taken bits away; owner-only is what is wanted, exactly.
      if (::chmod(part.c_str(), 0700) != 0) return fail(systemError("chmod " + part, errno));
      continue;
    }
    const int err = errno;
    if (err != EEXIST) return fail(systemError("mkdir " + part, err));
    struct stat st;
    // stat follows links, so a component that links to a directory is accepted as an existing one.
    if (::stat(part.c_str(), &st) != 0) return fail(systemError("stat " + part, errno));
    if (!S_ISDIR(st.st_mode)) return fail(part + " exists and is not a directory");
  }
  return {};
}

bool samePathText(std::string_view a, std::string_view b) { return a == b; }

}  // namespace halvestra::platform
