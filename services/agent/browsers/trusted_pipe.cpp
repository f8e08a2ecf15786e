#include "browsers/trusted_pipe.h"

#include <filesystem>
#include <utility>

#include "browsers/command_line.h"
#include "core/data_root.h"
#include "internal/platform/data_tree.h"

namespace halvestra {

Result<std::unique_ptr<browserPipe>> startTrustedBrowserPipe(const Context& ctx, const std::string& userDataDir,
                                                             std::vector<std::string> args, const Browser& browser) {
  std::string cleaned = std::filesystem::path(userDataDir).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  if (userDataDir.empty() || userDataDir.front() != '/' || cleaned != userDataDir || !sameResolvedPath(userDataDir)) {
    return fail("浏览器控制必须使用独立绝对数据目录");
  }
  auto entry = platform::entryStatus(userDataDir);
  if (!entry || entry->kind != platform::EntryKind::Directory) return fail("浏览器控制数据目录不可用");

  // Held before its check, so the file proven is the file that starts.
  auto held = holdBrowserExecutable(browser.Path);
  if (!held) return fail("浏览器签名或版本检查失败");
  ExecutableIdentity verified;
  auto proven = inspectTrustedBrowserHeld(ctx, **held, browser.ID, &verified);
  if (!proven) return fail("浏览器签名或版本检查失败");
  if (proven->Version != browser.Version) return fail("浏览器签名或版本检查失败");
  if (auto err = ctx.err()) return fail(*err);
  if (auto same = (*held)->verify(verified); !same) return fail(same.error());

  auto pipe = startOwnedBrowserPipe(**held, std::move(args));
  if (!pipe) return fail(pipe.error());
  (*pipe)->origin = browserPipeOrigin{cleaned, proven->ID, proven->Version, proven->Path, ""};
  return pipe;
}

Result<std::unique_ptr<browserPipe>> startBrowserPipe(const Context& ctx, const std::string& userDataDir,
                                                      const Browser& browser) {
  return startTrustedBrowserPipe(ctx, userDataDir, headlessBrowserArgs(userDataDir, browser.ID), browser);
}

}  // namespace halvestra
