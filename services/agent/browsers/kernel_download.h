// The kernel archive's download over HTTPS: connects directly (never through a proxy), TLS by
// the agent's client rules, no redirect followed, no compression accepted, every response
// checked for exactly the bytes asked for. Archives above 8 MiB are fetched as six byte ranges
// at once, written straight to their places in the target and proven by one pass over it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/kernel_files.h"

namespace halvestra {

// Called with each new percentage, 0 to 100.
using kernelProgress = std::function<void(int percent)>;

// 422 "kernel_download_failed", the cause beside it.
Error kernelDownloadFailed(const Error& cause);

// The archive's address below the service's base address.
std::string kernelDownloadAddress(const std::string& baseURL, const std::string& pinnedManifestDigest);

// Downloads into a new file name of the held folder (created exclusively, 0600) and proves its
// size and digest; the target stays on failure for its caller to remove.
Result<void> downloadKernelArchive(const Context& ctx, const platform::HeldItem& folder, const std::string& name,
                                   const std::string& address, int64_t size, const std::string& digest,
                                   const kernelProgress& progress);
Result<void> downloadKernelRanges(const Context& ctx, const platform::HeldItem& folder, const std::string& name,
                                  const std::string& address, int64_t size, const std::string& digest,
                                  const kernelProgress& progress);

}  // namespace halvestra
