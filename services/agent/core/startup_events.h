// The agent's standard-output event lines: "ready", "startup_status" and "startup_error".
//
// The desktop client reads standard output line by line, so every line is one compact canonical
// JSON object and one line feed, written with a single write so that lines from different
// threads never interleave. Nothing else is ever written to standard output.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra {

// The message of every start-up failure that carries no StartupError of its own.
inline constexpr std::string_view startupFailedCode = "startup_failed";
inline constexpr std::string_view startupFailedMessage =
    "本地服务启动失败，未连接工作台。请检查数据目录和可用空间后重试。";

// The "ready" line: baseUrl, event, minDesktopVersion, protocolVersion, schemaVersion, token,
// version.
std::string readyLine(std::string_view baseUrl, std::string_view token);
// The "startup_status" line: event, message, stage.
std::string startupStatusLine(std::string_view stage, std::string_view message);
// The "startup_error" line for err: event, code, message. The code and message are those of the
// StartupError that err is or wraps, otherwise "startup_failed" and its message.
std::string startupErrorLine(const Error& err);

// Writes one event line (line feed included) to fd with a single write.
Result<void> writeEventLine(int fd, std::string_view line);

// Prints one "startup_status" line to standard output. Any part of the agent may call it at any
// time: it takes no lock, and a write error is ignored.
void reportStartup(std::string_view stage, std::string_view message);

// Writes the "startup_error" line for err to fd and returns the write error.
Result<void> writeStartupFailure(int fd, const Error& err);

}  // namespace halvestra
