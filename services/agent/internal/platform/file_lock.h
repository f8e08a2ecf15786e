// An exclusive lock file held for as long as its owner keeps it: while it is held, no other
// holder, in this process or another, can take the same file.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace halvestra::platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      release();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~FileLock() { release(); }

  // Gives the lock up. Safe to call more than once.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  friend Result<FileLock> lockFile(const std::string& path);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens the file, creating it (0600) when it is missing, and takes it exclusively without
// waiting. The file is never written. Fails when another holder has it or it cannot be opened.
Result<FileLock> lockFile(const std::string& path);

}  // namespace halvestra::platform
