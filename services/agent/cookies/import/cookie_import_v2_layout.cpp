// The tree judgements of a version 2 exchange.
#include "cookies/import/cookie_import_v2_layout.h"

#include "cookies/documents/cookie_task_v2_labels.h"
#include "core/startup_events.h"
#include "internal/platform/data_tree.h"

namespace halvestra {

namespace {

// "a/b/Cookies" -> {"a/", "a/b/"}.
std::vector<std::string> parentKeys(std::string_view location) {
  std::vector<std::string> out;
  for (size_t at = location.find('/'); at != std::string_view::npos; at = location.find('/', at + 1)) {
    out.emplace_back(location.substr(0, at + 1));
  }
  return out;
}

// A digest that cannot be computed counts as a mismatch, so callers fail closed.
bool digestIs(const cookiePublicationDigest& tree, const std::string& want) {
  auto d = cookieImportBackupV2Digest(cookieTaskV2TreeKind, tree);
  return d && *d == want;
}

}  // namespace

Error cookieImportV2LayoutError() {
  return Error::fromStartup(StartupError{"operation_recovery_failed",
                                         "Cookie 导入任务与磁盘提交凭据不一致；已停止启动，请保留原数据根核对"});
}

// Demands a complete published tree: the cookie file and the whole tree match their bound digests,
// and the tree differs from the original. A publication that changed nothing is refused.
bool cookieImportV2Published(const cookiePublicationDigest& original, const cookiePublicationDigest& published,
                             const cookieTaskV2PublicationBinding& publication) {
  auto at = published.find(publication.cookieLocation);
  return at != published.end() && at->second == publication.cookieSHA256 &&
         digestIs(published, publication.treeSHA256) &&
         cookiePublicationTreeMatches(original, published, publication.cookieLocation) && published != original;
}

// Accepts a published tree from which entries are missing, but none added or altered. The full
// tree is first rebuilt from the original and proved by digest, so the observed entries are
// compared with a proven whole. An empty observed tree passes.
bool cookieImportV2CleanupSubset(const cookiePublicationDigest& original, const cookiePublicationDigest& observed,
                                 const cookieTaskV2PublicationBinding& publication) {
  cookiePublicationDigest expected = original;
  expected[publication.cookieLocation] = publication.cookieSHA256;
  // The publication may have created the folders above the cookie file; for those the original
  // already had, this is meant to change nothing.
  for (const std::string& key : parentKeys(publication.cookieLocation)) expected[key] = "directory";
  if (!digestIs(expected, publication.treeSHA256) || expected == original ||
      !cookiePublicationTreeMatches(original, expected, publication.cookieLocation))
    return false;
  for (const auto& [path, value] : observed) {
    auto at = expected.find(path);
    if (at == expected.end() || at->second != value) return false;
  }
  return true;
}

// Undoes the publication in memory and returns the result only if it hashes to the backup's
// original tree.
Result<cookiePublicationDigest> cookieImportV2OriginalTree(const cookiePublicationDigest& observed,
                                                           const cookieTaskV2BackupBinding& backup,
                                                           const cookieTaskV2PublicationBinding& publication) {
  cookiePublicationDigest copy = observed;
  auto fits = [&] {
    return digestIs(copy, backup.originalTreeSHA256) && cookieImportV2CleanupSubset(copy, observed, publication);
  };
  if (!backup.targetCookieLocation.empty()) {
    if (backup.targetCookieLocation != publication.cookieLocation) return fail(cookieImportV2LayoutError());
    // The original had a cookie file at the same place, so putting its old digest back is the only
    // candidate.
    copy[publication.cookieLocation] = backup.targetCookieSHA256;
    if (fits()) return copy;
    return fail(cookieImportV2LayoutError());
  }
  copy.erase(publication.cookieLocation);
  if (fits()) return copy;
  const std::vector<std::string> parents = parentKeys(publication.cookieLocation);
  // With no earlier cookie file, it is unknown how many parent folders the publication created, so
  // they are dropped deepest first until the digest fits. For a/b/Cookies the tries are without
  // the file, then also without a/b/, then also without a/.
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    copy.erase(*it);
    if (fits()) return copy;
  }
  return fail(cookieImportV2LayoutError());
}

Result<void> cookieImportV2ReadMarker(const std::string& path, std::string_view snapshotId, bool prefixAllowed) {
  // A marker holds an id and a newline; one byte more already tells a longer file.
  constexpr size_t kMarkerRead = 34;
  // Only a plain file is a marker: a pipe in its place would otherwise hold the step until a
  // writer came, or read as an empty, cut-short one.
  auto file = platform::ReadOnlyFile::open(path);
  if (!file || file->status().kind != platform::EntryKind::Regular) return fail(cookieImportV2LayoutError());
  auto read = file->readAtMost(kMarkerRead - 1);
  if (!file->close() || !read) return fail(cookieImportV2LayoutError());
  const std::string want = std::string(snapshotId) + "\n";
  const std::string_view have(*read);
  // With prefixAllowed, for the id abc both "ab" and an empty file pass, as a write cut short
  // could leave either. Otherwise the text read must equal the id and its newline.
  const bool ok = prefixAllowed ? want.starts_with(have) : have == want;
  if (!ok) return fail(cookieImportV2LayoutError());
  return {};
}

}  // namespace halvestra
