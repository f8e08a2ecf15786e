/*
 * Creates, authenticates, verifies, lists and previews encrypted snapshots of a profile's
 * user-data. Creation walks the tree into a tar stream that is encrypted, hashed and written to a
 * pending directory, then writes a manifest, reads the archive back and renames the directory to
 * its final name. Reading runs the other way: the manifest yields the sealed key, the key proves
 * the manifest, and the manifest's size, digest and totals then judge the archive. One
 * verification routine serves checking, inspection and extraction. A key handed out with a
 * manifest belongs to the caller, who wipes it when done.
 */
#include "profiledata/snapshot.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>

#include "core/data_root.h"
#include "core/ids.h"
#include "internal/base/codec.h"
#include "internal/base/fault_point.h"
#include "internal/base/json.h"
#include "internal/platform/data_tree.h"
#include "internal/platform/directory_names.h"
#include "internal/platform/durable_files.h"
#include "internal/platform/paths.h"
#include "internal/secretstore/secretstore.h"
#include "profiledata/byte_stream.h"
#include "profiledata/profile_fs.h"
#include "profiledata/profile_paths.h"
#include "profiledata/snapshot_crypto.h"
#include "profiledata/tar.h"

namespace halvestra {
namespace {

constexpr size_t kManifestLimit = 65536;
constexpr std::string_view kPreviewNotice =
    "恢复将先生成当前环境快照；快照密钥由当前 Windows 用户的 DPAPI 保护，不能直接跨机器使用。";

// The member order is part of the format: the MAC covers the compact text written from this value.
// Reordering, renaming or adding a member changes that text, and the manifests already on disk
// would no longer authenticate.
json::Value manifestValue(const snapshotManifest& m) {
  json::Value v = json::Value::object();
  v.set("version", m.version);
  v.set("product", m.product);
  v.set("id", m.id);
  v.set("profileId", m.profileId);
  v.set("createdAt", m.createdAt);
  v.set("source", m.source);
  v.set("browser", m.browser);
  v.set("browserVersion", m.browserVersion);
  v.set("dataFormatVersion", m.dataFormatVersion);
  v.set("fileCount", m.fileCount);
  v.set("directoryCount", m.directoryCount);
  v.set("plainBytes", m.plainBytes);
  v.set("archiveBytes", m.archiveBytes);
  v.set("archiveSha256", m.archiveSha256);
  v.set("wrappedKey", m.wrappedKey);
  v.set("mac", m.mac);
  return v;
}

// Reads the members the manifest knows; others are ignored, a known one of the wrong kind fails.
Result<snapshotManifest> decodeManifest(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(wrap(v.error(), "decode snapshot manifest"));
  if (!v->isObject()) return fail("decode snapshot manifest: not an object");
  snapshotManifest m;
  // An absent or null member leaves the field's default in place and is no error here;
  // readSnapshotManifest decides which values are acceptable.
  auto str = [&](std::string_view name, std::string& out) -> Result<void> {
    const json::Value* x = v->find(name);
    if (!x || x->isNull()) return {};
    if (!x->isString()) return fail("decode snapshot manifest: " + std::string(name) + " is not text");
    out = x->asString();
    return {};
  };
  auto num = [&](std::string_view name, int64_t& out) -> Result<void> {
    const json::Value* x = v->find(name);
    if (!x || x->isNull()) return {};
    if (!x->isNumber() || !x->asInt64()) {
      return fail("decode snapshot manifest: " + std::string(name) + " is not an integer");
    }
    out = *x->asInt64();
    return {};
  };
  // The list is built in full before the loop runs, so all members are read and the first failure
  // in this order is the one reported.
  for (auto r : {num("version", m.version), str("product", m.product), str("id", m.id),
                 str("profileId", m.profileId), str("createdAt", m.createdAt), str("source", m.source),
                 str("browser", m.browser), str("browserVersion", m.browserVersion),
                 num("dataFormatVersion", m.dataFormatVersion), num("fileCount", m.fileCount),
                 num("directoryCount", m.directoryCount), num("plainBytes", m.plainBytes),
                 num("archiveBytes", m.archiveBytes), str("archiveSha256", m.archiveSha256),
                 str("wrappedKey", m.wrappedKey), str("mac", m.mac)}) {
    if (!r) return fail(r.error());
  }
  return m;
}

bool equalDigest(std::string_view hexText, std::span<const uint8_t> digest) {
  auto decoded = hexDecode(hexText);
  // The lengths must agree first, because the comparison reads the same number of bytes from both
  // sides.
  if (!decoded || decoded->size() != digest.size()) return false;
  return CRYPTO_memcmp(decoded->data(), digest.data(), digest.size()) == 0;
}

Result<std::string> readSmallFile(const std::string& path, size_t limit, std::string_view tooLarge) {
  auto f = platform::ReadOnlyFile::open(path);
  if (!f) return fail(f.error());
  std::string out;
  std::vector<uint8_t> chunk(16384);
  FileSource src(f->fd());
  for (;;) {
    auto n = src.read(chunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
    // Tested after each 16 KiB chunk, so a huge file costs at most one chunk beyond the limit.
    // With a limit of 65536, a file of exactly that size passes and one byte more fails.
    if (out.size() > limit) return fail(std::string(tooLarge));
  }
  return out;
}

// The tar writer's content as a sink, for the copy of each file.
class TarDataSink : public ByteSink {
 public:
  explicit TarDataSink(TarWriter& tw) : tw_(tw) {}
  // The tar writer takes the whole block or fails, so a short write never reaches copyWithContext.
  Result<size_t> write(std::span<const uint8_t> bytes) override {
    if (auto r = tw_.writeData(bytes); !r) return fail(r.error());
    return bytes.size();
  }

 private:
  TarWriter& tw_;
};

// A file being extracted: created exclusively beside nothing, flushed and closed on finish.
class ExtractedFile : public ByteSink {
 public:
  static Result<std::unique_ptr<ExtractedFile>> create(const std::string& path) {
    auto fd = platform::createExclusiveFile(path);
    if (!fd) return fail(fd.error());
    auto f = std::unique_ptr<ExtractedFile>(new ExtractedFile(std::move(*fd)));
    return f;
  }
  Result<size_t> write(std::span<const uint8_t> bytes) override { return sink_.write(bytes); }
  // Ends the file whether or not the copy worked. The sink's buffer must be emptied before the
  // handle is synced, or the last bytes would miss the sync. After an error both steps are
  // skipped, but the close still runs, and the first error is the one returned.
  Result<void> finish(std::optional<Error> copyError) {
    std::optional<Error> err = std::move(copyError);
    if (!err) {
      if (auto r = sink_.flush(); !r) err = r.error();
    }
    if (!err) {
      if (auto r = platform::syncHandle(file_.fd(), "flush extracted file"); !r) err = r.error();
    }
    if (auto r = file_.close("extracted file"); !r && !err) err = r.error();
    if (err) return fail(*err);
    return {};
  }

 private:
  explicit ExtractedFile(platform::FileHandle file) : file_(std::move(file)), sink_(file_.fd()) {}
  // Must stay declared before the sink: members are built in declaration order, and the sink takes
  // its descriptor from this handle.
  platform::FileHandle file_;
  FileSink sink_;
};

// Removes the pending directory on every early return from creation until it is disarmed. The
// removal's own error is dropped, since the caller is already returning the cause.
struct PendingGuard {
  std::string root;
  std::string path;
  bool armed = true;
  ~PendingGuard() {
    if (armed) (void)safeRemoveSnapshotTree(root, path);
  }
};

// The second walk: every directory and regular file below user-data as a tar entry, each file
// opened again and proven to be the walked one.
Result<TreeCounts> writeSnapshotTar(const Context& ctx, const std::string& top, TarWriter& tw) {
  TarDataSink data(tw);
  bool first = true;
  return scanProfileTree(ctx, top, [&](const std::string& path, const std::string& rel,
                                       const platform::EntryStatus& st) -> Result<void> {
    TarEntry e;
    e.mode = st.mode;
    e.mtime = st.mtime;
    if (st.kind == platform::EntryKind::Directory) {
      // The trailing slash is part of the stored name, so a directory appears as "a/" in the tree
      // map that verification fills, and a file as "a/f1".
      e.name = rel + "/";
      e.type = '5';
      return tw.writeHeader(e);
    }
    e.name = rel;
    e.type = '0';
    e.size = st.size;
    // The header commits to the size seen by the walk, and the copy below must deliver exactly
    // that: a file that has shrunk since fails with the unexpected end, and one that has grown is
    // read only up to the recorded size.
    if (auto r = tw.writeHeader(e); !r) return r;
    auto f = platform::ReadOnlyFile::open(path);
    if (!f) return fail(f.error());
    // The name could have been given to another file between the walk and the open. The status of
    // the open handle is compared with the walked one, so the content belongs to the entry whose
    // header was written.
    if (f->status().kind != platform::EntryKind::Regular || !f->status().sameFile(st)) {
      return fail("browser file changed during snapshot");
    }
    FileSource src(f->fd());
    if (auto r = copyWithContext(ctx, data, src, st.size); !r) return r;
    if (auto r = f->close(); !r) return r;
    if (first) {
      first = false;
      faultPoint("snapshot_archive_entry_written");
    }
    return {};
  });
}

}  // namespace

std::string manifestCompactJSON(const snapshotManifest& m) { return json::write(manifestValue(m)); }

// The MAC field is emptied but stays in the text as an empty member, both when signing and when
// checking. The result is therefore the same whether or not the given manifest already carries a
// MAC.
std::string manifestMAC(const snapshotManifest& m, std::span<const uint8_t> key) {
  snapshotManifest unsigned_ = m;
  unsigned_.mac.clear();
  const std::string text = manifestCompactJSON(unsigned_);
  uint8_t out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(text.data()),
       text.size(), out, &len);
  return hexEncode(std::span<const uint8_t>(out, 32));
}

// The indented form is for the file only. The MAC is computed from the compact form rebuilt out of
// the decoded fields, so the spacing here can change without breaking authentication.
std::string manifestFileText(const snapshotManifest& m) {
  const json::Value v = manifestValue(m);
  std::string out = "{\n";
  const auto& members = v.members();
  for (size_t i = 0; i < members.size(); ++i) {
    out += "  ";
    out += json::quote(members[i].first);
    out += ": ";
    out += json::write(members[i].second);
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

SnapshotInfo snapshotInfoFrom(const snapshotManifest& m, std::string integrity) {
  SnapshotInfo i;
  i.id = m.id;
  i.profileId = m.profileId;
  i.createdAt = m.createdAt;
  i.source = m.source;
  i.browser = m.browser;
  i.browserVersion = m.browserVersion;
  i.fileCount = m.fileCount;
  i.plainBytes = m.plainBytes;
  i.archiveBytes = m.archiveBytes;
  i.integrity = std::move(integrity);
  return i;
}

Result<SnapshotInfo> createSnapshot(const Context& ctx, const std::string& root, const Profile& profile,
                                    const std::optional<ProfileRuntimeVersion>& runtime, const std::string& source) {
  return createSnapshotWithID(ctx, root, profile, runtime, source, newID());
}

// A snapshot gets its final name only once its archive and manifest are written, flushed and
// checked, so a crash on the way leaves at most a pending directory. The id and source are tested
// before the disk is touched.
Result<SnapshotInfo> createSnapshotWithID(const Context& ctx, const std::string& root, const Profile& profile,
                                          const std::optional<ProfileRuntimeVersion>& runtime,
                                          const std::string& source, const std::string& snapshotId) {
  if (!isID(snapshotId)) return fail(bad("快照身份无效"));
  if (std::find(snapshotSourceWords.begin(), snapshotSourceWords.end(), source) == snapshotSourceWords.end()) {
    return fail(bad("快照来源无效"));
  }
  auto userData = profileDataPath(root, profile.id);
  if (!userData) return fail(userData.error());
  // The first walk only measures: its byte total feeds the disk budget and is compared with the
  // second walk, which does the writing.
  auto first = scanProfileTree(ctx, *userData);
  if (!first) return fail(first.error());

  auto base = snapshotBase(root, profile.id);
  if (!base) return fail(base.error());
  if (auto r = platform::createPrivateDirectories(*base); !r) return fail(r.error());
  // Repeated now that the directories exist, so that a link in the finished path is noticed before
  // anything is written below it.
  if (auto r = sameResolvedPath(*base); !r) return fail(r.error());
  if (auto r = checkDiskBudget(*base, diskBudgetRequirement(first->bytes)); !r) return fail(r.error());

  // A sibling of the final name, so publishing is a single rename within one directory.
  const std::string pending = *base + "/.pending-" + snapshotId;
  if (auto r = platform::createPrivateDirectory(pending); !r) return fail(r.error());
  PendingGuard guard{root, pending};

  // Each snapshot draws its own key. It is kept on disk only in sealed form, inside the manifest,
  // and sealing comes before the archive so that a failure there costs no copying.
  SecureBuffer key(32);
  if (RAND_bytes(key.data(), 32) != 1) return fail("random source failed");
  auto sealed = secretstore::Protect(key.bytes());
  if (!sealed) return fail(sealed.error());

  const std::string archivePath = pending + "/archive.enc";
  auto created = platform::createExclusiveFile(archivePath);
  if (!created) return fail(created.error());
  platform::FileHandle archive = std::move(*created);
  std::vector<uint8_t> digest;
  Result<TreeCounts> second = TreeCounts{};
  {
    FileSink file(archive.fd());
    // Tar bytes pass through the encryption, then the hash, then the file. The digest thus covers
    // the encrypted bytes as they lie on disk, and verification can check it without decrypting.
    Sha256Sink hashed(&file);
    std::optional<Error> err;
    auto writer = newSnapshotEncryptWriter(hashed, key.bytes());
    if (!writer) {
      err = writer.error();
    } else {
      TarWriter tw(**writer);
      second = writeSnapshotTar(ctx, *userData, tw);
      if (!second) err = second.error();
      // The layers are ended from the inside out even after an error: the tar trailer must still
      // pass through the encryption, and the encryption's last bytes through the hash and the file
      // buffer, before the handle is synced and closed. Only the first error is kept.
      auto finished = tw.finish();
      if (!err && !finished) err = finished.error();
      auto closed = (*writer)->close();
      if (!err && !closed) err = closed.error();
    }
    auto flushed = file.flush();
    if (!err && !flushed) err = flushed.error();
    if (auto r = platform::syncHandle(archive.fd(), "flush " + archivePath); !r && !err) err = r.error();
    if (auto r = archive.close(archivePath); !r && !err) err = r.error();
    if (err) return fail(*err);
    // Taken after the encrypting writer is closed, so that the bytes it emits on closing are part
    // of the digest.
    digest = hashed.finish();
  }
  // The browser's data must hold still between the two walks. If the first saw 1000 bytes and the
  // second 1010, the disk budget was computed for other data and the snapshot is given up.
  if (second->bytes != first->bytes) return fail("browser data changed during snapshot");

  auto archiveStatus = platform::entryStatus(archivePath);
  if (!archiveStatus) return fail(archiveStatus.error());

  snapshotManifest m;
  m.version = 1;
  m.product = "Halvestra";
  m.id = snapshotId;
  m.profileId = profile.id;
  m.createdAt = now();
  m.source = source;
  m.browser = profile.browser;
  // Without a runtime record the version is empty and the format 0, the pair
  // checkSnapshotCompatible reads as "no version recorded".
  m.browserVersion = runtime ? runtime->browserVersion : "";
  m.dataFormatVersion = runtime ? runtime->dataFormatVersion : 0;
  // The totals come from the second walk, since that one describes what went into the archive.
  m.fileCount = second->files;
  m.directoryCount = second->directories;
  m.plainBytes = second->bytes;
  m.archiveBytes = archiveStatus->size;
  m.archiveSha256 = hexEncode(digest);
  m.wrappedKey = base64Encode(*sealed);
  // Must be the last field set: a change to any other member after this would make the stored MAC
  // wrong.
  m.mac = manifestMAC(m, key.bytes());
  if (auto r = profileFileOps().writeDurableFile(pending + "/manifest.json", manifestFileText(m)); !r) {
    return fail(r.error());
  }
  // Reads the finished archive back from its file and compares it with the manifest, without
  // extracting. A snapshot that cannot be decrypted or does not add up is never published.
  if (auto r = verifySnapshotArchiveWithTree(ctx, archivePath, key.bytes(), nullptr, nullptr, m); !r) {
    return fail(r.error());
  }
  // The directory's own entries go to disk before its name does.
  if (auto r = profileFileOps().syncDirectory(pending); !r) return fail(r.error());
  // The move refuses to replace, so an id already in use fails here, leaves the existing snapshot
  // as it was and lets the guard remove the new one.
  if (auto r = moveEntryDurably(pending, *base + "/" + snapshotId); !r) return fail(r.error());
  guard.armed = false;
  return snapshotInfoFrom(m, "verified");
}

Result<SnapshotManifestRead> readSnapshotManifest(const std::string& root, const std::string& profileId,
                                                  const std::string& snapshotId) {
  auto dir = snapshotDirectory(root, profileId, snapshotId);
  if (!dir) return fail(dir.error());
  auto text = readSmallFile(*dir + "/manifest.json", kManifestLimit, "snapshot manifest too large");
  if (!text) return fail(text.error());
  auto m = decodeManifest(*text);
  if (!m) return fail(m.error());
  // Both ids must match the place the manifest was read from, so a snapshot directory copied under
  // another profile or id is refused. The digest's 64 hex digits stand for 32 bytes.
  if (m->version != 1 || m->product != "Halvestra" || m->id != snapshotId || m->profileId != profileId ||
      m->plainBytes < 0 || m->fileCount < 0 || m->directoryCount < 0 || m->archiveBytes < 0 ||
      m->archiveSha256.size() != 64) {
    return fail("snapshot manifest invalid");
  }
  const apiError keyUnavailable{422, "snapshot_key_unavailable",
                                "快照密钥无法在当前 Windows 用户和机器解密；请保留原文件"};
  auto sealed = base64Decode(m->wrappedKey);
  // Unreadable base64 and a key that cannot be unsealed give the same answer, because in both
  // cases the archive cannot be opened here.
  if (!sealed) return fail(keyUnavailable);
  auto key = secretstore::Unprotect(*sealed);
  if (!key) return fail(keyUnavailable);
  // The MAC uses the key sealed in the same manifest, so it can be checked only after unsealing.
  // Until it matches, no field is handed to the caller.
  const std::string expected = manifestMAC(*m, key->bytes());
  auto stored = hexDecode(m->mac);
  auto wanted = hexDecode(expected);
  if (!stored || stored->size() != wanted->size() ||
      CRYPTO_memcmp(stored->data(), wanted->data(), wanted->size()) != 0) {
    key->wipe();
    return fail("snapshot manifest authentication failed");
  }
  SnapshotManifestRead out;
  out.manifest = std::move(*m);
  // Ownership of the key moves to the caller; on the failed MAC above it was wiped instead.
  out.key = std::move(*key);
  out.archivePath = *dir + "/archive.enc";
  return out;
}

// Runs in one of three modes: with a destination it extracts, with a tree it records a digest per
// file, and with neither it reads the content and drops it. All three apply the same checks. An
// error during extraction leaves the files written so far, so the destination should be one the
// caller can discard.
Result<void> verifySnapshotArchiveWithTree(const Context& ctx, const std::string& archivePath,
                                           std::span<const uint8_t> key, const std::string* destination,
                                           SnapshotTreeMap* tree, const snapshotManifest& manifest) {
  if (destination && tree) return fail("snapshot tree inspection cannot extract files");
  auto file = platform::ReadOnlyFile::open(archivePath);
  if (!file) return fail(file.error());
  // The size test is cheap and catches a cut or extended archive before the whole file is hashed.
  if (file->status().kind != platform::EntryKind::Regular || file->status().size != manifest.archiveBytes) {
    return fail("snapshot archive size mismatch");
  }
  {
    Sha256Sink digest;
    FileSource src(file->fd());
    std::vector<uint8_t> chunk(1 << 20);
    for (;;) {
      auto n = src.read(chunk);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      (void)digest.write(std::span<const uint8_t>(chunk.data(), *n));
    }
    // The whole archive is hashed before the first entry is decoded, so a damaged one is refused
    // while the destination is still untouched.
    if (!equalDigest(manifest.archiveSha256, digest.finish())) return fail("snapshot archive checksum mismatch");
  }
  // Hashing has moved the handle to the end. The same open handle is used again, so a file put
  // under the name in the meantime is not picked up.
  if (auto r = file->rewind(archivePath); !r) return fail(r.error());
  FileSource raw(file->fd());
  BufferedSource buffered(raw);
  auto stream = newSnapshotDecryptReader(buffered, key);
  if (!stream) return fail(stream.error());
  TarReader tr(**stream);
  TarEntrySource content(tr);

  std::string dest;
  if (destination) {
    auto d = absoluteClean(*destination);
    if (!d) return fail(d.error());
    dest = *d;
  }
  int64_t files = 0;
  int64_t directories = 0;
  int64_t bytes = 0;
  bool firstFile = true;
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    auto next = tr.next();
    if (!next) return fail(next.error());
    if (!*next) {
      // What follows the end-of-archive marker is discarded, but the stream must still end with
      // its end record.
      std::vector<uint8_t> rest(65536);
      for (;;) {
        auto n = (*stream)->read(rest);
        if (!n) return fail(n.error());
        if (*n == 0) break;
      }
      // The running test on files only catches too much; this exact comparison also catches too
      // little. A manifest of three files and an archive with two ends here.
      if (files != manifest.fileCount || directories != manifest.directoryCount || bytes != manifest.plainBytes) {
        return fail("snapshot manifest totals mismatch");
      }
      return {};
    }
    const TarEntry& e = **next;
    if (auto r = validateTarName(e.name); !r) return r;
    if (e.size < 0) return fail("snapshot file size invalid");
    if (tree && tree->contains(e.name)) return fail("snapshot tree contains duplicate entry");
    // Older tar archives mark a regular file with a NUL type instead of '0'.
    const bool isFile = e.type == '0' || e.type == '\0';
    const bool isDir = e.type == '5';
    if (!isFile && !isDir) return fail("snapshot has unsupported entry");

    std::string target;
    if (destination) {
      std::string rel = e.name;
      if (!rel.empty() && rel.back() == '/') rel.pop_back();
      auto t = absoluteClean(dest + "/" + rel);
      // The name test has already refused ".." components. Here the joined path is proven to lie
      // inside the destination and to pass through no link before anything is created at it.
      if (!t || !within(*t, dest) || !sameResolvedPath(*t)) return fail("snapshot archive path escapes destination");
      target = *t;
    }
    if (isFile) {
      ++files;
      bytes += e.size;
      // Tested before the content is copied, so an entry too large never reaches the disk. With a
      // manifest total of 7, files of 5 and 3 bytes fail at the second, when the sum becomes 8.
      if (bytes > manifest.plainBytes || files > manifest.fileCount) return fail("snapshot content exceeds manifest");
      if (destination) {
        // A file may arrive without an entry for its directory, so the parents are made here too.
        if (auto r = platform::createPrivateDirectories(parentOf(target)); !r) return r;
        auto out = ExtractedFile::create(target);
        if (!out) return fail(out.error());
        auto copied = copyWithContext(ctx, **out, content, e.size);
        if (const int err = copied ? faultFailure("snapshot_extract_file_write") : 0) {
          copied = fail(systemError("write " + target, err));
        }
        // Called after a failed copy as well, so that the handle is closed and the copy's own
        // error is returned.
        if (auto r = (*out)->finish(copied ? std::nullopt : std::optional<Error>(copied.error())); !r) return r;
        if (firstFile) {
          firstFile = false;
          faultPoint("restore_extract_entry_written");
        }
      } else if (tree) {
        Sha256Sink digest;
        if (auto r = copyWithContext(ctx, digest, content, e.size); !r) return r;
        (*tree)[e.name] = hexEncode(digest.finish());
      } else {
        class Discard : public ByteSink {
         public:
          Result<size_t> write(std::span<const uint8_t> b) override { return b.size(); }
        } discard;
        if (auto r = copyWithContext(ctx, discard, content, e.size); !r) return r;
      }
    } else {
      if (e.size != 0) return fail("snapshot directory has content");
      if (destination) {
        if (auto r = platform::createPrivateDirectories(target); !r) return r;
      }
      // Directories carry this fixed word where files carry 64 hex digits, so the two kinds cannot
      // be confused when maps are compared.
      if (tree) (*tree)[e.name] = "directory";
      ++directories;
    }
  }
}

// A full volume becomes the 507 answer whatever the step that hit it; other causes are replaced by
// the error the caller chose.
Error snapshotExtractionError(const Error& cause, Error otherwise) {
  if (platform::isVolumeFull(cause)) return insufficientStorage();
  return otherwise;
}

Error snapshotExtractionError(const Error& cause) { return snapshotExtractionError(cause, cause); }

Result<std::vector<SnapshotInfo>> listSnapshots(const std::string& root, const std::string& profileId) {
  auto base = snapshotBase(root, profileId);
  if (!base) return fail(base.error());
  std::vector<SnapshotInfo> out;
  std::error_code ec;
  auto names = platform::sortedEntryNames(*base);
  if (!names) {
    // A profile without snapshots has no base directory yet: that is an empty list, not an error.
    if (platform::directoryMissing(names.error())) return out;
    return fail(names.error());
  }
  for (const std::string& name : *names) {
    // Skips entries that are not named by an id; they are left in place and not reported.
    if (!isID(name)) continue;
    auto st = platform::entryStatus(*base + "/" + name);
    if (!st || st->kind != platform::EntryKind::Directory) continue;
    auto read = readSnapshotManifest(root, profileId, name);
    if (read) {
      read->key.wipe();
      // Only the manifest was authenticated and the archive was not opened, hence "unchecked". The
      // key is not needed for a listing and is wiped at once.
      out.push_back(snapshotInfoFrom(read->manifest, "unchecked"));
    } else {
      // A snapshot whose manifest cannot be read stays in the list with just its ids, so one bad
      // entry does not hide the others.
      SnapshotInfo invalid;
      invalid.id = name;
      invalid.profileId = profileId;
      invalid.integrity = "invalid";
      out.push_back(std::move(invalid));
    }
  }
  return out;
}

// A profile with a runtime record needs a snapshot with the same version text and the same format
// number. A profile without one accepts only a snapshot that recorded none either, an empty
// version and format 0.
Result<void> checkSnapshotCompatible(const snapshotManifest& m, const Profile& profile,
                                     const std::optional<ProfileRuntimeVersion>& runtime) {
  if (m.browser != profile.browser) {
    return fail(apiError{409, "snapshot_browser_mismatch", "快照浏览器产品与当前环境不一致，原数据未修改"});
  }
  if (runtime) {
    if (m.browserVersion != runtime->browserVersion || m.dataFormatVersion != runtime->dataFormatVersion) {
      return fail(apiError{409, "snapshot_version_mismatch",
                           "快照与当前浏览器数据版本不同，原数据未修改；请使用匹配的版本恢复"});
    }
  } else if (!m.browserVersion.empty() || m.dataFormatVersion != 0) {
    return fail(apiError{409, "snapshot_version_mismatch", "当前环境缺少相同的浏览器版本记录，原数据未修改"});
  }
  return {};
}

Result<SnapshotPreview> previewSnapshot(const Context& ctx, const std::string& root, const std::string& profileId,
                                        const std::string& snapshotId) {
  auto read = readSnapshotManifest(root, profileId, snapshotId);
  if (!read) return fail(read.error());
  // The full archive is read on each preview, which is what lets the result say "verified". The
  // cost grows with the snapshot's size.
  if (auto r = verifySnapshotArchiveWithTree(ctx, read->archivePath, read->key.bytes(), nullptr, nullptr,
                                             read->manifest);
      !r) {
    return fail(apiError{422, "snapshot_corrupt", "快照校验失败，原环境未修改"});
  }
  read->key.wipe();
  auto userData = profileDataPath(root, profileId);
  if (!userData) return fail(userData.error());
  auto current = scanProfileTree(ctx, *userData);
  if (!current) return fail(current.error());
  auto base = snapshotBase(root, profileId);
  if (!base) return fail(base.error());
  auto free = platform::freeDiskBytes(*base);
  if (!free) return fail(free.error());
  SnapshotPreview p;
  p.info = snapshotInfoFrom(read->manifest, "verified");
  p.currentFileCount = current->files;
  p.currentBytes = current->bytes;
  // Room is needed for two copies at once: the snapshot taken of the current data and the restored
  // content. With 600 bytes now and 400 in the snapshot this gives 1000 + 100 + 67108864 =
  // 67109964.
  p.requiredFreeBytes = diskBudgetRequirement(current->bytes, read->manifest.plainBytes);
  p.availableFreeBytes = *free;
  p.canRestore = p.availableFreeBytes >= p.requiredFreeBytes;
  p.notice = std::string(kPreviewNotice);
  return p;
}

// Flushes directories only; extracted files were already synced when they were finished. The
// background context means that no cancellation can stop it halfway.
Result<void> syncTreeDirectories(const std::string& top) {
  std::vector<std::string> dirs{top};
  auto scanned = scanProfileTree(Context::background(), top,
                                 [&](const std::string& path, const std::string&, const platform::EntryStatus& st) -> Result<void> {
                                   if (st.kind == platform::EntryKind::Directory) dirs.push_back(path);
                                   return {};
                                 });
  if (!scanned) return fail(scanned.error());
  // The walk lists parents before children, so going backwards flushes the deepest first: top, a,
  // a/b, c is flushed as c, a/b, a, top. A directory's entries are then on disk before the name
  // that leads to it.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (auto r = profileFileOps().syncDirectory(*it); !r) return r;
  }
  return {};
}

}  // namespace halvestra
