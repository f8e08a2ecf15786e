// The paired kernel's manifest, kernel-manifest.json: the one file whose digest the agent carries,
// listing every other file of the kernel tree with its size and SHA-256. A tree is trusted for
// its content alone, so the manifest is read strictly: its exact bytes must have the pinned
// digest, it must name exactly the expected build, and every listed path must be one that cannot
// escape the tree or alias another entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace halvestra {

inline constexpr const char* kernelManifestName = "kernel-manifest.json";
inline constexpr const char* kernelBuildID = "halvestra-chromium155";
inline constexpr const char* kernelPlatform = "linux-x64";
inline constexpr const char* kernelEntrypoint = "chrome";
inline constexpr size_t kernelManifestMaxBytes = 2097152;
inline constexpr int64_t kernelFileMaxBytes = 536870912;
inline constexpr uint64_t kernelTreeMaxBytes = 4294967296ULL;
inline constexpr size_t kernelMaxFiles = 8192;

// The values built into the agent for the kernel released with it. Empty (not present) in a
// build without pins: then no tree is trusted and nothing is installed.
struct kernelPins {
  std::string manifestSHA256;  // 64 upper-case hexadecimal characters
  std::string archiveSHA256;   // 64 upper-case hexadecimal characters
  int64_t archiveBytes = 0;
  std::string sourceCommit;    // 40 lower-case hexadecimal characters
  std::string version;         // four-part version
  bool present() const { return manifestSHA256.size() == 64; }
};
const kernelPins& builtInKernelPins();

// What the manifest must name besides its fixed members.
struct kernelBuild {
  std::string sourceCommit;
  std::string version;
};
kernelBuild builtInKernelBuild();

struct bundledKernelFile {
  std::string Path;
  int64_t Bytes = 0;
  std::string SHA256;
};

struct bundledKernelManifest {
  int64_t Format = 0;
  std::string ID;
  std::string Version;
  std::string SourceCommit;
  std::string Platform;
  bool ComponentBuild = false;
  std::string Entrypoint;
  std::vector<bundledKernelFile> Files;
};

// The one failure of every kernel proof: 422 "bundled_kernel_unverified". The cause stays
// beside it for the log.
Error kernelUnverified(std::string_view cause);
Error kernelUnverified(const Error& cause);

// A relative path inside the tree that cannot climb out of it, name a device or alias another
// entry on a system that ignores letter case or trailing dots.
bool validKernelRelativePath(std::string_view path);

// Upper-case hexadecimal SHA-256 of bytes.
std::string kernelSHA256Hex(std::string_view bytes);

// Checks the manifest bytes against the pinned digest and the expected build, every rule in
// order; the first failing rule ends the check.
Result<bundledKernelManifest> parseBundledKernelManifest(std::string_view bytes, std::string_view pinnedDigest,
                                                         const kernelBuild& expected = builtInKernelBuild());

}  // namespace halvestra
