// The file-system steps that make a profile's data exchanges and snapshot publications
// crash-safe, behind one seam so that their order can be checked: a move never replaces an
// existing entry and is followed by a flush of the directory that holds both names before the
// next step runs; markers are flushed before they are moved; removals stay on their own file
// system.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra {

class ProfileFileOps {
 public:
  virtual ~ProfileFileOps() = default;
  virtual Result<void> renameNoReplace(const std::string& from, const std::string& to);
  virtual Result<void> syncDirectory(const std::string& dir);
  // Exclusive create (0600), write, flush, close.
  virtual Result<void> writeDurableFile(const std::string& path, std::string_view bytes);
  virtual Result<void> removeFile(const std::string& path);
  // Moves a file onto a name, replacing a file there in one step.
  virtual Result<void> renameReplacing(const std::string& from, const std::string& to);
  // A second name for a file, never following a link; an existing name is refused.
  virtual Result<void> linkFile(const std::string& from, const std::string& to);
  // Removes a tree without following links or leaving its file system.
  virtual Result<void> removeTree(const std::string& path);
};

// The operations in force: the real ones unless a test put its own in place.
ProfileFileOps& profileFileOps();
// For tests: routes every step through ops (nullptr restores the real ones). Not thread-safe
// against steps in flight.
void setProfileFileOpsForTesting(ProfileFileOps* ops);

// Moves an entry to a name in the same directory, refusing to replace anything, then flushes
// that directory, so that the move is on disk before the caller's next step.
Result<void> moveEntryDurably(const std::string& from, const std::string& to);
// Removes one file and flushes its directory.
Result<void> removeFileDurably(const std::string& path);

// The directory part of a path ("/" for a top-level name).
std::string parentOf(std::string_view path);

}  // namespace halvestra
