#include "tests/support/shared_trees.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/build_paths.h"
#include "tests/support/shell.h"

namespace halvestra::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t kLongestAge = 12 * 3600;

std::string treesDir() { return sharedTreesDir(); }
// The program that makes every shared tree before the browser tests run: it links the makers, so
// a tree made before it was built may have been made by other code.
std::string treesMaker() { return sharedTreesMaker(); }

// The modification time of the file (links followed); 0 when it cannot be read.
std::time_t modified(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// Holds the tree's lock file for the life of the object.
class TreeLock {
 public:
  explicit TreeLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        throw std::runtime_error("cannot lock " + path + ": " + std::strerror(errno));
      }
    }
  }
  ~TreeLock() { ::close(fd_); }
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;

 private:
  int fd_;
};

bool fresh(const std::string& stamp, const std::vector<std::string>& madeBy) {
  const std::time_t made = modified(stamp);
  if (made == 0 || std::time(nullptr) - made > kLongestAge) return false;
  if (modified(treesMaker()) > made) return false;
  for (const std::string& program : madeBy) {
    if (modified(program) > made) return false;
  }
  return true;
}

}  // namespace

void copySharedTree(const std::string& name, const std::vector<std::string>& madeBy,
                    const std::function<void(const std::string& dir)>& make, const std::string& to) {
  const std::string dir = treesDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error("cannot create " + dir + ": " + ec.message());
  const std::string tree = dir + "/" + name, stamp = tree + ".made";
  TreeLock lock(tree + ".lock");
  if (!fresh(stamp, madeBy)) {
    // Built under a name of its own, so that a maker that fails or is killed leaves no tree that
    // looks complete.
    const std::string pending = dir + "/.pending-" + name;
    fs::remove(stamp, ec);
    fs::remove_all(tree, ec);
    fs::remove_all(pending, ec);
    if (::mkdir(pending.c_str(), 0700) != 0) throw std::runtime_error("cannot create " + pending);
    try {
      make(pending);
    } catch (...) {
      fs::remove_all(pending, ec);
      throw;
    }
    fs::rename(pending, tree);
    std::ofstream out(stamp);
    out << name << "\n";
    out.close();
    if (!out) throw std::runtime_error("cannot write " + stamp);
  }
  if (to.empty()) return;
  fs::create_directories(to, ec);
  const ShellResult copied = runShell("cp -a " + shellWord(tree + "/.") + " " + shellWord(to) + " 2>&1");
  if (copied.status != 0) throw std::runtime_error("cannot copy " + tree + " to " + to + ": " + copied.out);
}

}  // namespace halvestra::testing
