/*
 * Runs the agent for the benchmark programs, talks to its local HTTP API and turns clock spans
 * into figures. startAgent blocks until the ready line supplies the port and token, and runAgent
 * builds a client from those two. Requests and profile creation need such a client. Failed
 * commands, starts, stops and profile creations are thrown as std::runtime_error, so a broken
 * set-up does not pass for a figure.
 */
#include "bench/bench_support.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <stdexcept>

namespace halvestra::bench {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting leaves the caller's samples in their order. `v` must hold at least one
// sample.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string textMember(const std::string& body, const std::string& name) {
  std::smatch m;
  // Finds the first match anywhere in the body, nested objects included, and expects no space
  // around the colon. `name` goes into the pattern as it is, so it must hold no regex
  // metacharacters.
  if (!std::regex_search(body, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return "";
  return m[1];
}

StartedAgent startAgent(const std::string& program, const std::string& appDataDir,
                        std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  testing::AgentOptions o;
  o.program = program;
  o.appDataDir = appDataDir;
  o.env = std::move(env);
  StartedAgent started;
  started.process = testing::AgentProcess::start(o);
  auto ready = started.process->waitReady();
  if (!ready) throw std::runtime_error("agent did not start: " + started.process->stderrText());
  started.ready = *ready;
  return started;
}

testing::HttpResponse apiCall(testing::HttpClient& http, const std::string& method, const std::string& path,
                              const std::string& body) {
  const testing::HttpHeaders json = {{"Content-Type", "application/json"}};
  return http.request(method, "/local/v1" + path, body.empty() ? testing::HttpHeaders{} : json, body);
}

void RunningAgent::stop() {
  started.process->sendSignal(SIGTERM);
  if (!started.process->waitExit(std::chrono::seconds(60))) throw std::runtime_error("the agent did not stop");
}

RunningAgent runAgent(const std::string& program, const std::string& appDataDir,
                      std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  RunningAgent a{startAgent(program, appDataDir, std::move(env)), nullptr};
  a.http = std::make_unique<testing::HttpClient>(a.started.ready.port, a.started.ready.token);
  return a;
}

std::string createProfile(testing::HttpClient& http, const std::string& browser) {
  const testing::HttpHeaders json = {{"Content-Type", "application/json"}};
  testing::HttpResponse created =
      http.request("POST", "/local/v1/profiles", json, R"({"name":"bench","browser":")" + browser + R"("})");
  if (created.status != 201) throw std::runtime_error("profile creation answered " + created.body);
  return textMember(created.body, "id");
}

}  // namespace halvestra::bench
