// The tree judgements of a version 2 exchange.
#include "cookies/import/cookie_import_v2_layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cookies/documents/cookie_task_v2_labels.h"
#include "core/startup_events.h"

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

bool digestIs(const cookiePublicationDigest& tree, const std::string& want) {
  auto d = cookieImportBackupV2Digest(cookieTaskV2TreeKind, tree);
  return d && *d == want;
}

}  // namespace

Error cookieImportV2LayoutError() {
  return Error::fromStartup(StartupError{"operation_recovery_failed",
                                         "Cookie 导入任务与磁盘提交凭据不一致；已停止启动，请保留原数据根核对"});
}

bool cookieImportV2Published(const cookiePublicationDigest& original, const cookiePublicationDigest& published,
                             const cookieTaskV2PublicationBinding& publication) {
  auto at = published.find(publication.cookieLocation);
  return at != published.end() && at->second == publication.cookieSHA256 &&
         digestIs(published, publication.treeSHA256) &&
         cookiePublicationTreeMatches(original, published, publication.cookieLocation) && published != original;
}

bool cookieImportV2CleanupSubset(const cookiePublicationDigest& original, const cookiePublicationDigest& observed,
                                 const cookieTaskV2PublicationBinding& publication) {
  cookiePublicationDigest expected = original;
  expected[publication.cookieLocation] = publication.cookieSHA256;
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

Result<cookiePublicationDigest> cookieImportV2OriginalTree(const cookiePublicationDigest& observed,
                                                           const cookieTaskV2BackupBinding& backup,
                                                           const cookieTaskV2PublicationBinding& publication) {
  cookiePublicationDigest copy = observed;
  auto fits = [&] {
    return digestIs(copy, backup.originalTreeSHA256) && cookieImportV2CleanupSubset(copy, observed, publication);
  };
  if (!backup.targetCookieLocation.empty()) {
    if (backup.targetCookieLocation != publication.cookieLocation) return fail(cookieImportV2LayoutError());
    copy[publication.cookieLocation] = backup.targetCookieSHA256;
    if (fits()) return copy;
    return fail(cookieImportV2LayoutError());
  }
  copy.erase(publication.cookieLocation);
  if (fits()) return copy;
  const std::vector<std::string> parents = parentKeys(publication.cookieLocation);
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    copy.erase(*it);
    if (fits()) return copy;
  }
  return fail(cookieImportV2LayoutError());
}

Result<void> cookieImportV2ReadMarker(const std::string& path, std::string_view snapshotId, bool prefixAllowed) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(cookieImportV2LayoutError());
  char buf[34];
  size_t got = 0;
  bool readFailed = false;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readFailed = true;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || readFailed) return fail(cookieImportV2LayoutError());
  const std::string want = std::string(snapshotId) + "\n";
  const std::string_view have(buf, got);
  const bool ok = prefixAllowed ? want.starts_with(have) : have == want;
  if (!ok) return fail(cookieImportV2LayoutError());
  return {};
}

}  // namespace halvestra
