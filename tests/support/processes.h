// What the kernel shows of running processes, read so that a process ending meanwhile reads as
// gone rather than as an error.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

}  // namespace halvestra
