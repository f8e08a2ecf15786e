/*
 * Starts an installed browser for a data task only after its data directory and its executable
 * have both passed. Both public variants check the directory first, then obtain a held executable,
 * by opening it or from the caller, and meet in startProven. There the file is proven, checked
 * once more and started from the same handle, so path lookups after the hold play no part. The
 * resulting pipe carries an origin that says what was proven.
 */
#include "browsers/trusted_pipe.h"

#include <filesystem>
#include <utility>

#include "browsers/command_line.h"
#include "core/data_root.h"
#include "internal/platform/data_tree.h"

namespace halvestra {

namespace {

// Accepts a path only if it is already in its cleaned form rather than repairing it: "/a/b/"
// cleans to "/a/b" and "/a/../b" to "/b", so both are refused.
Result<std::string> checkedDataDirectory(const std::string& userDataDir) {
  std::string cleaned = std::filesystem::path(userDataDir).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  // The empty test must come first, as front() needs at least one character.
  if (userDataDir.empty() || userDataDir.front() != '/' || cleaned != userDataDir || !sameResolvedPath(userDataDir)) {
    return fail("浏览器控制必须使用独立绝对数据目录");
  }
  auto entry = platform::entryStatus(userDataDir);
  if (!entry || entry->kind != platform::EntryKind::Directory) return fail("浏览器控制数据目录不可用");
  return cleaned;
}

// Proves the held file as the browser's id at its exact version and starts it.
Result<std::unique_ptr<browserPipe>> startProven(const Context& ctx, const std::string& cleaned,
                                                 std::vector<std::string> args, const Browser& browser,
                                                 const HeldExecutable& held) {
  // Filled by the proof and handed to held.verify just before the start, which ties the file being
  // started to the one that was inspected.
  ExecutableIdentity verified;
  auto proven = inspectTrustedBrowserHeld(ctx, held, browser.ID, &verified);
  if (!proven) return fail("浏览器签名或版本检查失败");
  if (proven->Version != browser.Version) return fail("浏览器签名或版本检查失败");
  // The proof can take time; this stops a start when ctx ended meanwhile.
  if (auto err = ctx.err()) return fail(*err);
  if (auto same = held.verify(verified); !same) return fail(same.error());

  auto pipe = startOwnedBrowserPipe(held, std::move(args));
  if (!pipe) return fail(pipe.error());
  (*pipe)->origin = browserPipeOrigin{cleaned, proven->ID, proven->Version, proven->Path, ""};
  return pipe;
}

}  // namespace

Result<std::unique_ptr<browserPipe>> startTrustedBrowserPipe(const Context& ctx, const std::string& userDataDir,
                                                             std::vector<std::string> args, const Browser& browser) {
  auto cleaned = checkedDataDirectory(userDataDir);
  if (!cleaned) return fail(cleaned.error());
  // Held before its check, so the file proven is the file that starts.
  auto held = holdBrowserExecutable(browser.Path);
  // The cause is dropped on purpose of one answer: failing to hold, to prove or to match the
  // version all read the same to the caller.
  if (!held) return fail("浏览器签名或版本检查失败");
  return startProven(ctx, *cleaned, std::move(args), browser, **held);
}

Result<std::unique_ptr<browserPipe>> startTrustedBrowserPipeHeld(const Context& ctx, const std::string& userDataDir,
                                                                 std::vector<std::string> args, const Browser& browser,
                                                                 const HeldExecutable& executable) {
  auto cleaned = checkedDataDirectory(userDataDir);
  if (!cleaned) return fail(cleaned.error());
  // Compared as plain text, so another spelling of the same path is refused too.
  if (executable.path() != browser.Path) return fail("浏览器签名或版本检查失败");
  return startProven(ctx, *cleaned, std::move(args), browser, executable);
}

Result<std::unique_ptr<browserPipe>> startBrowserPipe(const Context& ctx, const std::string& userDataDir,
                                                      const Browser& browser) {
  return startTrustedBrowserPipe(ctx, userDataDir, headlessBrowserArgs(userDataDir, browser.ID), browser);
}

}  // namespace halvestra
