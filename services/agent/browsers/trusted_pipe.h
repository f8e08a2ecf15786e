// The start of a headless installed browser over the DevTools pipe for a data task: its own
// absolute data directory, the executable held and proven, then started from what was held.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "browsers/browser_pipe.h"
#include "browsers/browser_trust.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

// Checks the user-data directory ("浏览器控制必须使用独立绝对数据目录" unless absolute, clean and
// free of links; "浏览器控制数据目录不可用" unless it is a directory), holds the browser's
// executable, proves it as the browser's id at the browser's exact version ("浏览器签名或版本检查失败"
// otherwise), and starts the held file with args. Nothing starts once ctx has ended.
Result<std::unique_ptr<browserPipe>> startTrustedBrowserPipe(const Context& ctx, const std::string& userDataDir,
                                                             std::vector<std::string> args, const Browser& browser);
// The same with the executable the caller holds already (opened by browser.Path): that very
// file is proven and started, never the path opened again.
Result<std::unique_ptr<browserPipe>> startTrustedBrowserPipeHeld(const Context& ctx, const std::string& userDataDir,
                                                                 std::vector<std::string> args, const Browser& browser,
                                                                 const HeldExecutable& executable);
// The headless command line of a data task, then startTrustedBrowserPipe.
Result<std::unique_ptr<browserPipe>> startBrowserPipe(const Context& ctx, const std::string& userDataDir,
                                                      const Browser& browser);

}  // namespace halvestra
