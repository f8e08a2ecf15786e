// Installing the paired kernel under the data root: one installer at a time inside the agent
// (the install slot) and across processes (an exclusive lock file), the archive downloaded or
// taken from its cache and proven, extracted into a temporary folder while every file is proven,
// the extracted tree proven as a whole and moved into place. A failed attempt removes its own
// temporary folder before it lets the lock go; a proven archive stays as the cache.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browsers/browser_trust.h"
#include "browsers/kernel_lease.h"
#include "browsers/kernel_manifest.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/kernel_files.h"

namespace halvestra {

inline constexpr uint64_t kernelDiskFloor = 831534211;
inline constexpr const char* kernelInstallLockName = "chromium155.install.lock";
inline constexpr const char* kernelTemporaryPrefix = ".kernel-download-";
inline constexpr const char* bundledKernelName = "Halvestra Chromium 155（本地原型）";

// Everything an installation needs to know, filled from the built-in pins and the settings.
struct kernelInstallPlan {
  std::string dataRoot;
  // The path beside the agent's executable (bundledKernelRoot); empty when it cannot be read.
  std::string besideAgentRoot;
  std::optional<Error> besideAgentErr;
  kernelPins pins;
  kernelBuild build;
  std::string downloadBaseURL;
  // The free space of a volume; platform::freeDiskBytes unless a caller measures otherwise.
  std::function<Result<uint64_t>(const std::string&)> freeBytes;
};
kernelInstallPlan builtInKernelPlan(const std::string& dataRoot, const std::string& downloadBaseURL);

// The right to check and install the kernel, one holder at a time.
class kernelInstallSlotQueue {
 public:
  // Waits until the slot is free or the token ends (408 "request_cancelled").
  Result<void> acquire(const Context& ctx);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Runs f under the mutex of the owner of the slot and the block (the runtime manager).
using kernelUnderLock = std::function<void(const std::function<void()>& f)>;

// The kernel beside the agent when anything exists there, else the installed one under the data
// root.
Result<std::string> pairedKernelRootFor(const kernelInstallPlan& plan);
// The kernel root, installing the kernel first when nothing exists there. Stages go to the
// token's operation (operationStage). slot is made on first use and blocked is set for good when
// an install guard fails to close; both are read and written only inside locked.
Result<std::string> ensurePairedKernelWith(const Context& ctx, const kernelInstallPlan& plan,
                                           std::shared_ptr<kernelInstallSlotQueue>& slotField, bool& blockedField,
                                           const kernelUnderLock& locked);
// The kernel's browser entry at start-up: verified when the tree at the root proves, else the
// placeholder. Never downloads.
Browser discoverPairedKernelWith(const kernelInstallPlan& plan);
Browser bundledKernelPlaceholder();
Browser bundledKernelVerified(const std::string& root, const std::string& version);

// At start-up: the temporary folders of interrupted installations, removed when no other
// process holds the install lock. Links are removed, never followed.
Result<void> removeStaleKernelTemporaries(const std::string& dataRoot);

// Proves the archive file of the held folder and extracts it into a new folder payloadName of
// the held temporary folder, each file proven as it is written.
Result<void> extractKernelArchive(const Context& ctx, const std::string& archivePath, const platform::HeldItem& temp,
                                  const std::string& tempPath, const std::string& payloadName, int64_t size,
                                  const std::string& archiveDigest, const std::string& manifestDigest,
                                  const kernelBuild& build);

}  // namespace halvestra
