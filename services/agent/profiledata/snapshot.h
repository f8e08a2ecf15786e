// Snapshots: an encrypted, self-verifying copy of a profile's whole user-data tree under
// backups/snapshots/<profileId>/<snapshotId>/, with archive.enc (the record stream of a tar of
// the tree) and manifest.json (its figures, digest, sealed key and an authentication code only a
// holder of the key can make). A snapshot is built under ".pending-<id>" and moved to its name
// when complete; a complete one never changes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

// Why a snapshot was taken; createSnapshotWithID accepts no other word.
inline constexpr std::array<std::string_view, 6> snapshotSourceWords = {
    "manual", "before_restore", "before_cookie_rehearsal", "before_cookie_import", "before_cookie_export",
    "before_cookie_batch_overwrite"};

struct snapshotManifest {
  int64_t version = 0;
  std::string product;
  std::string id;
  std::string profileId;
  std::string createdAt;
  std::string source;
  std::string browser;
  std::string browserVersion;
  int64_t dataFormatVersion = 0;
  int64_t fileCount = 0;
  int64_t directoryCount = 0;
  int64_t plainBytes = 0;
  int64_t archiveBytes = 0;
  std::string archiveSha256;
  std::string wrappedKey;
  std::string mac;
};

// The compact JSON of the manifest in member order (what the authentication code covers, with
// mac set to "").
std::string manifestCompactJSON(const snapshotManifest& m);
// HMAC-SHA-256 with the plain archive key over the compact JSON with an empty mac, as 64
// lowercase hexadecimal characters.
std::string manifestMAC(const snapshotManifest& m, std::span<const uint8_t> key);
// manifest.json: two-space indentation, members in order, one line feed at the end.
std::string manifestFileText(const snapshotManifest& m);

struct SnapshotInfo {
  std::string id;
  std::string profileId;
  std::string createdAt;
  std::string source;
  std::string browser;
  std::string browserVersion;
  int64_t fileCount = 0;
  int64_t plainBytes = 0;
  int64_t archiveBytes = 0;
  std::string integrity;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("profileId", profileId);
    f("createdAt", createdAt);
    f("source", source);
    f("browser", browser);
    f("browserVersion", browserVersion);
    f("fileCount", fileCount);
    f("plainBytes", plainBytes);
    f("archiveBytes", archiveBytes);
    f("integrity", integrity);
  }
};

struct SnapshotPreview {
  SnapshotInfo info;
  int64_t currentFileCount = 0;
  int64_t currentBytes = 0;
  uint64_t requiredFreeBytes = 0;
  uint64_t availableFreeBytes = 0;
  bool canRestore = false;
  std::string notice;

  template <class F>
  void fields(F&& f) {
    info.fields(f);
    f("currentFileCount", currentFileCount);
    f("currentBytes", currentBytes);
    f("requiredFreeBytes", requiredFreeBytes);
    f("availableFreeBytes", availableFreeBytes);
    f("canRestore", canRestore);
    f("notice", notice);
  }
};

SnapshotInfo snapshotInfoFrom(const snapshotManifest& m, std::string integrity);

// Takes a snapshot of the profile's user-data under a fresh id. The caller holds the profile's
// data-task gate.
Result<SnapshotInfo> createSnapshot(const Context& ctx, const std::string& root, const Profile& profile,
                                    const std::optional<ProfileRuntimeVersion>& runtime, const std::string& source);
// The same under an id the caller chose (a job's own id).
Result<SnapshotInfo> createSnapshotWithID(const Context& ctx, const std::string& root, const Profile& profile,
                                          const std::optional<ProfileRuntimeVersion>& runtime,
                                          const std::string& source, const std::string& snapshotId);

// A manifest read back and authenticated, with the plain key (wiped when this goes) and the path
// of archive.enc.
struct SnapshotManifestRead {
  snapshotManifest manifest;
  SecureBuffer key;
  std::string archivePath;
};
Result<SnapshotManifestRead> readSnapshotManifest(const std::string& root, const std::string& profileId,
                                                  const std::string& snapshotId);

// Entry name as stored (directories with their "/") -> "directory" or the content's SHA-256 hex.
using SnapshotTreeMap = std::map<std::string, std::string>;

// Verifies archive.enc against the manifest in full (size, digest, every record, names, types,
// sizes, totals). With a destination it also extracts every entry there (files created
// exclusively and flushed); with a tree map it fills the map. Not both.
Result<void> verifySnapshotArchiveWithTree(const Context& ctx, const std::string& archivePath,
                                           std::span<const uint8_t> key, const std::string* destination,
                                           SnapshotTreeMap* tree, const snapshotManifest& manifest);

// The answer to a failed extraction: a volume that ran out of room (platform::isVolumeFull) is
// 507 "insufficient_storage", the snapshot being no worse for it; any other failure is
// `otherwise`, the caller's own answer for a snapshot it could not verify or unpack.
Error snapshotExtractionError(const Error& cause, Error otherwise);
// The same where the caller passes the extraction's own error on.
Error snapshotExtractionError(const Error& cause);

// The complete snapshots of a profile in name order, from their manifests only ("unchecked"),
// an unreadable one as "invalid"; a missing base is an empty list.
Result<std::vector<SnapshotInfo>> listSnapshots(const std::string& root, const std::string& profileId);

// What restoring the snapshot would take: the archive verified in full, the current data's
// figures and the free space of the snapshot base's volume.
Result<SnapshotPreview> previewSnapshot(const Context& ctx, const std::string& root, const std::string& profileId,
                                        const std::string& snapshotId);

// The manifest's browser must be the profile's, and its version what the profile's runtime
// record says (none: an empty version and format 0).
Result<void> checkSnapshotCompatible(const snapshotManifest& m, const Profile& profile,
                                     const std::optional<ProfileRuntimeVersion>& runtime);

// Flushes every directory of a tree, deepest first, so that a tree about to be moved into place
// is on disk in full.
Result<void> syncTreeDirectories(const std::string& top);

}  // namespace halvestra
