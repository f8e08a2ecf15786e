#include "internal/platform/package_records.h"

#include "internal/platform/memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/base/digest.h"

namespace halvestra::platform {
namespace {

constexpr size_t kChunk = 1 << 20;
// Record files are text of a few megabytes at most; anything far larger is not a record.
constexpr off_t kRecordCap = 256 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Everything that changes when a file does, the change time included: no call from user space
// sets it back, so a file rewritten and given its old modification time again still differs.
struct FullIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeSeconds = 0;
  int64_t mtimeNanoseconds = 0;
  int64_t ctimeSeconds = 0;
  int64_t ctimeNanoseconds = 0;
  friend bool operator==(const FullIdentity&, const FullIdentity&) = default;
};

FullIdentity fullIdentityOf(const struct stat& st) {
  return FullIdentity{static_cast<uint64_t>(st.st_dev),     static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size),     static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
                      static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

// A file's change time comes from the kernel's coarse clock. One changed before the tick in
// which a check began cannot change again without a later change time; one changed in that
// same tick could, unseen, so its proof is not remembered.
bool settledBefore(const FullIdentity& id, const struct timespec& began) {
  return id.ctimeSeconds < began.tv_sec || (id.ctimeSeconds == began.tv_sec && id.ctimeNanoseconds < began.tv_nsec);
}

// A digest proven in this process: the file by path and full identity, the records it was
// proven from by folder, owner and the full identities of the three record files read.
struct RememberedProof {
  std::string path;
  std::string folder;
  uid_t owner = 0;
  FullIdentity file, status, list, md5sums;
  std::string digest;
  friend bool operator==(const RememberedProof&, const RememberedProof&) = default;
};

// A few entries: one per browser executable started, and the agent knows three places.
constexpr size_t kRememberedProofs = 8;

class ProofMemory {
 public:
  bool holds(const RememberedProof& proof) {
    std::lock_guard lock(mu_);
    for (const RememberedProof& p : proofs_) {
      if (p == proof) return true;
    }
    return false;
  }
  void remember(RememberedProof proof) {
    std::lock_guard lock(mu_);
    // A path holds one proof: the newest replaces what its older identities proved.
    std::erase_if(proofs_, [&](const RememberedProof& p) { return p.path == proof.path && p.folder == proof.folder; });
    if (proofs_.size() >= kRememberedProofs) proofs_.erase(proofs_.begin());
    proofs_.push_back(std::move(proof));
  }

 private:
  std::mutex mu_;
  std::vector<RememberedProof> proofs_;
};

ProofMemory& proofMemory() {
  static ProofMemory memory;
  return memory;
}

// Owned by the records' owner and writable by no one else.
bool safeStat(const struct stat& st, uid_t owner) {
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A record file opened without following a link, read whole; its owner and mode come back in
// safe. A missing file is an empty optional.
struct RecordFile {
  bool present = false;
  bool safe = false;
  FullIdentity identity;
  std::string text;
};

Result<RecordFile> readRecord(const std::string& path, uid_t owner) {
  RecordFile out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return out;
    if (errno == ELOOP) {
      out.present = true;
      return out;
    }
    return fail(systemError("open " + path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(systemError("examine " + path, errno));
  out.present = true;
  if (!S_ISREG(st.st_mode) || st.st_size > kRecordCap) return out;
  out.safe = safeStat(st, owner);
  out.identity = fullIdentityOf(st);
  out.text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.text.size()) {
    const ssize_t n = ::read(fd.get(), out.text.data() + got, out.text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read " + path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.text.resize(got);
  return out;
}

// A folder of the records or above the file: a real directory (no link), safely owned.
Result<bool> safeFolder(const std::string& path, uid_t owner) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(systemError("examine " + path, errno));
  }
  return S_ISDIR(st.st_mode) && (st.st_uid == owner || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether one line of the text is exactly `line`. The owner search runs this over every file
// list of the system (some nine hundred on a desktop, megabytes in all) at every check, so it
// looks for the text itself and only then at what stands around it.
bool hasLine(std::string_view text, std::string_view line) {
  if (line.empty()) {
    return text.empty() || text.front() == '\n' || text.find("\n\n") != std::string_view::npos ||
           text.back() == '\n';
  }
  size_t at = 0;
  while (at + line.size() <= text.size()) {
    const void* found = ::memmem(text.data() + at, text.size() - at, line.data(), line.size());
    if (found == nullptr) return false;
    at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    const size_t end = at + line.size();
    if ((at == 0 || text[at - 1] == '\n') && (end == text.size() || text[end] == '\n')) return true;
    ++at;
  }
  return false;
}

// The value of a "Name: value" field of one stanza.
std::string_view fieldOf(std::string_view stanza, std::string_view name) {
  size_t at = 0;
  while (at < stanza.size()) {
    size_t end = stanza.find('\n', at);
    if (end == std::string_view::npos) end = stanza.size();
    std::string_view line = stanza.substr(at, end - at);
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
      return v;
    }
    at = end + 1;
  }
  return {};
}

// The stanza of the status file for the package (and architecture, for a name that carries
// one, as the info files of co-installable packages do).
std::string_view stanzaOf(std::string_view status, std::string_view package, std::string_view arch) {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find("\n\n", at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view stanza = status.substr(at, end - at);
    if (fieldOf(stanza, "Package") == package && (arch.empty() || fieldOf(stanza, "Architecture") == arch)) {
      return stanza;
    }
    at = end + 2;
  }
  return {};
}

// The digest the package recorded for the path ("<md5>  <path without its leading slash>").
std::string recordedDigest(std::string_view md5sums, std::string_view relative) {
  size_t at = 0;
  while (at < md5sums.size()) {
    size_t end = md5sums.find('\n', at);
    if (end == std::string_view::npos) end = md5sums.size();
    std::string_view line = md5sums.substr(at, end - at);
    if (line.size() == 32 + 2 + relative.size() && line.substr(34) == relative && line.substr(32, 2) == "  ") {
      return std::string(line.substr(0, 32));
    }
    at = end + 1;
  }
  return {};
}

Result<std::string> digestOf(const Context& ctx, int fd, int64_t size) {
  Md5 md;
  std::vector<unsigned char> buf(kChunk);
  off_t offset = 0;
  for (;;) {
    if (auto err = ctx.err()) return fail(*err);
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read executable", errno));
    }
    if (n == 0) break;
    offset += n;
    if (offset > size) break;  // grew while read: the identity check below says so
    md.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
  }
  const auto out = md.final();
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : out) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return text;
}

Result<PackagedFileReport> inspectPackagedFileOnce(const Context& ctx, int fd, const std::string& path,
                                                   const PackageRecords& records);

}  // namespace

Result<PackagedFileReport> inspectPackagedFile(const Context& ctx, int fd, const std::string& path,
                                               const PackageRecords& records) {
  auto report = inspectPackagedFileOnce(ctx, fd, path, records);
  // A check reads the status file whole (most of a megabyte on a desktop) and the digest in
  // large chunks, on whichever worker thread runs it; the allocator would keep those pages in
  // that thread's arena for good, so each start would leave the agent larger.
  releaseFreedMemory();
  return report;
}

Result<FileIdentity> fileIdentity(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(systemError("examine executable", errno));
  return identityOf(st);
}

namespace {

Result<PackagedFileReport> inspectPackagedFileOnce(const Context& ctx, int fd, const std::string& path,
                                                   const PackageRecords& records) {
  PackagedFileReport report;
  if (auto err = ctx.err()) return fail(*err);
  struct timespec began {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &began);
  if (path.size() < 2 || path.front() != '/' || path.find('\0') != std::string::npos) {
    report.status = "NotOwned";
    return report;
  }
  struct stat held;
  if (::fstat(fd, &held) != 0) return fail(systemError("examine executable", errno));
  report.identity = identityOf(held);

  // The path must still name the descriptor's file, with no link at any component: a name
  // that leads elsewhere proves nothing about the file that is held.
  struct stat named;
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    report.status = "Changed";
    return report;
  }
  if (!S_ISREG(held.st_mode) || !safeStat(held, records.owner)) {
    report.status = "Unsafe";
    return report;
  }
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    auto ok = safeFolder(path.substr(0, slash), records.owner);
    if (!ok) return fail(ok.error());
    if (!*ok) {
      report.status = "Unsafe";
      return report;
    }
  }
  if (auto ok = safeFolder("/", records.owner); !ok || !*ok) {
    if (!ok) return fail(ok.error());
    report.status = "Unsafe";
    return report;
  }

  // The owner: every package whose file list names the path exactly.
  const std::string info = records.folder + "/info";
  for (const std::string& folder : {records.folder, info}) {
    auto ok = safeFolder(folder, records.owner);
    if (!ok) return fail(ok.error());
    if (!*ok) return fail("package records unavailable: " + folder);
  }
  std::vector<std::string> owners;  // info file stems, "name" or "name:arch"
  {
    auto closeDir = [](DIR* d) { ::closedir(d); };
    std::unique_ptr<DIR, decltype(closeDir)> dir(::opendir(info.c_str()), closeDir);
    if (!dir) return fail(systemError("list " + info, errno));
    for (;;) {
      if (auto err = ctx.err()) return fail(*err);
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (!e) {
        if (errno != 0) return fail(systemError("list " + info, errno));
        break;
      }
      std::string_view name = e->d_name;
      if (name.size() <= 5 || name.substr(name.size() - 5) != ".list") continue;
      auto list = readRecord(info + "/" + std::string(name), records.owner);
      if (!list) return fail(list.error());
      if (hasLine(list->text, path)) owners.emplace_back(name.substr(0, name.size() - 5));
    }
  }
  if (owners.size() != 1) {
    report.status = "NotOwned";
    return report;
  }
  const std::string stem = owners.front();
  const size_t colon = stem.find(':');
  report.package = stem.substr(0, colon);
  const std::string arch = colon == std::string::npos ? "" : stem.substr(colon + 1);

  auto status = readRecord(records.folder + "/status", records.owner);
  if (!status) return fail(status.error());
  if (!status->present) return fail("package records unavailable: " + records.folder + "/status");
  auto list = readRecord(info + "/" + stem + ".list", records.owner);
  if (!list) return fail(list.error());
  auto md5sums = readRecord(info + "/" + stem + ".md5sums", records.owner);
  if (!md5sums) return fail(md5sums.error());

  if (!status->safe || !list->safe || (md5sums->present && !md5sums->safe)) {
    report.status = "Unsafe";
    return report;
  }
  const std::string_view stanza = stanzaOf(status->text, report.package, arch);
  report.version = std::string(fieldOf(stanza, "Version"));
  if (stanza.empty() || fieldOf(stanza, "Status") != "install ok installed" || !hasLine(list->text, path)) {
    report.status = "NotInstalled";
    return report;
  }
  const std::string recorded = recordedDigest(md5sums->text, std::string_view(path).substr(1));
  if (recorded.empty()) {
    report.status = "NoDigest";
    return report;
  }
  RememberedProof proof{path,
                        records.folder,
                        records.owner,
                        fullIdentityOf(held),
                        status->identity,
                        list->identity,
                        md5sums->identity,
                        recorded};
  if (proofMemory().holds(proof)) {
    report.status = "Valid";
    return report;
  }
  report.digestRead = true;
  auto digest = digestOf(ctx, fd, held.st_size);
  if (!digest) return fail(digest.error());
  struct stat after;
  if (::fstat(fd, &after) != 0) return fail(systemError("examine executable", errno));
  if (fullIdentityOf(after) != proof.file) {
    report.status = "Changed";
    return report;
  }
  report.status = *digest == recorded ? "Valid" : "HashMismatch";
  if (report.status == "Valid" && settledBefore(proof.file, began) && settledBefore(proof.status, began) &&
      settledBefore(proof.list, began) && settledBefore(proof.md5sums, began)) {
    proofMemory().remember(std::move(proof));
  }
  return report;
}

}  // namespace

}  // namespace halvestra::platform
