// The files and directories below a directory as a test sees them (bytes, owner, group, mode and
// both times in nanoseconds), walked and read without moving any access time: a restored cache's
// state includes its access times, and a plain listing or read would move them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halvestra::testing {

struct QuietFacts {
  std::string content;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  int64_t atimeNs = 0;
  int64_t mtimeNs = 0;
  bool operator==(const QuietFacts&) const = default;
};

// The names in dir, listed without moving its access time; none where it cannot be opened.
inline std::vector<std::string> quietNames(const std::string& dir) {
  std::vector<std::string> names;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// Every entry below dir, keyed by rel + "/" + its path below dir (rel empty: the path alone).
inline void quietWalk(const std::string& dir, const std::string& rel, std::map<std::string, QuietFacts>& out) {
  for (const std::string& n : quietNames(dir)) {
    const std::string path = dir + "/" + n;
    const std::string name = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    ::lstat(path.c_str(), &st);
    QuietFacts f{"", st.st_uid, st.st_gid, st.st_mode, int64_t{st.st_atim.tv_sec} * 1000000000 + st.st_atim.tv_nsec,
                 int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
    if (S_ISREG(st.st_mode)) {
      const int file = ::open(path.c_str(), O_RDONLY | O_NOATIME);
      char buf[65536];
      for (ssize_t k; file >= 0 && (k = ::read(file, buf, sizeof buf)) > 0;) f.content.append(buf, static_cast<size_t>(k));
      if (file >= 0) ::close(file);
    }
    out[name] = f;
    if (S_ISDIR(st.st_mode)) quietWalk(path, name, out);
  }
}

inline std::map<std::string, QuietFacts> quietTree(const std::string& dir, const std::string& rel = "") {
  std::map<std::string, QuietFacts> out;
  quietWalk(dir, rel, out);
  return out;
}

}  // namespace halvestra::testing
