// The paired kernel's tree proven file by file and held: every directory from the volume root
// down to the kernel root, every directory of the tree and every listed file stays open while a
// lease lives, so that what was verified is what runs. A lease has one holder at a time: the
// operation that opened it, then the browser process it is bound to, which closes it when it
// retires.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browsers/kernel_manifest.h"
#include "browsers/owned_process.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/kernel_files.h"

namespace halvestra {

inline constexpr const char* kernelFolderName = "kernels";
inline constexpr const char* bundledKernelFolderName = "chromium155";

struct kernelHeldItem {
  std::string path;
  platform::HeldItem item;
};

class bundledKernelLease final : public processLease {
 public:
  bundledKernelLease() = default;
  bundledKernelLease(const bundledKernelLease&) = delete;
  bundledKernelLease& operator=(const bundledKernelLease&) = delete;
  ~bundledKernelLease() override { (void)Close(); }
  // The owned process's release of a bound lease.
  Result<void> close() override { return Close(); }

  // Proves again, through the held handles, that the tree holds exactly the manifest's files.
  Result<void> verifyFileMap(const Context& ctx);
  // Makes sure the browser can use the tree; on Linux nothing is granted: the owner must be able
  // to read every item and execute the entrypoint. Both proofs of the tree run around the check.
  Result<void> prepareSandboxAccess(const Context& ctx);
  // Closes every handle once: files last to first, then directories (the volume root last).
  // Later calls return the first result.
  Result<void> Close();

  bool isClosed() const { return closed; }

  std::string root;
  bundledKernelManifest manifest;
  std::vector<kernelHeldItem> files;
  std::vector<kernelHeldItem> directories;
  bool closed = false;
  std::optional<Error> closeErr;
};

// <folder of the agent's executable>/kernels/chromium155.
Result<std::string> bundledKernelRoot();

// Opens and proves the tree at root (absolute and clean) against the pinned manifest digest;
// every handle opened so far is closed on failure.
Result<std::shared_ptr<bundledKernelLease>> openBundledKernelFiles(const Context& ctx, const std::string& root,
                                                                  const std::string& pinnedDigest,
                                                                  const kernelBuild& expected = builtInKernelBuild());

// Hands the lease to a live owned process, which closes it when it retires. Refused (the lease
// staying with the caller, who closes it) for an absent or closed lease, a process that retired
// or is retiring, or one that holds a lease already.
Result<void> bindBundledKernelProcess(const std::shared_ptr<ownedProcess>& process,
                                      const std::shared_ptr<bundledKernelLease>& lease);

// Opens one path for reading: a directory or a regular file of one link, never through a link,
// reached by exactly its own path, owned as the tree must be (above is for the folders above
// the kernel root, where a root-owned sticky folder may stand).
Result<platform::HeldItem> kernelOpen(const std::string& path, bool directory, bool above = false);

// Whether path lies inside root (root itself included).
bool kernelInside(const std::string& root, const std::string& path);

// Streams at most limit + 1 bytes of an open file from its start into SHA-256, checking the
// token before every read; the count and the digest are the result.
struct kernelStreamed {
  uint64_t bytes = 0;
  std::string sha256;
};
Result<kernelStreamed> kernelHashHeld(const Context& ctx, const platform::HeldItem& item, uint64_t limit);

}  // namespace halvestra
