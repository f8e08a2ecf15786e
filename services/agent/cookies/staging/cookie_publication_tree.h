// The profile tree digest: every directory and regular file below a root, a file by the
// SHA-256 of its content, so that two trees can be proven equal file for file, or equal but for
// the cookie database. The verified copy that brings the browser-written database into a
// publication candidate lives here too.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace halvestra {

// Relative path ("/"-separated) -> "directory" for a directory (key ending in "/") or the lowercase
// hexadecimal SHA-256 of a regular file. A missing root is the empty map; a link or any other
// kind of entry fails the walk; a file that changes while it is hashed gives 409 "conflict".
using cookiePublicationDigest = std::map<std::string, std::string>;
Result<cookiePublicationDigest> cookiePublicationTree(const Context& ctx, const std::string& root);

// The candidate holds a file at location and otherwise equals the original, except that it may
// add the directories on the way to location.
bool cookiePublicationTreeMatches(const cookiePublicationDigest& original, const cookiePublicationDigest& candidate,
                                  std::string_view location);

// Copies source to target through a temporary file beside the target that is flushed, proven to
// be a cookie database with the expected digest, and only then renamed onto the target. A
// failure leaves no temporary file and the target as it was.
Result<void> copyCookiePublicationFile(const Context& ctx, const std::string& source, const std::string& target,
                                       const std::string& expectedSHA256);

}  // namespace halvestra
