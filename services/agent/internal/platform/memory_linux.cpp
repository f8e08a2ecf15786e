/*
 * Reads total and available memory from /proc/meminfo and switches the allocator between a lean
 * setting for a waiting service and one for bursts of concurrent work. A reading passes from the
 * file's text through one lookup per figure to a status with its load in percent. The allocator
 * functions share one mutex-guarded state that counts the live bursts; until configureAllocator
 * has run, a burst changes nothing.
 */
#include "internal/platform/memory.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "internal/base/parallel.h"

namespace halvestra::platform {

namespace {

// The value of a "Name:   1234 kB" line, in bytes.
std::optional<uint64_t> kibibyteField(std::string_view text, std::string_view name) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The length test keeps the index in range, and the colon stops a name from matching a longer
    // one that starts with it.
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') continue;
    std::string_view rest = line.substr(name.size() + 1);
    size_t digits = rest.find_first_not_of(' ');
    if (digits == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(digits);
    uint64_t kib = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (ec != std::errc() || std::string_view(p, rest.data() + rest.size()) != " kB") return std::nullopt;
    if (kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

Result<MemoryStatus> parseMemoryInfo(std::string_view text) {
  auto total = kibibyteField(text, "MemTotal");
  auto available = kibibyteField(text, "MemAvailable");
  if (!total || !available) return fail("meminfo: MemTotal or MemAvailable missing or malformed");
  MemoryStatus s;
  s.totalPhysical = *total;
  s.availablePhysical = *available;
  if (s.totalPhysical > 0 && s.availablePhysical <= s.totalPhysical) {
    // The 128-bit product cannot overflow. With 4,000 of 16,000 bytes available the load is 100 -
    // 25 = 75; the division rounds down, so the load rounds up.
    s.load = static_cast<uint32_t>(100 - static_cast<unsigned __int128>(s.availablePhysical) * 100 / s.totalPhysical);
  }
  return s;
}

Result<MemoryStatus> readMemoryStatus() {
  std::ifstream in("/proc/meminfo", std::ios::binary);
  if (!in) return fail(systemError("open /proc/meminfo", errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return fail("read /proc/meminfo failed");
  return parseMemoryInfo(text.str());
}

void releaseFreedMemory() { ::malloc_trim(0); }

namespace {

constexpr int kLargeBlock = 128 * 1024;

struct BurstState {
  std::mutex mu;
  bool configured = false;
  size_t bursts = 0;
};

BurstState& burstState() {
  static BurstState state;
  return state;
}

}  // namespace

void configureAllocator() {
  // Setting either limit by hand also stops the allocator from moving both of them.
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  ::mallopt(M_TRIM_THRESHOLD, kLargeBlock);
  // One core still gets 2 pools, and 128 cores get 64.
  const unsigned cores = usableCores();
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores, 2u, 64u)));
  std::lock_guard lock(burstState().mu);
  burstState().configured = true;
}

AllocatorBurst::AllocatorBurst() {
  BurstState& s = burstState();
  std::lock_guard lock(s.mu);
  if (!s.configured) return;
  // Tells the destructor that this one was counted, so one built before configureAllocator never
  // takes the count below zero.
  counted_ = true;
  if (s.bursts++ > 0) return;
  // The largest block the pools may serve, and a top that is never trimmed while the burst lasts.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
}

AllocatorBurst::~AllocatorBurst() {
  BurstState& s = burstState();
  std::lock_guard lock(s.mu);
  // With two alive, the first to end takes the count from 2 to 1 and leaves the settings; the
  // second reaches 0 and restores them.
  if (!counted_ || --s.bursts > 0) return;
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  ::mallopt(M_TRIM_THRESHOLD, kLargeBlock);
  ::malloc_trim(0);
}

}  // namespace halvestra::platform
