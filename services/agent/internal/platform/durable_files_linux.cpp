/*
 * Creates, writes, flushes, links and removes files and directories through Linux calls.
 * FileHandle owns a descriptor and closes it on every early return, while the write helpers work
 * on a bare descriptor that writeFlushAndClose closes. Contents are flushed through the file
 * itself, but a new, renamed or removed name needs syncDirectory on its parent afterwards, a step
 * left to the caller. Errors are built from errno with the step and, in most cases, the path.
 */
#include "internal/platform/durable_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

#include "internal/platform/handle_io.h"
#include "internal/platform/paths.h"

namespace halvestra::platform {

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor held before is closed without a report, so a holder that must know of a failure
// calls close first.
FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

namespace {

// Closes the descriptor a handle owns and leaves the handle empty; the close's errno, or 0.
// close is not retried on EINTR: on Linux the descriptor is gone either way.
int closeOwned(int& fd) {
  // The handle is emptied before the close, so neither a second close nor the destructor can hit a
  // number the system has reused. An empty handle gives 0, which is why closing twice passes.
  const int held = std::exchange(fd, -1);
  return held >= 0 && ::close(held) != 0 ? errno : 0;
}

}  // namespace

Result<void> FileHandle::close(const std::string& shown) {
  if (const int err = closeOwned(fd_); err != 0) return fail(systemError("close " + shown, err));
  return {};
}

Result<void> FileHandle::close() {
  if (const int err = closeOwned(fd_); err != 0) return fail(systemError("close", err));
  return {};
}

namespace {

// Writes all bytes to the new file fd, flushes and closes it. The error is the write's when the
// write failed, else the flush's, else the close's; the descriptor is closed in every case.
Result<void> writeFlushAndClose(int fd, const std::string& path, std::string_view bytes) {
  std::optional<Error> failure;
  const std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (auto written = writeHandleFully(fd, all, "write " + path); !written) failure = written.error();
  // The flush has to come before the close, because a close alone does not promise that the bytes
  // reached the disk.
  if (!failure && ::fsync(fd) != 0) failure = systemError("flush " + path, errno);
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  if (::close(fd) != 0 && !failure) failure = systemError("close " + path, errno);
  if (failure) return fail(*failure);
  return {};
}

}  // namespace

Result<void> writeDurableFile(const std::string& path, std::string_view bytes) {
  // O_CREAT with O_EXCL makes the check for an existing name and the creation one step. The new
  // name itself is not flushed here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(systemError("create " + path, errno));
  return writeFlushAndClose(fd, path, bytes);
}

Result<std::string> writeDurableTemporaryFile(const std::string& dir, std::string_view prefix,
                                              std::string_view bytes) {
  // mkostemp overwrites the six X characters in place, so path holds the real name afterwards:
  // "/d/a-XXXXXX" may become "/d/a-k3P9xQ".
  std::string path = dir + "/" + std::string(prefix) + "XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return fail(systemError("create temporary file in " + dir, errno));
  // This C library's mkostemp creates the file 0600 already; the standard does not promise it,
  // so the mode is set all the same.
  if (::fchmod(fd, 0600) != 0) {
    // Kept before the cleanup, since close and unlink may change errno.
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(systemError("set mode of " + path, err));
  }
  // The descriptor is closed already, whatever failed, so only the name is left to remove.
  if (auto r = writeFlushAndClose(fd, path, bytes); !r) {
    ::unlink(path.c_str());
    return fail(r.error());
  }
  return path;
}

Result<void> syncDirectory(const std::string& path) {
  // A directory cannot be opened for writing; fsync accepts the read-only descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open directory " + path, errno));
  std::optional<Error> failure;
  if (::fsync(fd) != 0) failure = systemError("flush directory " + path, errno);
  if (::close(fd) != 0 && !failure) failure = systemError("close directory " + path, errno);
  if (failure) return fail(*failure);
  return {};
}

Result<void> syncHandle(int fd, std::string_view what) {
  if (::fsync(fd) != 0) return fail(systemError(what, errno));
  return {};
}

Result<void> flushFile(const std::string& path) {
  auto file = openFileForUpdate(path, "open " + path);
  if (!file) return fail(Error::withPayload(FileUnopened{}, file.error().text()));
  // After a failed flush the handle's destructor closes the file. After a good one it is closed
  // explicitly, because only that reports the close's failure.
  if (auto r = syncHandle(file->fd(), "flush " + path); !r) return r;
  return file->close(path);
}

Result<FileHandle> openFileForUpdate(const std::string& path, std::string_view what) {
  // Without O_CREAT a missing file is a failure and is not made anew.
  FileHandle fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd() < 0) return fail(systemError(what, errno));
  return fd;
}

Result<void> flushEntry(const std::string& path, bool directory) {
  // Reading is all the open asks for, so a file without write permission can be flushed too.
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
  if (fd.fd() < 0) return fail(systemError("open " + path, errno));
  if (::fsync(fd.fd()) != 0) return fail(systemError("flush " + path, errno));
  return fd.close(path);
}

Result<void> linkWithoutFollowing(const std::string& from, const std::string& to) {
  // The flags are 0, without AT_SYMLINK_FOLLOW, so where from is a link the link itself gets the
  // second name.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    const int err = errno;
    Error e = systemError("link " + from + " " + to, err);
    if (err == EEXIST) return fail(Error::withPayload(NameTaken{}, e.text()));
    return fail(e);
  }
  return {};
}

Result<void> createPrivateDirectory(const std::string& path) { return createPrivateDirectory(path, path); }

Result<void> createPrivateDirectory(const std::string& path, std::string_view shown) {
  if (auto r = checkPathText(path); !r) return fail(r.error());
  // The process's umask can only take bits away from 0700, so group and others get no access.
  if (::mkdir(path.c_str(), 0700) != 0) return fail(systemError("create " + std::string(shown), errno));
  return {};
}

Result<void> ensurePrivateDirectory(const std::string& path) { return ensurePrivateDirectory(path, path); }

Result<void> ensurePrivateDirectory(const std::string& path, std::string_view shown) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(systemError("create " + std::string(shown), errno));
  }
  return {};
}

Result<FileHandle> createExclusiveFile(const std::string& path) { return createExclusiveFile(path, path); }

Result<FileHandle> createExclusiveFile(const std::string& path, std::string_view shown) {
  if (auto r = checkPathText(path); !r) return fail(r.error());
  // A failed open leaves -1 in the handle, whose destructor then closes nothing.
  FileHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd() < 0) return fail(systemError("create " + std::string(shown), errno));
  return fd;
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(systemError("remove " + path, errno));
  return {};
}

Result<void> removeEmptyDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail(systemError("remove " + path, errno));
  return {};
}

Result<FileHandle> openDirectoryHandle(const std::string& path) {
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd() < 0) return fail(systemError("open " + path, errno));
  return fd;
}

Result<void> makeDirectoryAt(const FileHandle& dir, const std::string& name, const std::string& shown) {
  // The name is resolved from the held descriptor, so it must be relative: the system ignores the
  // descriptor for an absolute path.
  if (::mkdirat(dir.fd(), name.c_str(), 0700) != 0) return fail(systemError("create " + shown, errno));
  return {};
}

Result<FileHandle> createExclusiveFileAt(const FileHandle& dir, const std::string& name, const std::string& shown) {
  // O_NOFOLLOW covers the last component only, so name should be a single component for the file
  // to land in the held directory itself.
  FileHandle fd(::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd() < 0) return fail(systemError("create " + shown, errno));
  return fd;
}

Result<void> setEntryTimes(const std::string& path, int64_t nanos) {
  int64_t sec = nanos / 1000000000;
  int64_t nsec = nanos % 1000000000;
  // Division truncates toward zero, but utimensat wants nanoseconds from 0 to 999999999, so an
  // instant before the epoch borrows a second. For -1500000000, sec is -1 and nsec -500000000;
  // they become -2 and 500000000, which is still 1.5 seconds before the epoch.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  const struct timespec at = {static_cast<time_t>(sec), static_cast<long>(nsec)};
  const struct timespec times[2] = {at, at};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(systemError("set times of " + path, errno));
  }
  return {};
}

}  // namespace halvestra::platform
