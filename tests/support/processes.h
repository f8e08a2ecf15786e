// What the kernel shows of running processes, read so that a process ending meanwhile reads as
// gone rather than as an error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace halvestra {

// The NUL-separated command line of the process whose /proc entry is given; "" once it is gone.
inline std::string processCommandLine(const std::filesystem::path& procEntry) {
  const int fd = ::open((procEntry / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return all;
}

// How many processes have the text in their command line.
inline int processesNaming(const std::string& text) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (processCommandLine(e.path()).find(text) != std::string::npos) ++n;
  }
  return n;
}

// The ids of the processes that have the text in their command line.
inline std::vector<pid_t> processIdsNaming(const std::string& text) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (processCommandLine(e.path()).find(text) != std::string::npos) out.push_back(std::stoi(pid));
  }
  return out;
}

// Waits until no process has the text in its command line, each one found awaited through its
// pidfd: a tree being torn down is followed to its end as its processes exit. False when one is
// still there at the timeout.
inline bool awaitNoProcessNaming(const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::vector<pid_t> pids = processIdsNaming(text);
    if (pids.empty()) return true;
    for (pid_t pid : pids) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;  // gone already
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      ::close(fd);
    }
  }
}

}  // namespace halvestra
