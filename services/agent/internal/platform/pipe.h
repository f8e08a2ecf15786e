// The anonymous pipes a headless browser speaks DevTools over.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/durable_files.h"

namespace halvestra::platform {

// The two ends of one pipe, each closed by its handle.
struct PipeEnds {
  FileHandle read;
  FileHandle write;
};

// A pipe whose two ends are close-on-exec, with a buffer of bufferBytes.
Result<PipeEnds> newPipe(size_t bufferBytes);

// Waits up to timeout for bytes on the read end and says how many can be read now without
// blocking (0: none yet). The writer's end closed with nothing left to read, or an error, fails.
Result<size_t> pipeReadable(int fd, std::chrono::milliseconds timeout);

// Reads at most max bytes that pipeReadable reported; zero bytes read fails.
Result<size_t> pipeRead(int fd, char* buf, size_t max);

// Writes all of bytes; a reader that has gone fails the write instead of raising SIGPIPE.
Result<void> pipeWrite(int fd, std::string_view bytes);

}  // namespace halvestra::platform
