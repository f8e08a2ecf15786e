/*
 * Starts a browser as an owned process and exchanges NUL-terminated JSON messages with it, one
 * request at a time under a mutex. A request goes from call, which filters the method, through
 * exchange to exchangeDecoded, which writes it and reads messages until the one with its id
 * arrives. A failure from the write onwards marks the pipe failed and terminates the browser,
 * because later answers could no longer be matched to requests. Further exchanges are then
 * refused. The destructor closes a pipe that is still open.
 */
#include "browsers/browser_pipe.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "browsers/command_line.h"
#include "internal/platform/pipe.h"

namespace halvestra {

namespace {

constexpr size_t readChunk = 8192;
// Bounds one wait for data, so the reader gets back to checking its context between waits.
constexpr auto idlePoll = std::chrono::milliseconds(10);
constexpr auto closeAnswerTimeout = std::chrono::seconds(3);

constexpr std::array<std::string_view, 4> openMethods{"Browser.getVersion", "Storage.getCookies",
                                                      "Storage.setCookies", "Browser.close"};

}  // namespace

const Error& browserPipeError() {
  static const Error e("浏览器控制管道已关闭或响应无效");
  return e;
}

WaitGroup& browserPipeReapers() {
  static WaitGroup wg;
  return wg;
}

browserPipe::~browserPipe() { close(); }

Result<std::unique_ptr<browserPipe>> startOwnedBrowserPipe(const HeldExecutable& executable,
                                                           std::vector<std::string> args) {
  // toBrowser: the browser reads requests from it; fromBrowser: the browser writes answers.
  auto toBrowser = platform::newPipe(browserPipeBufferBytes);
  if (!toBrowser) return fail(toBrowser.error());
  auto fromBrowser = platform::newPipe(browserPipeBufferBytes);
  if (!fromBrowser) return fail(fromBrowser.error());
  // A caller whose command line names the pipe switch itself keeps its own order.
  if (std::find(args.begin(), args.end(), remoteDebuggingPipeSwitch) == args.end()) {
    args.push_back(remoteDebuggingPipeSwitch);
  }
  auto process = startOwnedWithHandles(executable, args, {toBrowser->read.fd(), fromBrowser->write.fd()});
  // The browser's own ends live on in the browser alone.
  toBrowser->read = {};
  // If the agent kept this write end, its own copy would hold the pipe open, and reading would not
  // reach end of file once the browser has exited.
  fromBrowser->write = {};
  if (!process) return fail(process.error());
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<browserPipe> pipe(new browserPipe());
  pipe->process_ = *process;
  pipe->read_ = std::move(fromBrowser->read);
  pipe->write_ = std::move(toBrowser->write);
  pipe->origin.executable = executable.path();
  // Counted before the thread starts, so that a waiter on the group cannot miss a reaper about to
  // run.
  browserPipeReapers().add();
  try {
    // The thread shares ownership of the process, not of the pipe, so the pipe may be destroyed
    // while it still waits.
    std::thread([p = *process] {
      p->wait();
      browserPipeReapers().done();
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper thread, its work is done here: the count is given back, and the process is
    // ended and waited for.
    browserPipeReapers().done();
    (*process)->terminate();
    (*process)->wait();
    return fail("start browser reaper");
  }
  return pipe;
}

Result<void> browserPipe::call(const Context& ctx, const std::string& method, const json::Value* params,
                               json::Value* result) {
  // Refused before the lock is taken, so a method that is not open neither waits for a running
  // exchange nor uses up an id.
  if (std::find(openMethods.begin(), openMethods.end(), method) == openMethods.end())
    return fail("浏览器控制方法未开放");
  return exchange(ctx, method, params, result);
}

// The target is assigned only when a valid answer has arrived; after a failure it still has its
// earlier value.
Result<void> browserPipe::exchange(const Context& ctx, const std::string& method, const json::Value* params,
                                   json::Value* result) {
  return exchangeDecoded(ctx, method, params, [result](const json::Value& v) -> Result<void> {
    if (result) *result = v;
    return {};
  });
}

// Called with mu_ held. The failure is final, as failed_ is not reset in this code. A context
// error without a kind of its own is reported as Canceled.
Error browserPipe::failLocked(const Context& ctx, const std::string& suffix) {
  *failed_ = true;
  process_->terminate();
  // The failure reads as its cause followed by what broke, and carries the cause's kind, so a
  // caller tells its own cancellation from a broken channel.
  if (auto cause = ctx.err()) {
    const ContextErrorKind* kind = findPayload<ContextErrorKind>(*cause);
    return Error::withPayload(kind ? *kind : ContextErrorKind::Canceled, cause->message() + suffix);
  }
  return Error::withPayload(browserPipeBroken{}, browserPipeError().message() + suffix);
}

Result<void> browserPipe::exchangeDecoded(const Context& ctx, const std::string& method, const json::Value* params,
                                          const std::function<Result<void>(const json::Value&)>& decode) {
  std::lock_guard lock(mu_);
  if (closed_ || *failed_) return fail(browserPipeError());
  if (auto e = ctx.err()) return fail(*e);
  // Raised before use, so the first id is 1 and the loop below can treat 0 as no id. A request
  // refused after this leaves a gap in the numbers, which does not matter because an answer is
  // only compared with the current one.
  ++sequence_;
  if (params && !params->isObject()) return fail("浏览器控制请求格式或大小无效");
  json::Value request = json::Value::object();
  request.set("id", static_cast<long long>(sequence_));
  request.set("method", method);
  request.set("params", params ? *params : json::Value::object());
  std::string text = json::write(request);
  // The limit covers the JSON text alone; with the NUL added next, the longest frame is 65537
  // bytes.
  if (text.size() > browserPipeRequestLimit) return fail("浏览器控制请求格式或大小无效");
  text.push_back('\0');

  // A token that ends mid-exchange ends the browser at once, which also frees a write blocked
  // on a full pipe. The exchange does not return while the callback still runs.
  // The callback holds only shared state, never the pipe itself, so one that the context's
  // end set off late cannot outlive what it touches.
  struct Cancelling {
    std::atomic<bool> started{false};
    Latch finished;
  };
  auto state = std::make_shared<Cancelling>();
  auto stopCallback = afterFunc(ctx, [state, failed = failed_, process = process_] {
    state->started = true;
    *failed = true;
    process->terminate();
    state->finished.trigger();
  });
  // Locals are destroyed in reverse order, so stop is called while mu_ is still held and before
  // stopCallback itself goes.
  struct Withdraw {
    std::function<bool()>& stop;
    Cancelling& state;
    ~Withdraw() {
      if (!stop() && state.started) state.finished.wait();
    }
  } withdraw{stopCallback, *state};

  if (auto w = platform::pipeWrite(write_.fd(), text); !w) return fail(failLocked(ctx, " (write failed)"));
  for (;;) {
    auto message = readMessageLocked(ctx);
    if (!message) return fail(failLocked(ctx, " (read failed)"));
    auto value = json::parse(*message);
    if (!value || !value->isObject()) return fail(failLocked(ctx, " (invalid envelope)"));
    const json::Value* id = value->find("id");
    std::optional<int64_t> idNumber = id && id->isNumber() ? id->asInt64() : std::nullopt;
    const json::Value* eventMethod = value->find("method");
    bool noId = !id || (idNumber && *idNumber == 0);
    // Events share the pipe with answers and are skipped. While 7 is awaited, {"method":"X"} is
    // passed over, with or without "id":0, and {"id":7,"result":{}} is accepted. An id of 6, or
    // one that is a string, ends the channel.
    if (noId && eventMethod && eventMethod->isString() && !eventMethod->asString().empty()) continue;
    if (!idNumber || *idNumber != sequence_) return fail(failLocked(ctx, " (unexpected response)"));
    // Even an orderly protocol error for the right id ends the browser. Its code survives in the
    // message, as in " (protocol code -32601)", and a missing code reads as 0.
    if (const json::Value* error = value->find("error")) {
      int64_t code = 0;
      if (const json::Value* c = error->isObject() ? error->find("code") : nullptr) code = c->asInt64().value_or(0);
      return fail(failLocked(ctx, " (protocol code " + std::to_string(code) + ")"));
    }
    const json::Value* result = value->find("result");
    if (!result || !result->isObject()) return fail(failLocked(ctx, " (unexpected response)"));
    // Runs with mu_ held, so a decoder must not call back into this pipe: the mutex is not
    // recursive.
    if (auto d = decode(*result); !d) return fail(failLocked(ctx, " (invalid result)"));
    return {};
  }
}

// Takes the next message from the same buffer that exchanges use. Unlike an exchange, it tests
// only closed_ and hands a read error back without terminating the browser.
Result<std::string> browserPipe::readMessage(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(browserPipeError());
  return readMessageLocked(ctx);
}

Result<std::string> browserPipe::readMessageLocked(const Context& ctx) {
  // The bytes before this offset are known to hold no NUL, so a long message that arrives in
  // pieces is not searched from its start each time.
  size_t scanned = 0;
  char buf[readChunk];
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    if (const void* nul = std::memchr(pending_.data() + scanned, '\0', pending_.size() - scanned)) {
      size_t at = static_cast<size_t>(static_cast<const char*>(nul) - pending_.data());
      std::string message = pending_.substr(0, at);
      // Keeps what follows the NUL for the next call: from "a", NUL, "bc" the message is "a" and
      // "bc" stays.
      pending_.erase(0, at + 1);
      return message;
    }
    scanned = pending_.size();
    // Reached only when the buffer holds no NUL. Exactly 8388608 bytes may still be a complete
    // message whose NUL comes next; one more is too long.
    if (pending_.size() > browserPipeMessageLimit) return fail(browserPipeError());
    auto available = platform::pipeReadable(read_.fd(), idlePoll);
    if (!available) return fail(browserPipeError());
    if (*available == 0) continue;
    // The last bound lets the buffer grow to one byte over the limit and no further. It is at
    // least 1 here, because the check above has ruled out a larger buffer.
    size_t want = std::min({*available, readChunk, browserPipeMessageLimit + 1 - pending_.size()});
    auto n = platform::pipeRead(read_.fd(), buf, want);
    if (!n) return fail(browserPipeError());
    pending_.append(buf, *n);
  }
}

// Shares the exchange's mutex, so it waits for a running exchange and cannot see a half-released
// pipe.
browserPipe::state browserPipe::snapshot() {
  std::lock_guard lock(mu_);
  state s;
  s.origin = origin;
  if (read_.fd() >= 0) s.read = static_cast<uint64_t>(read_.fd());
  if (write_.fd() >= 0) s.write = static_cast<uint64_t>(write_.fd());
  s.closed = closed_;
  s.failed = failed_->load();
  return s;
}

void browserPipe::setConfigSHA256(std::string digest) {
  std::lock_guard lock(mu_);
  origin.configSHA256 = std::move(digest);
}

bool browserPipe::close() {
  // A second caller arriving meanwhile is held by call_once until the first has finished, so
  // forced_ is settled before it is returned.
  std::call_once(closeOnce_, [this] {
    if (!process_) return;
    if (!*failed_) {
      auto [ctx, cancel] = withTimeout(Context::background(), closeAnswerTimeout);
      // mu_ must not be held here, since the exchange takes it. The answer is awaited for at most
      // three seconds.
      auto answered = call(ctx, "Browser.close", nullptr, nullptr);
      cancel();
      // A browser that took the close is let to end by itself: its network service writes the
      // cookie store out while it shuts down, and the stop's signal to the whole tree would cut
      // that short (measured: about half of 1000 fresh cookies lost).
      if (answered) (void)process_->waitDoneFor(ownedProcessStopGrace);
    }
    // Runs even if the browser has ended by itself, and its result is what close reports. The
    // descriptors are released only afterwards.
    forced_ = process_->stop();
    std::lock_guard lock(mu_);
    closed_ = true;
    read_ = {};
    write_ = {};
    pending_.clear();
    pending_.shrink_to_fit();
  });
  return forced_;
}

void closeBrowserPipeAside(const std::shared_ptr<browserPipe>& pipe) {
  if (!pipe) return;
  browserPipeReapers().add();
  try {
    // The captured pointer keeps the pipe alive until close has returned, even if the caller drops
    // its own.
    std::thread([pipe] {
      pipe->close();
      browserPipeReapers().done();
    }).detach();
  } catch (const std::system_error&) {
    browserPipeReapers().done();
    // Only terminates, without waiting; the descriptors stay open until the pipe is closed, at the
    // latest by its destructor.
    if (pipe->process()) pipe->process()->terminate();
  }
}

}  // namespace halvestra
