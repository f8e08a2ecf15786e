// The agent's only writer of a profile's Chromium Bookmarks file and its strict reader before
// any replacement. The reader accepts only the shape the agent models (three local roots, no
// further top-level or root members), so a file carrying anything more is refused rather than
// replaced, backed up or restored.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "profiledata/bookmark_export.h"

namespace halvestra {

// The complete bytes of a new Bookmarks file for the document: fresh GUIDs, one time stamp,
// ids in pre-order from "1" and the checksum the file carries. Validates the document first.
Result<std::string> chromiumBookmarkFile(const bookmarkExport& doc);
// A version-4 UUID in lower case from the cryptographic random source.
Result<std::string> chromiumBookmarkGUID();

// The strict readers. A missing file fails with the platform's not-found error unchanged
// (platform::isFileNotFound).
Result<std::string> readSupportedBookmarkFile(const std::string& path, bool mustBeBlank);
Result<std::string> readBlankBookmarkFile(const std::string& path);
Result<std::string> readReplaceableBookmarkFile(const std::string& path);
Result<std::string> readAnySupportedBookmarkFile(const std::string& path);

struct BookmarkFileCounts {
  int64_t bookmarks = 0;
  int64_t folders = 0;  // roots included
};
// Counts of a file that passed the strict reader.
Result<BookmarkFileCounts> bookmarkFileCounts(std::string_view bytes);

}  // namespace halvestra
