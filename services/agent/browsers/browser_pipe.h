// The DevTools pipe: a headless browser started as an owned process and driven over two
// anonymous pipes, one JSON message per NUL-terminated frame. The data tasks never open a
// browser's network port.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browsers/held_executable.h"
#include "browsers/owned_process.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/platform/durable_files.h"

namespace halvestra {

inline constexpr size_t browserPipeRequestLimit = 65536;
inline constexpr size_t browserPipeMessageLimit = 8388608;
inline constexpr size_t browserPipeBufferBytes = 65536;

// The pipe error "浏览器控制管道已关闭或响应无效", one value recognised by identity (isError).
const Error& browserPipeError();

// Payload of an exchange's failure whose cause was the channel rather than the caller's token.
struct browserPipeBroken {};

// Where a pipe's browser came from.
struct browserPipeOrigin {
  std::string directory;
  std::string browserID;
  std::string browserVersion;
  std::string executable;
  std::string configSHA256;
};

class browserPipe {
 public:
  ~browserPipe();
  browserPipe(const browserPipe&) = delete;
  browserPipe& operator=(const browserPipe&) = delete;

  browserPipeOrigin origin;

  const std::shared_ptr<ownedProcess>& process() const { return process_; }

  // The channel as it stands, read under the pipe's lock: its origin, the agent's two
  // descriptors (0 once released) and whether it was closed or failed.
  struct state {
    browserPipeOrigin origin;
    uint64_t read = 0;
    uint64_t write = 0;
    bool closed = false;
    bool failed = false;
  };
  state snapshot();
  // Sets the origin's configuration digest under the pipe's lock.
  void setConfigSHA256(std::string digest);

  // The restricted entry: only Browser.getVersion, Storage.getCookies, Storage.setCookies and
  // Browser.close reach the browser; any other method fails at once with "浏览器控制方法未开放"
  // and leaves the pipe as it was. params null sends {}; result may be null.
  Result<void> call(const Context& ctx, const std::string& method, const json::Value* params,
                    json::Value* result);
  // One request and its answer, for any method.
  Result<void> exchange(const Context& ctx, const std::string& method, const json::Value* params,
                        json::Value* result);
  // The same, decoding the result into a record with the request-body rules.
  template <class T>
  Result<void> exchangeInto(const Context& ctx, const std::string& method, const json::Value* params, T& target) {
    return exchangeDecoded(ctx, method, params, [&target](const json::Value& v) { return json::decodeInto(v, target); });
  }

  // The next whole message (without its NUL).
  Result<std::string> readMessage(const Context& ctx);

  // Ends the browser and the channel: asks it to close (unless the pipe failed), stops the
  // process, releases the pipes. Runs once; every call returns whether the browser had to be
  // forced.
  bool close();

 private:
  friend Result<std::unique_ptr<browserPipe>> startOwnedBrowserPipe(const HeldExecutable&, std::vector<std::string>);
  browserPipe() = default;

  Result<void> exchangeDecoded(const Context& ctx, const std::string& method, const json::Value* params,
                               const std::function<Result<void>(const json::Value&)>& decode);
  Result<std::string> readMessageLocked(const Context& ctx);
  Error failLocked(const Context& ctx, const std::string& suffix);

  std::shared_ptr<ownedProcess> process_;
  platform::FileHandle read_;
  platform::FileHandle write_;
  std::string pending_;
  int64_t sequence_ = 0;
  std::mutex mu_;
  // Shared with the cancellation callback of an exchange.
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  bool closed_ = false;
  std::once_flag closeOnce_;
  bool forced_ = false;
};

// Creates the two pipes, starts the held executable with args and the pipe switch as its very
// last argument, the browser's ends as its descriptors 3 (it reads) and 4 (it writes), and a
// reaper thread (counted in browserPipeReapers) that waits for the process for its whole life.
Result<std::unique_ptr<browserPipe>> startOwnedBrowserPipe(const HeldExecutable& executable,
                                                           std::vector<std::string> args);

// The reaper threads of every pipe; a shutdown waits for them.
WaitGroup& browserPipeReapers();

// Closing a pipe asks the browser to end and waits for it; a cancellation may fire under the
// manager's mutex, so the close runs on a task of its own, counted with the reapers. A thread
// that cannot start ends the process instead.
void closeBrowserPipeAside(const std::shared_ptr<browserPipe>& pipe);

}  // namespace halvestra
