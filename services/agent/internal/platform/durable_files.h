// Files and directories written so that they reach the disk before the caller's next step: new
// files created exclusively (mode 0600, never through a link), new directories 0700, contents
// and entries flushed through descriptors their holder owns, and the directory that holds a name
// created, linked, renamed or removed flushed after it. A failure's text names the step and the
// path ("create <path>: <reason>", "flush <path>: ...", "close <path>: ...").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra::platform {

// One open descriptor its holder owns: closed by the destructor, or by close(), which reports
// the close's own failure.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const { return fd_; }
  // Closes now; a failure reads "close <shown>: <reason>". Closing a closed handle passes.
  Result<void> close(const std::string& shown);
  // The same close where the caller names no path: a failure reads "close: <reason>".
  Result<void> close();
  // Gives the descriptor up to the caller, who closes it from then on.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Creates the file exclusively (write-only, refused when anything of that name exists, a link
// included, mode 0600), writes all bytes, flushes them to the disk and closes the file. The
// error is the write's when the write failed, else the flush's, else the close's; the file is
// closed in every case. A failed call leaves what it created in place.
Result<void> writeDurableFile(const std::string& path, std::string_view bytes);

// The same write under a name of its own: the file is created in dir as <prefix> and six
// random characters, exclusively, mode 0600, written, flushed and closed, and its path returned.
// A failure after the file was made removes it again and reads "create temporary file in
// <dir>: <reason>", "set mode of <path>: ...", "write <path>: ...", "flush <path>: ..." or
// "close <path>: ...".
Result<std::string> writeDurableTemporaryFile(const std::string& dir, std::string_view prefix,
                                              std::string_view bytes);

// Flushes a directory's entries to the disk, so that a name created, linked, renamed or removed
// in it survives a crash. The path is opened as it names the directory.
Result<void> syncDirectory(const std::string& path);

// Flushes the file or directory the descriptor denotes; a failure reads "<what>: <reason>".
Result<void> syncHandle(int fd, std::string_view what = "flush");

// Opens an existing file for writing, never through a link, flushes it and closes it. A file
// that could not be opened fails with a FileUnopened payload; a failed flush or close without.
struct FileUnopened {};
Result<void> flushFile(const std::string& path);
// Opens an existing file for reading and writing, never through a link, for a holder that
// flushes and reads it while it keeps it open; a failure reads "<what>: <reason>".
Result<FileHandle> openFileForUpdate(const std::string& path, std::string_view what);

// Flushes one entry of a tree, its times included: opened read-only without following a link
// (and as a directory where directory is set), flushed and closed.
Result<void> flushEntry(const std::string& path, bool directory);

// Makes `to` a second name of the file `from` names; `from` is not followed when it is a link,
// and an existing `to` fails with a NameTaken payload. The caller flushes the directory.
struct NameTaken {};
Result<void> linkWithoutFollowing(const std::string& from, const std::string& to);

// Creates a directory with mode 0700; an existing name is an error. A failure reads "create
// <shown>: <reason>", shown being the path unless the caller names the directory otherwise.
Result<void> createPrivateDirectory(const std::string& path);
Result<void> createPrivateDirectory(const std::string& path, std::string_view shown);
// The same, but a name that exists already passes, whatever it denotes: the caller examines it.
Result<void> ensurePrivateDirectory(const std::string& path);
Result<void> ensurePrivateDirectory(const std::string& path, std::string_view shown);
// Creates a file exclusively for writing, mode 0600, never through a link; a failure reads
// "create <path>: <reason>".
Result<FileHandle> createExclusiveFile(const std::string& path);
// The same file, a failure reading "create <shown>: <reason>".
Result<FileHandle> createExclusiveFile(const std::string& path, std::string_view shown);

// Removes one name that is not a directory (a link itself, never what it leads to); a failure
// reads "remove <path>: <reason>". The caller flushes the directory.
Result<void> removeFile(const std::string& path);
// Removes a directory that is empty; one that holds anything stays and fails. A failure reads
// "remove <path>: <reason>". The caller flushes the parent.
Result<void> removeEmptyDirectory(const std::string& path);

// A directory opened read-only without following a link at its last component, so that names
// created through it land in the directory the caller compares the handle with, even if a name
// above it is swapped for a link in between.
Result<FileHandle> openDirectoryHandle(const std::string& path);
// Inside the held directory: a new directory (mode 0700), or a new file created exclusively for
// writing (mode 0600, never through a link). An existing name is an error; shown is the path in
// error texts.
Result<void> makeDirectoryAt(const FileHandle& dir, const std::string& name, const std::string& shown);
Result<FileHandle> createExclusiveFileAt(const FileHandle& dir, const std::string& name, const std::string& shown);

// Sets an entry's access and modification time to the same instant (nanoseconds since the
// epoch, earlier ones included), without following a link at its last component.
Result<void> setEntryTimes(const std::string& path, int64_t nanos);

}  // namespace halvestra::platform
