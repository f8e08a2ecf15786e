// Waits for directory entries to appear: one inotify watch per folder, so that a test acts at the
// moment a process creates an entry or moves one in, instead of looking again and again.
//
//   EntryWatch watch({dirA, dirB});
//   std::string copy = watch.waitFor(".restore-");     // the full path, "" at the timeout
//   watch.add(copy); watch.waitFor("SingletonLock", 2);
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvestra::testing {

class EntryWatch {
 public:
  explicit EntryWatch(const std::vector<std::string>& dirs) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    for (const std::string& d : dirs) add(d);
  }
  ~EntryWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  EntryWatch(const EntryWatch&) = delete;
  EntryWatch& operator=(const EntryWatch&) = delete;

  // Watches one more folder; its index is the number of folders added before it.
  void add(const std::string& dir) {
    dirs_.push_back(dir);
    wds_.push_back(::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR));
  }

  // The full path of the first entry created in or moved into the folder of that index (any
  // folder when -1) whose name begins with prefix; "" when none appears in time. Entries of other
  // folders or names seen meanwhile stay for a later call.
  std::string waitFor(std::string_view prefix, int in = -1,
                      std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      for (auto s = seen_.begin(); s != seen_.end(); ++s) {
        if ((in < 0 || in == s->first) && s->second.starts_with(prefix)) {
          std::string path = dirs_[s->first] + "/" + s->second;
          seen_.erase(s);
          return path;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const auto w = std::find(wds_.begin(), wds_.end(), e->wd);
        if (w != wds_.end() && e->len > 0) seen_.emplace_back(static_cast<int>(w - wds_.begin()), e->name);
      }
    }
  }

 private:
  int fd_;
  std::vector<std::string> dirs_;
  std::vector<int> wds_;
  std::vector<std::pair<int, std::string>> seen_;  // entries read but not yet asked for
};

}  // namespace halvestra::testing
