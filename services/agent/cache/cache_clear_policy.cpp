/*
 * Decides, before a cache clear starts, whether the profile has room for another set of evidence
 * and whether its disk cache may lie elsewhere. The capacity half walks the evidence families
 * below the data root and refuses when one is full or holds something unexpected. The policy half
 * runs from cacheDiskPolicyClearCheck through a lookup in the managed policy folders, then looks
 * at where the user-data directory lies, then at a stored policy inside it. Doubt ends in refusal:
 * the folder search also answers true when it cannot read something.
 */
#include "cache/cache_clear_policy.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cache/cache_clear_checks.h"
#include "cache/cache_clear_record.h"
#include "cache/cache_inventory.h"
#include "core/data_root.h"
#include "core/ids.h"
#include "internal/base/json.h"
#include "internal/platform/data_tree.h"

namespace halvestra {
namespace {

// The path must already equal its normal form, so "/srv/../data" and "/srv//data" are refused.
// cacheClearCapacityFamily compares levels as text, and another spelling of the root would not
// match there.
bool cleanAbsolute(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  return std::filesystem::path(p).lexically_normal().string() == p;
}

// False means the value is ruled out; true means it was found or could not be ruled out. Of the
// status errors, only those saying that the folder does not exist give false.
Result<bool> folderHolds(const std::string& folder, std::string_view value) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    return true;
  }
  if (!fs::exists(st)) return false;
  // symlink_status does not follow links, so a link in the folder's place is no directory here and
  // counts as holding the value.
  if (!fs::is_directory(st)) return true;
  fs::directory_iterator it(folder, ec);
  if (ec) return true;
  for (const fs::directory_entry& e : it) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path(), std::ios::binary);
    if (!in) return true;
    std::string text;
    text.reserve(4096);
    char buf[4096];
    // A short last read sets the stream's fail state, so gcount decides whether its bytes are
    // still taken. A 5000-byte file arrives as 4096 and then 904 bytes; the next read yields 0 and
    // ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      text.append(buf, static_cast<size_t>(in.gcount()));
      // Past 1 MiB the file is not parsed and counts as holding the value, which bounds the memory
      // spent on one file.
      if (text.size() > (1 << 20)) return true;
    }
    if (in.bad()) return true;
    auto doc = json::parse(text);
    // A policy file the browser may read in some other way than this parser cannot be ruled out.
    if (!doc) return true;
    if (doc->isObject() && doc->find(value) != nullptr) return true;
  }
  return false;
}

// The user's configuration folder, where Chromium moves a user-data directory's disk cache out
// to ~/.cache.
std::string configHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME. With neither usable the result is
  // empty, which under() takes as containing nothing.
  if (xdg && *xdg == '/') return std::filesystem::path(xdg).lexically_normal().string();
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return (std::filesystem::path(home) / ".config").lexically_normal().string();
  return "";
}

bool under(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  // The added slash keeps the match on whole path components: "/home/u/.config2" is not under
  // "/home/u/.config".
  const std::string d = dir.back() == '/' ? dir : dir + "/";
  return path == dir || path.rfind(d, 0) == 0;
}

}  // namespace

// Climbs from the profile's directory in the family up to the data root, then checks the names
// inside. dataRoot must have no trailing slash: parent_path yields none, so the climb would miss
// it and end in refusal at "/".
Result<void> cacheClearCapacityFamily(const Context& ctx, const std::string& dataRoot, std::string_view family,
                                      const std::string& profileId, size_t limit) {
  if (ctx.done()) return fail(cacheClearPendingError());
  const std::string dir = dataRoot + "/backups/" + std::string(family) + "/" + profileId;
  std::string level = dir;
  while (true) {
    if (ctx.done()) return fail(cacheClearPendingError());
    auto st = platform::attributeStatus(level);
    if (!st) return fail(cacheClearPendingError());
    // An absent level is accepted, as a profile's first clear finds no directory here, but the
    // climb goes on because the levels above it may exist and must pass.
    if (st->kind != platform::EntryKind::Absent) {
      if (st->kind != platform::EntryKind::Directory || !sameResolvedPath(level) ||
          !cacheInventoryPhysicalIdentity(level, *st)) {
        return fail(cacheClearPendingError());
      }
    }
    if (level == dataRoot) break;
    const std::string parent = std::filesystem::path(level).parent_path().string();
    if (parent == level || parent.empty()) return fail(cacheClearPendingError());
    level = parent;
  }
  auto names = cacheClearNamesIfPresent(dir, limit);
  if (!names) return fail(cacheClearPendingError());
  if (!*names) return {};
  // The listing itself accepts up to limit names, so the exact fit is caught here: with a limit of
  // 4, three names leave room for one more and four refuse.
  if ((*names)->size() >= limit) return fail(cacheClearPendingError());
  for (const std::string& name : **names) {
    const std::string path = dir + "/" + name;
    auto st = platform::attributeStatus(path);
    if (!isID(name) || !st || st->kind != platform::EntryKind::Directory || !sameResolvedPath(path) ||
        !cacheInventoryPhysicalIdentity(path, *st)) {
      return fail(cacheClearPendingError());
    }
  }
  return {};
}

Result<void> cacheClearPreflightCapacity(const Context& ctx, const std::string& dataRoot, const std::string& profileId) {
  if (ctx.done() || !isID(profileId) || !cleanAbsolute(dataRoot)) return fail(cacheClearPendingError());
  // The 4 for cache-clear-v1 matches the bound cacheClearProfileRecords lists with. A larger
  // number here alone would admit a fifth clear, after which that listing would fail.
  const std::pair<std::string_view, size_t> families[] = {
      {"cache-clear-v1", 4}, {"cache-v1", 16}, {"cache-security-v1", 4}, {"cache-reconstruction-v1", 4}};
  for (const auto& [family, limit] : families) {
    if (ctx.done()) return fail(cacheClearPendingError());
    if (auto r = cacheClearCapacityFamily(ctx, dataRoot, family, profileId, limit); !r) return r;
  }
  return {};
}

std::vector<std::string> cacheDiskPolicyFolders(std::string_view browser) {
  if (browser == "chrome") return {"/etc/opt/chrome/policies/managed", "/etc/chromium/policies/managed"};
  if (browser == "edge") return {"/etc/opt/edge/policies/managed"};
  return {};
}

Result<bool> cacheDiskPolicyRegistryValuePresent(std::string_view browser, std::string_view value) {
  if (value != "DiskCacheDir") return fail(cacheClearPendingError());
  const std::vector<std::string> folders = cacheDiskPolicyFolders(browser);
  // An unknown browser must fail here, because cachePolicyFoldersHold answers false for an empty
  // list and that would read as "no policy set".
  if (folders.empty()) return fail(cacheClearPendingError());
  return cachePolicyFoldersHold(folders, value);
}

Result<bool> cachePolicyFoldersHold(const std::vector<std::string>& folders, std::string_view value) {
  for (const std::string& folder : folders) {
    auto present = folderHolds(folder, value);
    if (!present) return fail(present.error());
    if (*present) return true;
  }
  return false;
}

Result<bool> cacheDiskPolicyRedirected(std::string_view browser, const std::string& userData,
                                       const cachePolicyLookup& lookup) {
  if (browser != "edge" && browser != "chrome") return fail(cacheClearPendingError());
  if (!lookup) return fail(cacheClearPendingError());
  auto present = lookup(browser, "DiskCacheDir");
  if (!present) return fail(present.error());
  if (*present) return true;
  // With HOME "/home/u" and no XDG_CONFIG_HOME, "/home/u/.config/google-chrome" counts as
  // redirected although no policy is set.
  return under(std::filesystem::path(userData).lexically_normal().string(), configHome());
}

Result<bool> cacheCloudPolicyDirectoryPresent(const Context& ctx, const std::string& userData) {
  if (ctx.done() || userData.empty()) return fail(cacheClearPendingError());
  auto root = platform::attributeStatus(userData);
  if (!root || root->kind != platform::EntryKind::Directory) return fail(cacheClearPendingError());
  auto def = platform::attributeStatus(userData + "/Default");
  if (!def) return fail(cacheClearPendingError());
  if (def->kind == platform::EntryKind::Absent) return false;
  if (def->kind != platform::EntryKind::Directory || ctx.done()) return fail(cacheClearPendingError());
  auto policy = platform::attributeStatus(userData + "/Default/Policy");
  if (!policy) return fail(cacheClearPendingError());
  // The kind is compared with Absent alone, so a file, directory or link at this path counts as
  // present.
  if (policy->kind == platform::EntryKind::Absent) return false;
  if (ctx.done()) return fail(cacheClearPendingError());
  return true;
}

Result<void> cacheDiskPolicyCheck(const Context& ctx, const std::string& userData, const cachePolicyLookup& lookup,
                                  const Profile& profile) {
  if (ctx.done() || !lookup) return fail(cacheClearPendingError());
  auto redirected = cacheDiskPolicyRedirected(profile.browser, userData, lookup);
  // A failed look and a positive finding give the same error, so the caller learns only that the
  // clear must not go on.
  if (!redirected || *redirected || ctx.done()) return fail(cacheClearPendingError());
  auto cloud = cacheCloudPolicyDirectoryPresent(ctx, userData);
  if (!cloud || *cloud || ctx.done()) return fail(cacheClearPendingError());
  return {};
}

Result<void> cacheDiskPolicyClearCheck(const Context& ctx, const std::string& userData, const Profile& profile) {
  return cacheDiskPolicyCheck(ctx, userData, cacheDiskPolicyRegistryValuePresent, profile);
}

}  // namespace halvestra
