// The tag catalogue: the tags the user attaches to profiles, in a user-chosen order. Creating,
// renaming, deleting and reordering use only the database; the relation change of many
// profiles at once also consults the runtime (see changeTagRelations).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

class Store;

struct Tag {
  std::string id;
  std::string name;
  int64_t sortOrder = 0;
  int64_t profileCount = 0;  // profiles outside the recycle bin; filled only by the list
  std::string createdAt;
  std::string updatedAt;

  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("name", name);
    f("sortOrder", sortOrder);
    f("profileCount", profileCount);
    f("createdAt", createdAt);
    f("updatedAt", updatedAt);
  }
};

struct TagInput {
  std::string name;
  std::string expectedUpdatedAt;

  template <class F>
  void fields(F&& f) {
    f("name", name);
    f("expectedUpdatedAt", expectedUpdatedAt);
  }
};

// One profile of a change request: the profile and the version the client read. The line and
// the patch belong to the change batches; the tag relation change accepts and ignores them.
struct ProfileChangeRow {
  int64_t sourceLine = 0;
  std::string profileId;
  std::string expectedUpdatedAt;
  json::Value patch;

  template <class F>
  void fields(F&& f) {
    f("sourceLine", sourceLine);
    f("profileId", profileId);
    f("expectedUpdatedAt", expectedUpdatedAt);
    f("patch", patch);
  }
};

struct TagRelationRequest {
  std::string action;  // "add" or "remove"
  std::vector<ProfileChangeRow> rows;

  template <class F>
  void fields(F&& f) {
    f("action", action);
    f("rows", rows);
  }
};

// Every active tag with the number of its profiles outside the recycle bin, in display order.
Result<std::vector<Tag>> listTags(Store& store);

// An empty id creates the tag (or brings a deleted one of that name back at the end of the
// order); a non-empty id renames it when expectedUpdatedAt is its version, rewriting the name
// in every profile that carries it and in the desktop create template. Audited.
Result<Tag> saveTag(Store& store, std::string_view id, std::string_view name,
                    std::string_view expectedUpdatedAt);

// Marks the tag deleted when expectedUpdatedAt is its version, after removing it from every
// profile, proxy and the desktop create template. Audited.
Result<void> deleteTag(Store& store, std::string_view id, std::string_view expectedUpdatedAt);

// Sets the display order: ids must be exactly the active tags. Audited.
Result<void> reorderTags(Store& store, const std::vector<std::string>& ids);

// Inside a transaction: refuses while a profile creation or change batch is unfinished (queued,
// running or interrupted), since its stored rows name tags by the names they had.
Result<void> rejectPendingTagJobs(Database& tx);

// Inside a transaction: replaces (or, with remove, drops) every entry oldName of the stored
// template's tags and moves the template's version forward, to `stamp` or past the stored
// version, whichever is later. Nothing happens when no template is stored or none matched.
Result<void> replaceTemplateTagTx(Database& tx, std::string_view oldName, std::string_view newName,
                                  bool remove, std::string_view stamp);

// A version for a record whose stored version is `stored`: `proposed` when it lies strictly
// after it, else nextRevisionStamp(stored). Keeps a record's version moving forward when a
// change writes one stamp into many records.
std::string advanceStamp(std::string_view stored, std::string_view proposed);

}  // namespace halvestra
