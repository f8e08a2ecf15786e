/*
 * Identifies a live process by combining a process descriptor with the text the kernel publishes
 * under /proc. liveProcess opens the descriptor, reads the state and start tick, then checks the
 * descriptor again before trusting what was read. The start tick is added to the boot time to give
 * a wall-clock start, which processAliveSince compares with a recorded time.
 */
#include "internal/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace halvestra::platform {

namespace {

// Absorbs the error of a start time computed from a boot time in whole seconds.
constexpr auto startSlack = std::chrono::seconds(2);

int pidfdOpen(int64_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// Signal 0 delivers nothing and only tests the target. EPERM still proves the process exists,
// merely under a user this one may not signal.
bool pidfdStillNamesProcess(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // Copies until end of stream, since /proc files report a size of zero and cannot be sized
  // beforehand.
  out << in.rdbuf();
  return out.str();
}

std::optional<int64_t> bootTimeSeconds() {
  auto text = readSmallFile("/proc/stat");
  if (!text) return std::nullopt;
  // The leading newline ties the match to the start of a line; the 7 added below is the length of
  // the whole search text.
  size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  at += 7;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text->data() + at, text->data() + text->size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// State letter and start tick from /proc/<pid>/stat. The command name stands in parentheses and
// may itself hold spaces and parentheses, so the fields are counted from the last ')'.
bool readStat(int64_t pid, char& state, uint64_t& startTicks) {
  // For "12 (a) b) S 1 ..." the last ')' is the one before S, and skipping two characters lands on
  // the state letter.
  auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return false;
  size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return false;
  std::istringstream fields(text->substr(close + 2));
  std::string field;
  // Field 3 is the state; field 22 the start time in clock ticks after boot.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return false;
    if (i == 3) state = field.empty() ? '?' : field[0];
  }
  // After the loop, field still holds the last one read, number 22.
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), startTicks);
  return ec == std::errc();
}

}  // namespace

std::optional<ProcessInfo> liveProcess(int64_t pid) {
  // The upper bound keeps the cast to pid_t from cutting a larger value down to some other
  // process's pid.
  if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) return std::nullopt;
  char state = '?';
  uint64_t startTicks = 0;
  bool read = readStat(pid, state, startTicks);
  // Must follow readStat: if the process was reaped and its pid reused during the read, this fails
  // and the figures are dropped.
  bool same = pidfdStillNamesProcess(pidfd);
  ::close(pidfd);
  if (!read || !same || state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  auto boot = bootTimeSeconds();
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return std::nullopt;
  // Multiplying before dividing keeps the fraction: 12345 ticks at 100 per second give 123450000
  // microseconds, or 123.45 seconds.
  auto sinceBoot = std::chrono::microseconds(static_cast<int64_t>(startTicks) * 1000000 / ticks);
  ProcessInfo info;
  info.startedAt = std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceBoot);
  return info;
}

bool processAlive(int64_t pid) { return liveProcess(pid).has_value(); }

bool processAliveSince(int64_t pid, std::chrono::system_clock::time_point startedAt) {
  auto info = liveProcess(pid);
  return info && info->startedAt <= startedAt + startSlack;
}

}  // namespace halvestra::platform
