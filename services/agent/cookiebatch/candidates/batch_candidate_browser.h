// The browser run on one candidate copy, bound to its copy, executable, process and pipes so
// tightly that any substitution makes it refuse every further request; and the three sessions
// the phase runs in such browsers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "browsers/browser_pipe.h"
#include "cookiebatch/candidates/batch_candidate_capability.h"
#include "cookiebatch/candidates/batch_candidate_plan.h"
#include "cookies/documents/native_cookie.h"

namespace halvestra {

class batchCandidateBrowser : public cookieStageBrowser {
 public:
  batchCandidateBrowser(batchCandidateCapability& cap, std::unique_ptr<browserPipe> pipe,
                        size_t index, std::string directory, batchCandidateFileState info);
  ~batchCandidateBrowser() override;

  bool valid() const;
  // Browser.getVersion, Storage.getCookies and Storage.setCookies through the pipe's own call;
  // Storage.clearCookies through its raw exchange once the contract is held. Any other method
  // is refused unsent.
  Result<void> call(const Context& ctx, const std::string& method, const json::Value* params,
                    json::Value* result) override;
  bool close() override;
  const batchCandidateCapability* capability() const { return cap_; }

 private:
  const batchCandidateBrowser* self_;
  batchCandidateCapability* cap_;
  std::unique_ptr<browserPipe> pipe_;
  size_t index_;
  std::string directory_;
  batchCandidateFileState info_;
  int64_t pid_ = 0;
  uint64_t process_ = 0, job_ = 0, read_ = 0, write_ = 0;
  bool closed_ = false, forced_ = false;
};

// The factory given to the staging runner: the capability's check, one of its copies, the
// trusted browser started headless on it.
Result<std::unique_ptr<cookieStageBrowser>> startBatchCandidateBrowser(
    batchCandidateCapability& cap, const Context& ctx, const std::string& copy,
    const Browser& browser);

// The three sessions of one target, on the capability's active browser.
struct batchCandidateSessions {
  batchCandidateCapability& cap;
  size_t index;
  batchCandidatePlan& plan;
  std::vector<nativeLiveCookie>& planningReading;
  std::vector<std::vector<json::Value>>& batches;
  cookieNativeWriteWindow window;

  Result<void> planning(const Context& ctx, cookieStageBrowser& browser);
  Result<void> replacement(const Context& ctx, cookieStageBrowser& browser);
  Result<void> restart(const Context& ctx, cookieStageBrowser& browser);

 private:
  Result<void> stage(std::string_view name, bool thenCheck);
  Result<void> verify(cookieStageBrowser& browser);
};

}  // namespace halvestra
