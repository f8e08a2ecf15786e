// The fixed words and digest labels of version 2 cookie tasks. Every sealed task document and
// every digest stored beside a job depends on these bytes: changing one makes every data root
// written before unreadable, so they never change. Each label ends in one NUL byte, which is
// hashed with it; the tests hold golden digests over each of them.
#pragma once

#include <string_view>

namespace halvestra {

// Scope words carried inside the sealed documents. An identity holds an empty scope for the
// internal word and "local_api_v2" for the local API's.
inline constexpr std::string_view cookieTaskV2InternalScope = "internal_v2";
inline constexpr std::string_view cookieTaskV2LocalScope = "local_api_v2";

// Format and kind words of the four documents.
inline constexpr std::string_view cookieTaskV2CredentialFormat = "halvestra.cookie-task-credential";
inline constexpr std::string_view cookieTaskV2PlanFormat = "halvestra.cookie-task-plan";
inline constexpr std::string_view cookieTaskV2BackupFormat = "halvestra.cookie-task-backup-credential";
inline constexpr std::string_view cookieTaskV2BackupKind = "precommit_backup";
inline constexpr std::string_view cookieTaskV2CommitFormat = "halvestra.cookie-task-commit-receipt";
inline constexpr std::string_view cookieTaskV2CommitKind = "prepared_candidate";

// Role labels of cookieTaskV2Digest.
inline constexpr std::string_view cookieTaskV2InputLabel{"halvestra.cookie-task-v2.input\0", 31};
inline constexpr std::string_view cookieTaskV2PlanLabel{"halvestra.cookie-task-v2.plan\0", 30};
inline constexpr std::string_view cookieTaskV2SelectionLabel{"halvestra.cookie-task-v2.selection\0", 35};
inline constexpr std::string_view cookieTaskV2BackupLabel{"halvestra.cookie-task-v2.backup\0", 32};
inline constexpr std::string_view cookieTaskV2PreparedLabel{"halvestra.cookie-task-v2.prepared-candidate\0", 44};
// The digest of a value of a named kind hashes this prefix, the kind's name and one NUL.
inline constexpr std::string_view cookieTaskV2KindPrefix{"halvestra.cookie-task-v2.backup:", 32};
// Kind names of the backup binding's digests.
inline constexpr std::string_view cookieTaskV2ProfileKind = "profile";
inline constexpr std::string_view cookieTaskV2RuntimeKind = "runtime";
inline constexpr std::string_view cookieTaskV2TreeKind = "tree";
inline constexpr std::string_view cookieTaskV2ManifestKind = "manifest";

// The first bytes of the publication authority that a job seals before its directory exchange.
inline constexpr std::string_view cookieImportV2AuthorityLabel{"halvestra.cookie-task-v2.publication-authority\0", 47};

static_assert(cookieTaskV2InputLabel.size() == 31 && cookieTaskV2InputLabel.back() == '\0');
static_assert(cookieTaskV2PlanLabel.size() == 30 && cookieTaskV2PlanLabel.back() == '\0');
static_assert(cookieTaskV2SelectionLabel.size() == 35 && cookieTaskV2SelectionLabel.back() == '\0');
static_assert(cookieTaskV2BackupLabel.size() == 32 && cookieTaskV2BackupLabel.back() == '\0');
static_assert(cookieTaskV2PreparedLabel.size() == 44 && cookieTaskV2PreparedLabel.back() == '\0');
static_assert(cookieTaskV2KindPrefix.size() == 32 && cookieTaskV2KindPrefix.back() != '\0');
static_assert(cookieImportV2AuthorityLabel.size() == 47 && cookieImportV2AuthorityLabel.back() == '\0');

}  // namespace halvestra
