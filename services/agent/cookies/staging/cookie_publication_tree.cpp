/*
 * Turns a profile tree into a map of digests, compares two such maps, and puts a verified copy of
 * a database file in place. cookiePublicationTree first lets the walk list the entries and then
 * hashes the listed files in parallel, holding each file to the status the walk recorded for it.
 * cookiePublicationTreeMatches works on two finished maps and reads no disk.
 * copyCookiePublicationFile leaves its target alone until the temporary copy has been flushed,
 * closed and read back with the expected digest; the rename and the directory sync must follow in
 * that order.
 */
#include "cookies/staging/cookie_publication_tree.h"

#include <algorithm>
#include <vector>

#include "cookies/store/cookie_database.h"
#include "core/ids.h"
#include "internal/base/codec.h"
#include "internal/base/parallel.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/durable_files.h"
#include "profiledata/byte_stream.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profile_paths.h"

namespace halvestra {

namespace {

// The buffer one file's hash holds while it reads (copyWithContext reads in blocks of 1 MiB),
// and what the hashes of one walk may hold together.
constexpr uint64_t kHashBlock = 1 << 20;
// Sixteen full blocks, 16 MiB. Small files weigh less, so more of them fit under the limit at
// once.
constexpr uint64_t kHashBuffersInFlight = 16 * kHashBlock;
// A file weighs its size up to one block: 300,001 bytes count as 300,001, and 5 MiB as 1,048,576.
// Testing for zero or less before the cast keeps a negative size from wrapping to a huge unsigned
// number.
uint64_t hashBufferBytes(int64_t size) {
  return size <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(size), kHashBlock);
}

Error changedWhileRead() { return Error::fromApi(conflict("原浏览数据已变化，请重新核对后提交")); }

// The nanoseconds matter: two writes within one second differ in nothing else.
bool sameModification(const platform::EntryStatus& a, const platform::EntryStatus& b) {
  return a.mtime == b.mtime && a.mtimeNsec == b.mtimeNsec;
}

// The file's digest, refused when the file is not the one the walk saw or changes meanwhile.
Result<std::string> hashWalkedFile(const Context& ctx, const std::string& path, const platform::EntryStatus& walked) {
  auto file = platform::ReadOnlyFile::open(path);
  // The walk has just seen this path, so failing to open it counts as a change.
  if (!file) return fail(changedWhileRead());
  // Taken from the open handle, so it describes the file being read even if the path is replaced
  // meanwhile.
  const platform::EntryStatus before = file->status();
  Sha256Sink sink;
  FileSource source(file->fd());
  const bool opened =
      before.kind == platform::EntryKind::Regular && before.inode == walked.inode && before.size == walked.size;
  Result<void> copied = opened ? copyWithContext(ctx, sink, source, walked.size) : fail("not the walked file");
  const bool closed = file->close().has_value();
  // Tested ahead of the general failure, so that a cancelled request is not reported as a changed
  // profile.
  if (!copied && isContextError(copied.error())) return fail(copied.error());
  if (!copied || !closed) return fail(changedWhileRead());
  // Looks the path up again after reading. A replaced file shows another inode, and a rewritten
  // one another size or modification time.
  auto after = platform::existingEntryStatus(path);
  if (!after || after->kind != platform::EntryKind::Regular || after->size != walked.size ||
      after->inode != before.inode || !sameModification(*after, before) || after->mtime != walked.mtime) {
    return fail(changedWhileRead());
  }
  return hexEncode(sink.finish());
}

}  // namespace

Result<cookiePublicationDigest> cookiePublicationTree(const Context& ctx, const std::string& root) {
  cookiePublicationDigest out;
  struct WalkedFile {
    std::string path, relative;
    platform::EntryStatus status;
  };
  std::vector<WalkedFile> files;
  auto walked = scanProfileTree(ctx, root,
                                [&](const std::string& path, const std::string& relative,
                                    const platform::EntryStatus& status) -> Result<void> {
                                  if (status.kind == platform::EntryKind::Directory) {
                                    // The trailing slash keeps a directory's key apart from that
                                    // of a file with the same name.
                                    out[relative + "/"] = "directory";
                                    return {};
                                  }
                                  files.push_back({path, relative, status});
                                  return {};
                                });
  // The files are hashed side by side once the walk has listed them; those listed before a step
  // the walk refused are hashed all the same, since one walking and hashing in turn would have
  // met their failures first.
  ParallelLimits limits;
  limits.maxBytes = kHashBuffersInFlight;
  limits.weight = [&](size_t i) { return hashBufferBytes(files[i].status.size); };
  auto digests = parallelMap<std::string>(
      ctx, files.size(), [&](size_t i) { return hashWalkedFile(ctx, files[i].path, files[i].status); }, limits);
  // A hashing failure outranks the walk's own, except that a cancelled hashing gives way to the
  // error of a failed walk. If the walk stopped at a link and a file listed earlier has changed,
  // the caller gets the conflict.
  if (!digests && (walked || !isContextError(digests.error()))) return fail(digests.error());
  if (!walked) return fail(walked.error());
  // Digests come back in the order of files, so index i joins the two.
  for (size_t i = 0; i < files.size(); ++i) out[std::move(files[i].relative)] = std::move((*digests)[i]);
  return out;
}

bool cookiePublicationTreeMatches(const cookiePublicationDigest& original, const cookiePublicationDigest& candidate,
                                  std::string_view location) {
  auto at = candidate.find(std::string(location));
  // An empty digest counts as no database.
  if (at == candidate.end() || at->second.empty()) return false;
  for (const auto& [key, value] : original) {
    if (key == location) continue;
    auto c = candidate.find(key);
    if (c == candidate.end() || c->second != value) return false;
  }
  for (const auto& [key, value] : candidate) {
    if (key == location || original.contains(key)) continue;
    // For "Default/Network/Cookies" the key "Default/Network/" may be new, but "Default/Other/"
    // may not. Requiring the slash also refuses a new file such as a journal beside the database.
    const bool onTheWay = key.ends_with('/') && location.starts_with(key);
    if (!onTheWay) return false;
  }
  return true;
}

Result<void> copyCookiePublicationFile(const Context& ctx, const std::string& source, const std::string& target,
                                       const std::string& expectedSHA256) {
  auto in = platform::ReadOnlyFile::open(source);
  if (!in || in->status().kind != platform::EntryKind::Regular) return fail(bad("Cookie 发布文件不可读取"));
  const std::string dir = parentOf(target);
  // In the target's own directory, so the rename stays within one file system and can replace the
  // target in a single step.
  const std::string temporary = dir + "/.halvestra-cookie-publication-" + newID();
  auto out = platform::createExclusiveFile(temporary, "the cookie publication file");
  if (!out) return fail(out.error());
  auto removeTemporary = [&] { (void)platform::removeFile(temporary); };
  FileSource from(in->fd());
  FileSink to(out->fd());
  std::vector<Error> errors;
  if (auto copied = copyWithContext(ctx, to, from, in->status().size); !copied) errors.push_back(copied.error());
  if (errors.empty()) {
    if (auto flushed = to.flush(); !flushed) errors.push_back(flushed.error());
  }
  if (errors.empty()) {
    // The content must reach the disk before the rename gives it the target's name.
    if (auto r = platform::syncHandle(out->fd(), "flush the cookie publication file"); !r) errors.push_back(r.error());
  }
  // Closed even after a failure, but a close error is kept only when nothing failed earlier.
  if (auto closed = out->close("the cookie publication file"); !closed && errors.empty()) {
    errors.push_back(closed.error());
  }
  (void)in->close();
  if (!errors.empty()) {
    removeTemporary();
    return fail(errors.size() == 1 ? errors.front() : join(std::move(errors)));
  }
  // Reads back the closed temporary file, so the check covers what was written and not just what
  // was read.
  auto state = readCookieDatabaseState(temporary);
  if (!state || state->sha256 != expectedSHA256) {
    removeTemporary();
    return fail(conflict("Cookie 发布复制校验失败，原环境未修改"));
  }
  if (auto renamed = profileFileOps().renameReplacing(temporary, target); !renamed) {
    removeTemporary();
    return fail(renamed.error());
  }
  // The new name must survive a power loss before the candidate is exchanged: otherwise the
  // published tree could hold the backup's old database.
  return profileFileOps().syncDirectory(dir);
}

}  // namespace halvestra
