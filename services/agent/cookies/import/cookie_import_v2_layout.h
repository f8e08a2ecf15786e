// The tree judgements of a version 2 exchange: which tree is the original that the backup
// recorded, which is the published one the decision recorded, what a partly removed published
// copy may still hold, and what a commit marker may contain. Every refusal is the start-up error
// "operation_recovery_failed".
#pragma once

#include <string>
#include <string_view>

#include "cookies/documents/cookie_task_v2.h"
#include "cookies/staging/cookie_publication_tree.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;
class Context;

Error cookieImportV2LayoutError();

// Where an exchange that has not committed stands, from the disk alone: "prepared",
// "original_moved", "candidate_moved", "compensating", "cleanup_pending" or "restored" (a row in
// "commit_cleanup", or one whose commit marker is on disk, gets the committed layout). recovery
// is true at start-up and after a failed exchange.
Result<std::string> verifyCookieImportV2ExchangeLayoutMode(Store& store, const Context& ctx, const std::string& root,
                                                           const std::string& id, bool recovery);
// A committed exchange: "committed" while the marker or rollback directory remain, else
// "committed_clean".
Result<std::string> verifyCookieImportV2CommittedLayout(Store& store, const Context& ctx, const std::string& root,
                                                        const std::string& id);

// published is the tree the decision bound, proven against original and different from it.
bool cookieImportV2Published(const cookiePublicationDigest& original, const cookiePublicationDigest& published,
                             const cookieTaskV2PublicationBinding& publication);
// observed holds nothing but entries of the published tree of original (an interrupted removal
// may have taken some).
bool cookieImportV2CleanupSubset(const cookiePublicationDigest& original, const cookiePublicationDigest& observed,
                                 const cookieTaskV2PublicationBinding& publication);
// The tree user-data had before the import, rebuilt from the published tree it holds now.
Result<cookiePublicationDigest> cookieImportV2OriginalTree(const cookiePublicationDigest& observed,
                                                           const cookieTaskV2BackupBinding& backup,
                                                           const cookieTaskV2PublicationBinding& publication);
// The marker at path holds the snapshot id and one line feed; with prefixAllowed a cut-short
// write of it (the empty file included) passes too.
Result<void> cookieImportV2ReadMarker(const std::string& path, std::string_view snapshotId, bool prefixAllowed);

}  // namespace halvestra
