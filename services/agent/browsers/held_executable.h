// A browser executable held open while it is checked and started, so that the file that was
// proven is the file that runs.
//
// A file held open here can still be renamed, replaced or rewritten by its owner, so holding
// does not prevent a change: it detects one. The descriptor keeps naming the inode that was
// opened, every use compares that inode's identity with the one taken (or verified) before, and
// the start executes the descriptor itself, never the path again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/data_tree.h"

namespace halvestra {

// What tells one state of a file from another: a replaced file differs in device or inode, a
// rewritten one in size or modification time.
struct ExecutableIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeSeconds = 0;
  int64_t mtimeNanoseconds = 0;

  friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};

// The text of the error a held executable gives when its file is no longer the one it held.
inline constexpr const char* executableChangedText = "browser executable changed since its check";

// A read-only descriptor of a regular file, opened without following a final symbolic link,
// and the identity the file had when it was opened. Not copyable; closes the descriptor when it
// goes.
class HeldExecutable {
 public:
  ~HeldExecutable() = default;
  HeldExecutable(const HeldExecutable&) = delete;
  HeldExecutable& operator=(const HeldExecutable&) = delete;

  // The path it was opened by, as given.
  const std::string& path() const { return path_; }
  // The descriptor (close-on-exec). Readers use pread so that they do not share an offset.
  int fd() const { return file_.fd(); }
  // The identity taken when the file was opened.
  const ExecutableIdentity& identity() const { return identity_; }
  // The identity the descriptor's file has now.
  Result<ExecutableIdentity> currentIdentity() const;
  // Succeeds when the descriptor's file still has the expected identity (for example the one a
  // trust check verified); otherwise fails with executableChangedText.
  Result<void> verify(const ExecutableIdentity& expected) const;
  // verify against the identity taken at opening.
  Result<void> verifyUnchanged() const { return verify(identity_); }

 private:
  friend Result<std::shared_ptr<HeldExecutable>> holdExecutable(const std::string& path);
  HeldExecutable(std::string path, platform::ReadOnlyFile file, ExecutableIdentity identity)
      : path_(std::move(path)), file_(std::move(file)), identity_(identity) {}

  std::string path_;
  platform::ReadOnlyFile file_;
  ExecutableIdentity identity_;
};

// Opens path read-only without following a final symbolic link and without blocking on a FIFO,
// and keeps it only when it names a regular file. The path must be absolute.
Result<std::shared_ptr<HeldExecutable>> holdExecutable(const std::string& path);

}  // namespace halvestra
