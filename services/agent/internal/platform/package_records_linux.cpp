#include "internal/platform/package_records.h"

#include "internal/platform/memory.h"
#include "internal/platform/random.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/digest.h"

namespace halvestra::platform {
namespace {

constexpr size_t kChunk = 1 << 20;
// Record files are text of a few megabytes at most; anything far larger is not a record.
constexpr off_t kRecordCap = 256 << 20;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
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
// proven from by folder, owner and the full identities of the three record files read, the
// owning package's file-list stem and a digest of the names and full identities of every file
// list, so that the owner search is known to give the same one owner while none changed.
struct RememberedProof {
  std::string path;
  std::string folder;
  uid_t owner = 0;
  FullIdentity file, status, list, md5sums;
  std::string stem;
  std::string lists;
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
  void forget() {
    std::lock_guard lock(mu_);
    proofs_.clear();
  }
  // The owner a proof found for the path while the file lists were as they are now.
  std::optional<std::string> ownerFor(const RememberedProof& key) {
    std::lock_guard lock(mu_);
    for (const RememberedProof& p : proofs_) {
      if (sameSearch(p, key)) return p.stem;
    }
    return std::nullopt;
  }
  static bool sameSearch(const RememberedProof& a, const RememberedProof& b) {
    return !a.lists.empty() && a.path == b.path && a.folder == b.folder && a.owner == b.owner && a.lists == b.lists;
  }

 private:
  std::mutex mu_;
  std::vector<RememberedProof> proofs_;
};

ProofMemory& proofMemory() {
  static ProofMemory memory;
  return memory;
}

// Proofs kept between runs, so that a start does not read the whole browser again when nothing
// it was proven from has changed: the same trust as a proof remembered within one run (the
// change times cannot be set back from user space), carried in a file of this user.
//
// The file holds at most kRememberedProofs lines, one per proof: "1", the path, the records'
// folder, their owner, the 28 numbers of the four identities, the owner's file-list stem, the
// digest of the file lists and the file's digest, separated by tabs.
// It lies in a folder of this user that no one else may write, is a regular file of this user
// that no one else may read or write, and is replaced whole (a temporary file renamed over it).
// A line, a file or a folder that is anything else counts as no proof: the digest is then read
// as on a first start.
constexpr off_t kProofFileCap = 64 << 10;
constexpr size_t kProofFields = 4 + 28 + 3;

std::array<int64_t, 7> numbersOf(const FullIdentity& id) {
  return {static_cast<int64_t>(id.device), static_cast<int64_t>(id.inode), id.size, id.mtimeSeconds,
          id.mtimeNanoseconds, id.ctimeSeconds, id.ctimeNanoseconds};
}

bool lowerHex(std::string_view text, size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A file-list stem as the package manager names them ("name" or "name:arch"): it becomes part of
// a path, so nothing else is taken.
bool plainStem(std::string_view stem) {
  return !stem.empty() && stem.front() != '.' &&
         stem.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.+-:") == std::string_view::npos;
}

bool keepable(const RememberedProof& p) {
  for (const std::string* text : {&p.path, &p.folder}) {
    if (text->empty() || text->front() != '/' || text->find_first_of(std::string_view("\t\n\0", 3)) != std::string::npos) {
      return false;
    }
  }
  return plainStem(p.stem) && lowerHex(p.lists, 64) && lowerHex(p.digest, 32);
}

std::string proofLine(const RememberedProof& p) {
  std::string line = "1";
  auto field = [&line](std::string_view text) {
    line += '\t';
    line += text;
  };
  field(p.path);
  field(p.folder);
  field(std::to_string(p.owner));
  for (const FullIdentity* id : {&p.file, &p.status, &p.list, &p.md5sums}) {
    for (int64_t v : numbersOf(*id)) field(std::to_string(v));
  }
  field(p.stem);
  field(p.lists);
  field(p.digest);
  line += '\n';
  return line;
}

template <typename T>
bool numberOf(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::optional<RememberedProof> parseProofLine(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  if (fields.size() != kProofFields || fields[0] != "1") return std::nullopt;
  RememberedProof p;
  p.path = std::string(fields[1]);
  p.folder = std::string(fields[2]);
  if (!numberOf(fields[3], p.owner)) return std::nullopt;
  size_t next = 4;
  for (FullIdentity* id : {&p.file, &p.status, &p.list, &p.md5sums}) {
    std::array<int64_t, 7> v{};
    for (int64_t& n : v) {
      if (!numberOf(fields[next++], n)) return std::nullopt;
    }
    *id = FullIdentity{static_cast<uint64_t>(v[0]), static_cast<uint64_t>(v[1]), v[2], v[3], v[4], v[5], v[6]};
  }
  p.stem = std::string(fields[next]);
  p.lists = std::string(fields[next + 1]);
  p.digest = std::string(fields[next + 2]);
  if (!keepable(p)) return std::nullopt;
  return p;
}

// The proof file's folder, opened without following a link at its last component, when it is
// a directory of this user that no one else can write.
Fd openProofFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
                  (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    ::close(fd);
    return Fd(-1);
  }
  return Fd(fd);
}

// Reads at most `want` bytes into `into` from the descriptor's position, stopping early at the
// end of the file; the count read.
Result<size_t> readUpTo(int fd, char* into, size_t want, const std::string& path) {
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, into + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read " + path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::vector<RememberedProof> readProofs(int folder, const std::string& name) {
  std::vector<RememberedProof> out;
  Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size > kProofFileCap) {
    return out;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  auto got = readUpTo(fd.get(), text.data(), text.size(), name);
  if (!got) return out;
  text.resize(*got);
  size_t at = 0;
  while (at < text.size() && out.size() < kRememberedProofs) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line without its end was never written whole
    if (auto p = parseProofLine(std::string_view(text).substr(at, end - at))) out.push_back(std::move(*p));
    at = end + 1;
  }
  return out;
}

std::pair<std::string, std::string> splitProofFile(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (file.empty() || file.front() != '/' || slash == std::string::npos || slash + 1 == file.size()) return {};
  return {slash == 0 ? "/" : file.substr(0, slash), file.substr(slash + 1)};
}

std::vector<RememberedProof> keptProofs(const std::string& file) {
  const auto [folder, name] = splitProofFile(file);
  if (name.empty()) return {};
  Fd dir = openProofFolder(folder);
  if (dir.get() < 0) return {};
  return readProofs(dir.get(), name);
}

// Adds the proof to the file, in place of the one its path held. Nothing here can make a check
// fail: a proof that cannot be kept is proven again at the next start.
void keepProof(const std::string& file, const RememberedProof& proof) {
  const auto [folder, name] = splitProofFile(file);
  if (name.empty() || !keepable(proof)) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
  (void)::mkdir(folder.c_str(), 0700);
  Fd dir = openProofFolder(folder);
  if (dir.get() < 0) return;
  std::vector<RememberedProof> proofs = readProofs(dir.get(), name);
  std::erase_if(proofs, [&](const RememberedProof& p) { return p.path == proof.path && p.folder == proof.folder; });
  if (proofs.size() >= kRememberedProofs) proofs.erase(proofs.begin());
  proofs.push_back(proof);
  std::string text;
  for (const RememberedProof& p : proofs) text += proofLine(p);

  std::array<uint8_t, 8> random{};
  if (!fillRandom(random)) return;
  std::string temporary = "." + name + ".";
  temporary += hexEncode(random);
  Fd out(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != text.size() || ::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
    (void)::unlinkat(dir.get(), temporary.c_str(), 0);
  }
}

// Owned by the records' owner and writable by no one else.
bool safeStat(const struct stat& st, uid_t owner) {
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A record file opened without following a link; its owner and mode come back in safe. A
// missing file is not present; a link, something other than a regular file or one over the cap
// is present with nothing to read (fd closed).
struct RecordFile {
  bool present = false;
  bool safe = false;
  FullIdentity identity;
  std::string text;
};

Result<RecordFile> openRecord(const std::string& path, uid_t owner, Fd& fd, off_t& size) {
  RecordFile out;
  fd = Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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
  if (!S_ISREG(st.st_mode) || st.st_size > kRecordCap) {
    fd = Fd();
    return out;
  }
  out.safe = safeStat(st, owner);
  out.identity = fullIdentityOf(st);
  size = st.st_size;
  return out;
}

// The record file read whole.
Result<RecordFile> readRecord(const std::string& path, uid_t owner) {
  Fd fd;
  off_t size = 0;
  auto out = openRecord(path, owner, fd, size);
  if (!out || fd.get() < 0) return out;
  out->text.resize(static_cast<size_t>(size));
  auto got = readUpTo(fd.get(), out->text.data(), out->text.size(), path);
  if (!got) return fail(got.error());
  out->text.resize(*got);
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

// Whether a stanza of the status file is the package's (and architecture's, for a name that
// carries one, as the info files of co-installable packages do).
bool stanzaIs(std::string_view stanza, std::string_view package, std::string_view arch) {
  return fieldOf(stanza, "Package") == package && (arch.empty() || fieldOf(stanza, "Architecture") == arch);
}

// The status file's first stanza for the package (stanzas are parted by an empty line), read a
// piece at a time: the file describes every package of the system (close to a megabyte on a
// desktop) and one stanza of it is wanted, so the whole of it is never held. The stanza comes
// back as the record's text, empty when there is none.
Result<RecordFile> readStatusStanza(const std::string& path, uid_t owner, std::string_view package,
                                    std::string_view arch) {
  Fd fd;
  off_t size = 0;
  auto out = openRecord(path, owner, fd, size);
  if (!out || fd.get() < 0) return out;
  constexpr size_t kPiece = 64 << 10;
  std::string pending;  // what follows the last complete stanza read so far
  size_t left = static_cast<size_t>(size);
  for (;;) {
    size_t at = 0;
    for (size_t end; (end = pending.find("\n\n", at)) != std::string::npos; at = end + 2) {
      const std::string_view stanza = std::string_view(pending).substr(at, end - at);
      if (stanzaIs(stanza, package, arch)) {
        out->text = std::string(stanza);
        return out;
      }
    }
    pending.erase(0, at);
    const size_t want = std::min(kPiece, left);
    bool ended = want == 0;
    if (!ended) {
      const size_t had = pending.size();
      pending.resize(had + want);
      auto got = readUpTo(fd.get(), pending.data() + had, want, path);
      if (!got) return fail(got.error());
      pending.resize(had + *got);
      left -= *got;
      ended = *got == 0;
    }
    if (ended) {
      // The last stanza has no empty line after it.
      if (!pending.empty() && stanzaIs(pending, package, arch)) out->text = std::move(pending);
      return out;
    }
  }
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
  return hexEncode(md.final());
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

std::string defaultProofFile() {
  // Only absolute locations count, as the base directory rules say.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    return std::string(cache) + "/halvestra/package-proofs";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::string(home) + "/.cache/halvestra/package-proofs";
  }
  return {};
}

#ifdef HALVESTRA_TEST_HOOKS
void forgetProofsOfThisRun() { proofMemory().forget(); }
#endif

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
  // The names and full identities of every file list, in name order: while they stay the same,
  // so does what the search over their contents finds.
  std::vector<std::string> listNames;
  RememberedProof search{path, records.folder, records.owner};
  bool listsSettled = true;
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
      listNames.emplace_back(name);
    }
    std::sort(listNames.begin(), listNames.end());
    Sha256 lists;
    bool complete = true;
    for (const std::string& name : listNames) {
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        complete = false;
        break;
      }
      const FullIdentity id = fullIdentityOf(st);
      listsSettled = listsSettled && settledBefore(id, began);
      lists.update(name);
      const auto numbers = numbersOf(id);
      lists.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(numbers.data()), sizeof numbers));
      lists.update(std::string_view("\n"));
    }
    if (complete) search.lists = hexEncode(lists.final());
  }
  // The owner: every package whose file list names the path exactly; the one a proof found while
  // every list was as it is now, when there is such a proof.
  std::vector<std::string> owners;  // info file stems, "name" or "name:arch"
  std::optional<std::string> known;
  // The proof file is read at most once per check, by whichever use needs it first.
  std::optional<std::vector<RememberedProof>> kept;
  auto keptOnce = [&]() -> const std::vector<RememberedProof>& {
    if (!kept) kept = keptProofs(records.proofFile);
    return *kept;
  };
  if (!search.lists.empty()) {
    known = proofMemory().ownerFor(search);
    if (!known && !records.proofFile.empty()) {
      for (const RememberedProof& p : keptOnce()) {
        if (ProofMemory::sameSearch(p, search)) known = p.stem;
      }
    }
  }
  if (known) {
    owners.push_back(*known);
  } else {
    for (const std::string& name : listNames) {
      if (auto err = ctx.err()) return fail(*err);
      auto list = readRecord(info + "/" + name, records.owner);
      if (!list) return fail(list.error());
      if (hasLine(list->text, path)) owners.push_back(name.substr(0, name.size() - 5));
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

  auto status = readStatusStanza(records.folder + "/status", records.owner, report.package, arch);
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
  const std::string_view stanza = status->text;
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
                        stem,
                        search.lists,
                        recorded};
  if (proofMemory().holds(proof)) {
    report.status = "Valid";
    return report;
  }
  if (!records.proofFile.empty()) {
    for (const RememberedProof& p : keptOnce()) {
      if (p != proof) continue;
      proofMemory().remember(std::move(proof));
      report.status = "Valid";
      return report;
    }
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
  if (report.status == "Valid" && listsSettled && !proof.lists.empty() && settledBefore(proof.file, began) &&
      settledBefore(proof.status, began) && settledBefore(proof.list, began) && settledBefore(proof.md5sums, began)) {
    if (!records.proofFile.empty()) keepProof(records.proofFile, proof);
    proofMemory().remember(std::move(proof));
  }
  return report;
}

}  // namespace

}  // namespace halvestra::platform
