// A headless Debian Chromium on a user-data folder, driven over --remote-debugging-pipe: NUL-
// terminated JSON requests on its fd 3, its messages on fd 4. The destructor closes it the way
// Browser.close does and waits for its orderly end. Failures throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace halvestra::testing {

inline constexpr const char* kChromiumExecutable = "/usr/lib/chromium/chromium";

class HeadlessChromium {
 public:
  // extraArgs come after the usual switches and before the first page (about:blank).
  explicit HeadlessChromium(const std::string& userData, const std::vector<std::string>& extraArgs = {});
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Sends one request and returns its result; events and other answers are passed over.
  json::Value send(const std::string& method, json::Value params, const std::string& session = "");
  // The value of a script run in a new page at url once the page has loaded (a promise is
  // awaited), as JSON text.
  std::string evaluate(const std::string& url, const std::string& expression);
  // Closes the browser and waits for its end: an orderly close writes its stores to disk, so the
  // browser is only killed when it has not ended within the tests' outer bound (reported on
  // standard error).
  void close();

 private:
  std::string nextMessage(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int write_ = -1;
  int read_ = -1;
  int64_t sequence_ = 0;
  std::string pending_;
};

}  // namespace halvestra::testing
