// Proof that an executable is what the system's package manager installed: the package that
// owns the path, whether that package is installed, whether the file still has the digest the
// package recorded for it, and whether anyone but the system could have changed the file, its
// folders or the records themselves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra::platform {

// Where a user's proven digests are kept between runs: "halvestra/package-proofs" in
// ${XDG_CACHE_HOME:-$HOME/.cache}; empty when neither names an absolute folder.
std::string defaultProofFile();

// Where the package records are and who must own them. The agent always uses the system's
// records; only unit tests point this at a fixture folder or at their own user. proofFile keeps
// the digests proven from them across runs (empty: only within this process).
struct PackageRecords {
  std::string folder = "/var/lib/dpkg";
  uid_t owner = 0;
  std::string proofFile = defaultProofFile();
};

// The identity of the file a check read: device, inode, size and modification time. A later
// use compares it with what it holds, so a file changed after its check is noticed.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeSeconds = 0;
  int64_t mtimeNanoseconds = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The verdict on one file, in the words of the package records.
struct PackagedFileReport {
  // "Valid" when every proof holds; otherwise the first that failed: "NotOwned" (no package, or
  // more than one, lists the path), "NotInstalled" (the owner is not "install ok installed"),
  // "NoDigest" (the owner recorded no digest for it), "HashMismatch", "Unsafe" (the file, a
  // folder above it or a record file is not owned by the records' owner, or is writable by
  // group or others), "Changed" (the file changed while it was read).
  std::string status;
  std::string package;  // the owning package; empty when there is none
  std::string version;  // the owner's version as recorded, epoch and revision included
  FileIdentity identity;
  // Whether this check read the whole file for its digest. A check of a file proven earlier (in
  // this process, or in an earlier run and kept in the proof file), with the file and the record
  // files it was proven from all unchanged, makes every other proof again but relies on that
  // digest.
  bool digestRead = false;
};

// Examines the file open at fd, which the caller opened read-only from path without following a
// link. The digest is read through fd alone (from its start, whatever its offset), with ctx
// checked between chunks, unless the same file was proven before from the same record files
// (see digestRead). Errors are for what kept the check from being made: the records
// cannot be read, or ctx ended.
Result<PackagedFileReport> inspectPackagedFile(const Context& ctx, int fd, const std::string& path,
                                               const PackageRecords& records = {});

#ifdef HALVESTRA_TEST_HOOKS
// Forgets the digests proven in this process, as a new run starts (the proof file stays).
void forgetProofsOfThisRun();
#endif

// The identity of the file open at fd.
Result<FileIdentity> fileIdentity(int fd);

}  // namespace halvestra::platform
