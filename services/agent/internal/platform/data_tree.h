// The file-system operations that handle a profile's browser data trees: status without
// following links, files opened so that a link or a device cannot stand in for them, moves that
// never replace what is there, removal of a tree that stays on its own file system, and the free
// space of a volume.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra::platform {

enum class EntryKind { Absent, Directory, Regular, Link, Other };

// What one directory entry is, examined without following it. Identity is device and inode.
struct EntryStatus {
  EntryKind kind = EntryKind::Absent;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  uint32_t mode = 0;     // permission bits
  int64_t mtime = 0;     // whole seconds
  int64_t mtimeNsec = 0;  // nanoseconds past mtime's second
  // The last change of content or attributes, which a writer cannot set back.
  int64_t ctime = 0;
  int64_t ctimeNsec = 0;
  uint64_t links = 0;
  uint32_t owner = 0;    // the owning user
  bool sameFile(const EntryStatus& o) const { return device == o.device && inode == o.inode; }
};

// The entry itself, its last component not followed. A missing entry, or a path through a file
// (ENOTDIR: a path through a file is reported as not found elsewhere), is Absent; other failures
// are errors.
Result<EntryStatus> entryStatus(const std::string& path);

// The same examination where the entry must be there: every failure is an error, "examine
// <path>: <reason>" (or "<what>: <reason>" where the caller words it), and one where nothing has
// the name (a path through a file is not that) carries a FileNotFound payload besides.
Result<EntryStatus> existingEntryStatus(const std::string& path);
Result<EntryStatus> existingEntryStatus(const std::string& path, std::string_view what);
// What the path leads to, a link at its end followed, with the failures of existingEntryStatus.
Result<EntryStatus> followedEntryStatus(const std::string& path);
// What an open descriptor denotes now; a failure reads "<what>: <reason>".
Result<EntryStatus> handleStatus(int fd, std::string_view what);

// The payload of the error an open reports when the last component is a link.
struct LinkRefused {};

// A file opened for reading without following a link at its last component and without waiting
// on a pipe or device, with the status of what was opened. Closed by the destructor.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile();
  ReadOnlyFile(ReadOnlyFile&& o) noexcept : fd_(o.fd_), status_(o.status_) { o.fd_ = -1; }
  ReadOnlyFile& operator=(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // A missing file, or a path through a file, fails with a FileNotFound payload, a link with a
  // LinkRefused payload.
  static Result<ReadOnlyFile> open(const std::string& path);
  // How a failed open names its step: "<opening>: <reason>" when nothing could be opened,
  // "<examining>: <reason>" when what was opened could not be examined.
  struct FailureTexts {
    std::string opening;
    std::string examining;
  };
  // The same open, its failures worded by the caller (the payloads as above).
  static Result<ReadOnlyFile> open(const std::string& path, const FailureTexts& texts);
  // Up to buffer.size() bytes from the current offset; 0 only at the end. A failure reads
  // "read: <reason>".
  Result<size_t> read(std::span<uint8_t> buffer);
  // Reads from the current offset until the end or until more than limit bytes were read;
  // the caller tells an over-long file by a result longer than limit.
  Result<std::string> readAtMost(size_t limit);
  // Moves the read position back to the start; a failure reads "rewind <shown>: <reason>".
  Result<void> rewind(const std::string& shown);
  int fd() const { return fd_; }
  const EntryStatus& status() const { return status_; }
  // Closes now and reports the close's error.
  Result<void> close();

 private:
  int fd_ = -1;
  EntryStatus status_;
};

// The payload of the error ReadOnlyFile::open returns when nothing has that name.
struct FileNotFound {};
inline bool isFileNotFound(const Error& err) { return findPayload<FileNotFound>(err) != nullptr; }

// Moves an entry to a new name, failing (EEXIST) when anything, an empty directory included,
// already has that name. The caller flushes the directories involved.
Result<void> renameNoReplace(const std::string& from, const std::string& to);
// Moves a file onto a new name, replacing a file there in one step. The caller flushes the
// directories involved.
Result<void> renameReplacing(const std::string& from, const std::string& to);
// The same move, its failure reading "<what>: <reason>".
Result<void> renameReplacing(const std::string& from, const std::string& to, std::string_view what);

// The payload of the error removeTreeOnDevice returns when the tree reaches into another file
// system (a mount point inside it).
struct CrossesDevice {};

// Removes the entry and, for a directory, everything below it: each directory is opened
// relative to its parent with O_NOFOLLOW|O_DIRECTORY, links are unlinked and never followed, and
// an entry on another device than the top ends the removal with a CrossesDevice error before
// anything of that entry is touched. A missing entry is a success.
Result<void> removeTreeOnDevice(const std::string& path);

// The bytes available to this user on the volume that holds the path (statvfs: f_bavail times
// f_frsize). The path must exist.
Result<uint64_t> freeDiskBytes(const std::string& path);
// Whether a write, a create or a flush failed because the volume had no room for it: the
// system's "no space left on device" or "disk quota exceeded" anywhere among the error's causes.
// A volume that filled up tells nothing about the data that was being written.
bool isVolumeFull(const Error& err);
// For tests: answers freeDiskBytes from the function instead (an empty one restores the real
// answer). Not thread-safe against calls in flight.
void setFreeDiskBytesForTesting(std::function<Result<uint64_t>(const std::string&)> answer);

}  // namespace halvestra::platform
