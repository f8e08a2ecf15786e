/*
 * Builds the agent's start-up events as JSON text and writes finished lines to a descriptor. Each
 * of the three builders fills an object and passes it through finishLine, so its result already
 * ends in the line feed; writeEventLine then hands that text to platform::writeConsole in one
 * call. Nothing here keeps state between calls.
 */
#include "core/startup_events.h"

#include "core/agent_identity.h"
#include "internal/base/json.h"
#include "internal/platform/console.h"

namespace halvestra {

namespace {

std::string finishLine(const json::Value& v) {
  std::string line = json::write(v);
  line += '\n';
  return line;
}

}  // namespace

std::string readyLine(std::string_view baseUrl, std::string_view token) {
  json::Value v = json::Value::object();
  // The tests compare the whole line, so the members are set in the order they must appear in.
  v.set("baseUrl", json::Value(baseUrl));
  v.set("event", json::Value("ready"));
  v.set("minDesktopVersion", json::Value(identity::minDesktopVersion));
  v.set("protocolVersion", json::Value(identity::protocolVersion));
  v.set("schemaVersion", json::Value(identity::schemaVersion));
  v.set("token", json::Value(token));
  v.set("version", json::Value(identity::agentVersion));
  return finishLine(v);
}

std::string startupStatusLine(std::string_view stage, std::string_view message) {
  json::Value v = json::Value::object();
  v.set("event", json::Value("startup_status"));
  v.set("message", json::Value(message));
  v.set("stage", json::Value(stage));
  return finishLine(v);
}

std::string startupErrorLine(const Error& err) {
  std::string_view code = startupFailedCode;
  std::string_view message = startupFailedMessage;
  if (const StartupError* se = findStartupError(err)) {
    code = se->Code;
    message = se->Message;
  }
  json::Value v = json::Value::object();
  v.set("event", json::Value("startup_error"));
  v.set("code", json::Value(code));
  v.set("message", json::Value(message));
  return finishLine(v);
}

Result<void> writeEventLine(int fd, std::string_view line) { return platform::writeConsole(fd, line); }

void reportStartup(std::string_view stage, std::string_view message) {
  (void)writeEventLine(platform::standardOutput, startupStatusLine(stage, message));
}

Result<void> writeStartupFailure(int fd, const Error& err) {
  return writeEventLine(fd, startupErrorLine(err));
}

}  // namespace halvestra
