// What the benchmark programs share: durations and medians of their figures, the shell anchors,
// and an agent started on a data folder of its own with the profile a figure runs on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"

namespace halvestra::bench {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d);
double millis(Clock::duration d);
// The middle sample (the upper middle of an even count), as every section reports it.
double median(std::vector<double> v);

// Runs an anchor command through /bin/sh; throws when it fails, so that a broken anchor never
// stands beside a figure.
void shell(const std::string& command);

// The text member `name` of a JSON answer, "" when missing.
std::string textMember(const std::string& body, const std::string& name);

// A started agent and its ready line.
struct StartedAgent {
  std::unique_ptr<testing::AgentProcess> process;
  testing::ReadyLine ready;
};

// Starts the agent at `program` on `appDataDir`, with `env` added to its environment, and waits
// for its ready line; throws with the agent's stderr when it does not come.
StartedAgent startAgent(const std::string& program, const std::string& appDataDir,
                        std::vector<std::pair<std::string, std::optional<std::string>>> env = {});

// One request to /local/v1 + `path`, a non-empty body sent as JSON.
testing::HttpResponse apiCall(testing::HttpClient& http, const std::string& method, const std::string& path,
                              const std::string& body = "");

// A started agent with a client of its API.
struct RunningAgent {
  StartedAgent started;
  std::unique_ptr<testing::HttpClient> http;
  testing::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    return apiCall(*http, method, path, body);
  }
  // An orderly stop: SIGTERM, then its exit awaited for a minute; throws when it does not come.
  void stop();
};

// startAgent with a client of the started agent's API.
RunningAgent runAgent(const std::string& program, const std::string& appDataDir,
                      std::vector<std::pair<std::string, std::optional<std::string>>> env = {});

// Creates the profile "bench" for `browser` and returns its id; throws with the answer otherwise.
std::string createProfile(testing::HttpClient& http, const std::string& browser);

}  // namespace halvestra::bench
