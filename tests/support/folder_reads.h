// What a file manager, a desktop indexer or a backup tool does to a tree it only looks at: it
// lists every directory and may read every file, which moves their access times and nothing
// else. On a file system mounted relatime a read moves an access time only when it lies a day
// back (or before the last change), so a test first ages the access times of what it will read,
// before the code under test looks at the tree: ageing sets each change time as well, which no
// read does.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/quiet_tree.h"

namespace halvestra::testing {

// dir, every directory below it and, with files set, every file below it, listed without
// moving any access time.
inline void quietEntries(const std::string& dir, bool files, std::vector<std::string>& out) {
  out.push_back(dir);
  for (const std::string& n : quietNames(dir)) {
    const std::string path = dir + "/" + n;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      quietEntries(path, files, out);
    } else if (files && S_ISREG(st.st_mode)) {
      out.push_back(path);
    }
  }
}
inline std::vector<std::string> treeEntries(const std::string& dir, bool files) {
  std::vector<std::string> out;
  quietEntries(dir, files, out);
  return out;
}

// Sets the access time of every entry of the tree three days back; returns the entries it could
// not set (none).
inline std::vector<std::string> ageAccessTimes(const std::string& dir, bool files) {
  const struct timespec times[2] = {{std::time(nullptr) - 3 * 86400, 0}, {0, UTIME_OMIT}};
  std::vector<std::string> failed;
  for (const std::string& path : treeEntries(dir, files)) {
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) failed.push_back(path);
  }
  return failed;
}

struct TreeRead {
  // Entries whose access time the read moved.
  size_t moved = 0;
  // Entries whose access time lay more than a day back and did not move: the read did not do
  // what it stands for.
  std::vector<std::string> stale;
};

// Lists every directory of the tree and, with files set, reads every file.
inline TreeRead readTree(const std::string& dir, bool files) {
  namespace fs = std::filesystem;
  const std::vector<std::string> entries = treeEntries(dir, files);
  auto accessed = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_atim.tv_sec * 1000000000LL + st.st_atim.tv_nsec : -1;
  };
  std::vector<long long> before;
  for (const std::string& path : entries) before.push_back(accessed(path));
  for (const std::string& path : entries) {
    if (fs::is_directory(path)) {
      (void)std::distance(fs::directory_iterator(path), fs::directory_iterator());
    } else {
      std::ifstream in(path, std::ios::binary);
      (void)std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }
  TreeRead read;
  const long long dayAgo = (std::time(nullptr) - 86400) * 1000000000LL;
  for (size_t i = 0; i < entries.size(); ++i) {
    const long long now = accessed(entries[i]);
    if (now > before[i]) {
      ++read.moved;
    } else if (before[i] < dayAgo) {
      read.stale.push_back(entries[i]);
    }
  }
  return read;
}

}  // namespace halvestra::testing
