// Runs the built agent as a child process, the way the desktop client does, and watches it.
//
//   AgentOptions o;
//   o.program = agentProgram();
//   o.args = {"--listen", "127.0.0.1:0"};
//   auto agent = AgentProcess::start(o);
//   auto ready = agent->waitReady();            // the parsed "ready" line
//   HttpClient http(ready->port, ready->token);  // see http_client.h
//   agent->sendSignal(SIGINT);
//   auto status = agent->waitExit();             // ExitStatus{code 0}
//
// Each agent gets a fresh temporary folder (unless AgentOptions::appDataDir names one) that
// serves as LOCALAPPDATA, HOME and working directory, so its default data root is
// appDataDir() + "/Halvestra" and nothing of the developer's own folders is touched. APPDATA,
// XDG_CONFIG_HOME and XDG_DATA_HOME are removed from its environment. Standard input is
// /dev/null; standard output and standard error are collected in the background for the life of
// the object. Destroying the object kills a still running agent (SIGKILL) and reaps it.
//
// Failures of the harness itself (spawn, pipes) throw std::runtime_error, which GoogleTest
// reports as a failed test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/waits.h"

namespace halvestra::testing {

using namespace std::chrono_literals;

struct AgentOptions {
  std::string program;             // path of the agent executable
  std::vector<std::string> args;   // arguments after the program name
  std::string appDataDir;          // LOCALAPPDATA and HOME; empty: a fresh TempDir
  std::string workDir;             // working directory; empty: appDataDir
  // Applied after the defaults above; a missing value removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Close the reading end of standard output at once, like a client that has gone away.
  bool closeStdout = false;
};

// The members of a "ready" line that a test talks to the agent with.
struct ReadyLine {
  std::string raw;      // the line as printed, without its line feed
  std::string baseUrl;  // "http://127.0.0.1:<port>/local/v1"
  uint16_t port = 0;
  std::string token;
};

struct ExitStatus {
  int code = -1;   // exit status when the process exited, else -1
  int signal = 0;  // the signal that ended it, else 0
  bool exited() const { return signal == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
std::string describe(const ExitStatus& s);

class AgentProcess {
 public:
  static std::unique_ptr<AgentProcess> start(AgentOptions options);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& appDataDir() const { return appDataDir_; }
  // The data root the agent chooses when --data-root is not given.
  std::string defaultDataRoot() const { return appDataDir_ + "/Halvestra"; }

  // The next complete standard-output line, without its line feed; empty when none arrives in
  // time or the output ended.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = kEventBound);
  // Reads lines until a "ready" line and parses it; empty when another line's event is
  // "startup_error", the output ends (the agent is gone), or the bound passes, which is reported
  // on standard error. Lines read on the way are kept in linesRead().
  std::optional<ReadyLine> waitReady(std::chrono::milliseconds timeout = kEventBound);
  const std::vector<std::string>& linesRead() const { return linesRead_; }

  // Everything written so far.
  std::string stdoutText() const;
  std::string stderrText() const;

  void sendSignal(int sig);
  // Waits for the process to end, then for both pipes to close (so the texts above are complete).
  // Empty when it is still running at the timeout, which is reported on standard error.
  std::optional<ExitStatus> waitExit(std::chrono::milliseconds timeout = kEventBound);
  bool running();

 private:
  AgentProcess() = default;
  void readOutput();

  std::optional<TempDir> ownDir_;
  std::string appDataDir_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  int wakeFds_[2] = {-1, -1};  // stops the reader

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string stdout_;
  size_t stdoutConsumed_ = 0;  // bytes handed out by readLine
  std::string stderr_;
  bool stdoutClosed_ = false;
  bool stderrClosed_ = false;
  std::vector<std::string> linesRead_;
  std::thread reader_;
};

}  // namespace halvestra::testing
