// The small pieces every sealed record of the cache family is read and written with: the forms
// of digests, identities and roots, exact name sets, a directory's identity through a lease, and
// the exclusive creation of a record's temporary file.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace halvestra::cacheio {

// 64 lowercase hexadecimal characters.
bool isDigest(std::string_view s);
// "%08x:%016x" in lowercase.
bool isIdentity(std::string_view s);
// An absolute path that its own lexical cleaning leaves unchanged: "/" separators, no "." or
// ".." component, no doubled or trailing "/".
bool cleanRoot(std::string_view p);
bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b);
// The identity of a directory through a lease that closes; a non-directory or a failed close
// is the refusal, open errors pass unchanged.
Result<std::string> leaseIdentity(const std::string& dir, const Error& refusal);
Result<void> syncDir(const std::string& dir);
// A new file holding the bytes: created exclusively 0600 (its error unchanged), written, flushed
// and closed (a failure there is the refusal, and the file stays). A test build can cut it at the
// named point, right after the creation.
Result<void> writeNew(const std::string& path, std::span<const uint8_t> bytes, const Error& refusal,
                      std::string_view createdPoint = {});
// Removes a temporary file that a cut write left: it must be a regular file (a link or anything
// else is the refusal); the errors of the look and the removal pass unchanged.
Result<void> removeLeftover(const std::string& path, const Error& refusal);
bool exactNames(const Result<std::vector<std::string>>& names, std::set<std::string> want);

}  // namespace halvestra::cacheio
