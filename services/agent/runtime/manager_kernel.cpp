/*
 * Finds, discovers and installs the paired kernel from one plan, built afresh in each call from
 * root and the download URL, and lists the browsers shown to a client.
 */
#include <mutex>

#include "browsers/kernel_install.h"
#include "runtime/manager.h"

namespace halvestra {

Result<std::string> Manager::pairedKernelRoot() const {
  return pairedKernelRootFor(builtInKernelPlan(root, outside.kernelDownloadURL));
}

Browser Manager::discoverPairedKernel() const {
  return discoverPairedKernelWith(builtInKernelPlan(root, outside.kernelDownloadURL));
}

Result<std::string> Manager::ensurePairedKernel(const Context& ctx) {
  return ensurePairedKernelWith(ctx, builtInKernelPlan(root, outside.kernelDownloadURL), kernelInstallSlot,
                                kernelInstallBlocked, [this](const std::function<void()>& f) {
                                  // Functions the install passes in here run with mu held; the
                                  // call itself starts without taking it.
                                  std::lock_guard lock(mu);
                                  f();
                                });
}

std::vector<Browser> Manager::clientBrowsers() {
  std::lock_guard lock(mu);
  std::vector<Browser> out = browsers;
  // The result has one entry more than browsers, even before a "chromium" is bundled.
  out.push_back(bundledBrowser.ID == "chromium" ? bundledBrowser : bundledKernelPlaceholder());
  // The installed browsers are shown as discovered; only the kernel's entry keeps its tree's
  // place to itself.
  out.back().Path.clear();
  return out;
}

}  // namespace halvestra
