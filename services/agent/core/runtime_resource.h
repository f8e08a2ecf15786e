// The start-up resource thresholds as stored in the settings record: reading, parsing and
// validating them, and the guard that keeps a schema migration from adopting them unnoticed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/settings_record.h"
#include "core/sqlite.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;

// The largest threshold, in MiB, that a stored policy may hold.
inline constexpr std::uint64_t maxRuntimeResourceMiB = 1048576;

// The thresholds that a profile start must find available, and the nonce that is renewed every
// time they are written.
struct runtimeResourcePolicy {
  std::uint64_t MemoryMiB = 0;
  std::uint64_t DiskMiB = 0;
  std::string Nonce;

  // Both thresholds at most maxRuntimeResourceMiB; a policy with anything set carries a nonce of
  // 32 lowercase hexadecimal characters, and one with nothing set carries none.
  bool valid() const;
};

// One reading of the settings record.
struct runtimeResourceSnapshot {
  runtimeResourcePolicy Policy;
  Settings Config;
  std::string Raw;       // the stored settings text
  std::string Revision;  // lowercase hexadecimal SHA-256 of Raw
};

// 422 "startup_resource_settings_invalid": the stored policy is damaged.
apiError invalidRuntimeResourceSettings();

// Parses a stored settings text. Every fault is invalidRuntimeResourceSettings().
Result<runtimeResourceSnapshot> parseRuntimeResourceSettings(std::string_view text);

// Reads and parses settings row 1 through the reader. A missing row and query errors are
// returned as they are; a stored text outside 2..16384 bytes or one that does not parse is
// invalidRuntimeResourceSettings().
Result<runtimeResourceSnapshot> runtimeResourceFromQuery(const Context& ctx, schemaReader& reader);

// What the threshold route answers: the two thresholds, the settings revision they belong to,
// when the answer was made, and what they apply to.
struct runtimeResourcePreferences {
  std::uint64_t MinAvailableMemoryMiB = 0;
  std::uint64_t MinAvailableDiskMiB = 0;
  std::string Revision;
  std::string CheckedAt;
  std::string Scope = "profile-runtime-starts";

  template <class F>
  void fields(F&& f) {
    f("minAvailableMemoryMiB", MinAvailableMemoryMiB);
    f("minAvailableDiskMiB", MinAvailableDiskMiB);
    f("revision", Revision);
    f("checkedAt", CheckedAt);
    f("scope", Scope);
  }
};

// The answer for one reading, made now.
runtimeResourcePreferences runtimeResourcePreferencesOf(const runtimeResourceSnapshot& reading);

// Writes new thresholds, only over the settings text whose revision the caller read: a fresh
// nonce, the settings record re-encoded (members it does not know are dropped), one audit row,
// all in one transaction that commits only while ctx still runs. The same values again still
// renew the nonce and so the revision. 400 for a threshold over the maximum or a malformed
// expected revision; 409 when the settings changed since the caller read them.
Result<runtimeResourcePreferences> putRuntimeResourcePreferences(Store& store, const Context& ctx,
                                                                 std::uint64_t memoryMiB,
                                                                 std::uint64_t diskMiB,
                                                                 const std::string& expectedRevision);

// Inside a schema migration, after its steps: proves the stored settings readable and, for a
// database older than the thresholds (source 1..57), free of threshold members. The returned
// re-check, run just before the commit, requires the stored text unchanged. Every failure is a
// StartupError.
Result<std::function<Result<void>()>> prepareRuntimeResourceMigration(const Context& ctx,
                                                                      schemaReader& reader,
                                                                      int sourceVersion);

}  // namespace halvestra
