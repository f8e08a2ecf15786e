// The unpacked extension folder of a controlled session: one walk that admits only a small,
// plain tree of directories and regular files, keeps every entry open while the source lives,
// reads the extension's name and version and computes the source digest. A held handle cannot
// keep writers or renames out here, so every verification walks the tree again, compares each
// entry's identity, mode, size and times with a fresh look and re-hashes its content: a change
// is detected, never prevented.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_backup.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/cache_files.h"

namespace halvestra {

// 409 "extension_session_unavailable": every refusal of a source, a preview, a start or a
// session step, whatever its cause.
Error extensionSessionError();

constexpr size_t kExtensionSessionEntries = 1025;  // the root and 1024 more
constexpr size_t kExtensionSessionPathBytes = 240;
constexpr int64_t kExtensionSessionFileBytes = 16777216;
constexpr int64_t kExtensionSessionTotalBytes = 67108864;
constexpr size_t kExtensionSessionManifestBytes = 262144;

struct extensionSessionFile {
  std::string path;      // relative, "/" separated; the root is "."
  std::string identity;  // "%08x:%016x"
  std::string digest;    // lowercase SHA-256 of the content; empty for a directory
  cacheBackupReadLease file;
  platform::AttributeStatus info;  // as the held handle reported it at open
  uint32_t attributes = 0;         // the inode flags the layout check saw
};

class extensionSessionSource {
 public:
  std::string root;
  std::string digest;
  std::string name;
  std::string version;
  std::vector<extensionSessionFile> entries;

  // No error when the tree on disk is still exactly the tree recorded at open. Changes nothing.
  Result<void> verify(const Context& ctx);
  // Closes every held handle from the last to the first and empties the list; the error of the
  // earliest entry whose close failed (an entry without a handle counts as failed).
  Result<void> close();
};

// Walks, holds and digests the folder. On error every handle opened so far is closed.
Result<std::unique_ptr<extensionSessionSource>> openExtensionSessionSource(const Context& ctx,
                                                                           const std::string& root);
// Closes an absent source as a success.
Result<void> closeExtensionSessionSource(std::unique_ptr<extensionSessionSource>& source);

// An absolute path equal to its own lexical cleaning: "/" first, no empty, "." or ".."
// component, no trailing "/", and no backslash anywhere.
bool extensionSessionCleanAbsolute(std::string_view path);
// The relative path rule of the walk: printable ASCII components of 1 to 100 bytes, at most 16
// of them in 1 to 240 bytes, no reserved characters or device names, no trailing dot or space.
bool extensionSessionPath(std::string_view relative);

struct extensionSessionManifestFacts {
  std::string name, version;
};
// A manifest-version-3 manifest with a name and a dotted numeric version.
Result<extensionSessionManifestFacts> extensionSessionManifest(std::string_view bytes);

// The text the source digest hashes: for each entry the compact array of path, directory flag,
// size and content digest, concatenated.
std::string extensionSessionDigestText(const std::vector<extensionSessionFile>& entries);

}  // namespace halvestra
