/*
 * Builds the list of extensions registered in a Chrome profile by reading Preferences and then the
 * manifest of each listed extension, and refuses as a whole when something does not fit. scan
 * first fixes the device of the parent directory, then goes down through directory and readFile,
 * which both start with firstLook and check entries with physical. Each accepted entry, and each
 * permitted absence, is recorded in stamps. verify goes over these records again to show that
 * nothing changed since; scan does not call it, so it is a separate step after the scan.
 */
#include "extensions/extension_inventory.h"

#include <cerrno>

#include "cache/cache_inventory.h"
#include "core/data_root.h"
#include "extensions/manifest_reading.h"
#include "internal/platform/data_tree.h"

namespace halvestra {

using namespace manifestreading;
using json::TokenKind;
using json::TokenReader;

// ---- The scan -----------------------------------------------------------------------------------

namespace {

// Identity, type and permission bits, size and both times: a rewrite that restored the
// modification time still moves the change time.
bool sameStamp(const platform::AttributeStatus& a, const platform::AttributeStatus& b) {
  return a.kind == b.kind && a.sameFile(b) && a.mode == b.mode && a.size == b.size && a.mtimeNs == b.mtimeNs &&
         a.ctimeNs == b.ctimeNs;
}

// "/a/b" gives "/a", and "/a" gives "/". The root is its own parent, so a walk upwards has to stop
// there by itself.
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<void> extensionInventoryScan::physical(const std::string& path, const platform::AttributeStatus& status) const {
  // The mount check is needed besides the device number, because a bind mount can show another
  // tree of the same device. Both are skipped while no anchor is set, which is the case when the
  // parent of user-data is absent.
  if (anchorDevice && (status.device != *anchorDevice || status.mountRoot)) return refuse();
  if (auto r = cacheInventoryPhysicalIdentity(path, status); !r) return refuse();
  return {};
}

Result<std::optional<platform::AttributeStatus>> extensionInventoryScan::firstLook(const std::string& path,
                                                                                   bool absenceAllowed) {
  if (ctx.done()) return refuse();
  if (auto r = sameResolvedPath(path); !r) return refuse();
  auto st = platform::attributeStatus(path);
  if (!st) return refuse();
  if (st->kind == platform::EntryKind::Absent) {
    if (!absenceAllowed) return refuse();
    // A permitted absence is recorded too, so verify notices an entry that appears later. The
    // empty inner optional means absent, while an error means refused.
    stamps.push_back({path, std::nullopt});
    return std::optional<platform::AttributeStatus>();
  }
  return std::optional<platform::AttributeStatus>(*st);
}

Result<std::optional<platform::AttributeStatus>> extensionInventoryScan::directory(const std::string& path,
                                                                                   bool absenceAllowed) {
  auto look = firstLook(path, absenceAllowed);
  if (!look) return refuse();
  if (!*look) return std::optional<platform::AttributeStatus>();
  const auto st = &**look;
  if (st->kind != platform::EntryKind::Directory) return refuse();
  EXT_TRY(physical(path, *st));
  // The status was taken by path, so the entry is opened and its identity compared through the
  // handle. A directory swapped in between the two steps is refused.
  auto fd = platform::openReadHandle(path);
  if (!fd) return refuse();
  auto held = platform::handleAttributeStatus(fd->fd());
  auto closed = fd->close();
  if (!held || !closed || !held->sameFile(*st)) return refuse();
  stamps.push_back({path, *st});
  return std::optional<platform::AttributeStatus>(*st);
}

Result<std::optional<std::string>> extensionInventoryScan::readFile(const std::string& path, size_t limit,
                                                                    bool absenceAllowed) {
  auto look = firstLook(path, absenceAllowed);
  if (!look) return refuse();
  if (!*look) return std::optional<std::string>();
  const auto st = &**look;
  // The sign is tested before the cast, since a negative size would turn into a huge unsigned
  // number.
  if (st->kind != platform::EntryKind::Regular || st->size < 0 || static_cast<uint64_t>(st->size) > limit) {
    return refuse();
  }
  EXT_TRY(physical(path, *st));
  auto file = platform::ReadOnlyFile::open(path);
  if (!file) return refuse();
  auto first = platform::handleAttributeStatus(file->fd());
  if (!first || !first->sameFile(*st)) return refuse();
  auto bytes = file->readAtMost(limit);
  auto second = platform::handleAttributeStatus(file->fd());
  auto closed = file->close();
  if (!bytes || !second || !closed) return refuse();
  // The bytes read must match the size seen first: if 100 bytes were announced, neither 80 nor 120
  // are accepted.
  if (bytes->size() > limit || static_cast<int64_t>(bytes->size()) != st->size) return refuse();
  // Checks the open file after the read, so a rewrite of the same length is still noticed by its
  // times.
  if (!second->sameFile(*st) || second->size != st->size || second->mtimeNs != st->mtimeNs ||
      second->ctimeNs != st->ctimeNs) {
    return refuse();
  }
  if (!json::isValidUtf8(*bytes) || bytes->starts_with("\xEF\xBB\xBF")) return refuse();
  // The handle keeps pointing at the old file when another is renamed over the path, so the path
  // itself is looked at once more.
  auto again = platform::attributeStatus(path);
  if (!again || !sameStamp(*st, *again)) return refuse();
  EXT_TRY(physical(path, *again));
  stamps.push_back({path, *st});
  return std::optional<std::string>(std::move(*bytes));
}

Result<void> extensionInventoryScan::verify() {
  for (const extensionInventoryFileStamp& s : stamps) {
    if (ctx.done()) return refuse();
    if (auto r = sameResolvedPath(s.path); !r) return refuse();
    auto st = platform::attributeStatus(s.path);
    if (!st) return refuse();
    // An entry recorded as absent must still be absent; there is no status to compare.
    if (!s.info) {
      if (st->kind != platform::EntryKind::Absent) return refuse();
      continue;
    }
    if (!sameStamp(*s.info, *st)) return refuse();
    EXT_TRY(physical(s.path, *st));
  }
  return {};
}

Result<profileExtensionInventory> extensionInventoryScan::scan(const std::string& userData) {
  profileExtensionInventory inv;
  inv.browser = "chrome";
  inv.coverage = "chrome_preferences_registered_internal_extensions_v1";
  // Set before anything is read, so the early returns below report a complete but empty inventory.
  // A profile without user-data, Default or Preferences has no registered extensions to list;
  // profileDataPresent tells the first case from the others.
  inv.complete = true;

  // Above user-data only links are refused; the parent's device anchors everything below.
  for (std::string p = parentOf(userData);; p = parentOf(p)) {
    auto st = platform::attributeStatus(p);
    if (!st) return refuse();
    // Ancestors that do not exist yet are passed over, but those that exist must be real
    // directories.
    if (st->kind != platform::EntryKind::Absent) {
      if (st->kind != platform::EntryKind::Directory) return refuse();
      if (auto r = cacheInventoryPhysicalIdentity(p, *st); !r) return refuse();
      if (p == parentOf(userData)) anchorDevice = st->device;
    }
    if (p == "/") break;
  }

  auto top = directory(userData, true);
  if (!top) return refuse();
  if (!*top) return inv;
  inv.profileDataPresent = true;
  const std::string def = userData + "/Default";
  auto defaultDir = directory(def, true);
  if (!defaultDir) return refuse();
  if (!*defaultDir) return inv;
  auto prefs = readFile(def + "/Preferences", kExtensionPreferencesBytes, true);
  if (!prefs) return refuse();
  if (!*prefs) return inv;
  auto records = parseExtensionInventoryPreferences(**prefs);
  if (!records || records->size() > kExtensionRecordLimit) return refuse();
  inv.registeredCount = static_cast<int64_t>(records->size());
  const std::string extensions = def + "/Extensions";
  // The directory may be absent here, because a profile whose records are all excluded does not
  // need it. The loop refuses once a listed record does.
  auto extensionsDir = directory(extensions, true);
  if (!extensionsDir) return refuse();

  for (const extensionInventoryPreference& record : *records) {
    if (ctx.done()) return refuse();
    auto relative = extensionInventoryRelativePath(record);
    if (!relative) return refuse();
    if (!relative->listed) {
      // Excluded records are only counted, so a finished scan has registeredCount equal to
      // excludedCount plus listedCount: five records with two excluded leave three items.
      ++inv.excludedCount;
      continue;
    }
    if (!*extensionsDir) return refuse();
    const std::string versionDir = extensions + "/" + relative->relativePath;
    auto v = directory(versionDir, false);
    if (!v) return refuse();
    auto manifest = readFile(versionDir + "/manifest.json", kExtensionManifestBytes, false);
    if (!manifest || !*manifest) return refuse();
    auto item = buildExtensionInventoryItem(record, **manifest);
    if (!item) return refuse();
    // The version in the manifest must equal the one taken from the path and, where Preferences
    // holds a cached one, that as well. One disagreement refuses the whole inventory and does not
    // just drop the item.
    if (item->manifest.version != relative->version) return refuse();
    if (record.hasCachedVersion && item->manifest.version != record.cachedVersion) return refuse();
    inv.items.push_back(std::move(*item));
  }
  inv.listedCount = static_cast<int64_t>(inv.items.size());
  return inv;
}

}  // namespace halvestra
