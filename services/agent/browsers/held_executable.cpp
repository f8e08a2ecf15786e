/*
 * Opens a browser executable once and later tells whether the file behind that descriptor is still
 * in the state first seen. holdExecutable turns away unsuitable paths and file kinds and records
 * an identity from the opened file's status; currentIdentity asks the descriptor again, and verify
 * compares the answer with an expected identity.
 */
#include "browsers/held_executable.h"

namespace halvestra {

namespace {

ExecutableIdentity identityOf(const platform::EntryStatus& st) {
  ExecutableIdentity id;
  id.device = st.device;
  id.inode = st.inode;
  id.size = st.size;
  id.mtimeSeconds = st.mtime;
  id.mtimeNanoseconds = st.mtimeNsec;
  return id;
}

}  // namespace

Result<ExecutableIdentity> HeldExecutable::currentIdentity() const {
  auto st = platform::handleStatus(file_.fd(), "stat held executable");
  if (!st) return fail(st.error());
  return identityOf(*st);
}

Result<void> HeldExecutable::verify(const ExecutableIdentity& expected) const {
  auto now = currentIdentity();
  // An identity that cannot be read cannot be confirmed, so a failed status counts as a change,
  // with its cause wrapped.
  if (!now) return fail(wrap(now.error(), executableChangedText));
  if (*now != expected) return fail(executableChangedText);
  return {};
}

Result<std::shared_ptr<HeldExecutable>> holdExecutable(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail("browser executable path must be absolute");
  // A C path ends at its first NUL, so the file opened would not be the one path_ names.
  if (path.find('\0') != std::string::npos) return fail("browser executable path holds a NUL byte");
  // Opened without waiting: a FIFO put in the executable's place must fail the hold, not block it.
  auto file = platform::ReadOnlyFile::open(path, {"open browser executable", "stat browser executable"});
  if (!file) return fail(file.error());
  if (file->status().kind != platform::EntryKind::Regular) return fail("browser executable is not a regular file");
  const ExecutableIdentity identity = identityOf(file->status());
  // The constructor is private, so std::make_shared could not call it; this friend can.
  return std::shared_ptr<HeldExecutable>(new HeldExecutable(path, std::move(*file), identity));
}

}  // namespace halvestra
