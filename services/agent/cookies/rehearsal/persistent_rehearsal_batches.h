// The "Storage.setCookies" batches of a list of persistent cookies and the exact equality of two
// cookie lists: the building blocks of every write that is verified by reading the store back.
#pragma once

#include <cstddef>
#include <vector>

#include "cookies/documents/native_cookie.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvestra {

// The largest canonical encoding of one batch's parameters ({"cookies":[...]}), below the
// pipe's 65,536-byte request limit.
inline constexpr size_t persistentRehearsalBatchLimit = 64512;

// 422 "persistent_cookie_rehearsal_invalid".
Error persistentRehearsalInvalid();

// The "Storage.setCookies" parameter object of one cookie: its canonical form without sameSite
// when unspecified, and for a host-only cookie a url (scheme by source scheme, host, source port,
// encoded path) in place of domain.
json::Value persistentRehearsalParameter(const nativePersistentCookie& c);

// The records (a valid projection at the present time, at least one) as parameter objects cut
// greedily, in record order, into batches whose parameters encode to at most 64,512 bytes. Any
// fault: persistentRehearsalInvalid() and no batches.
Result<std::vector<std::vector<json::Value>>> persistentRehearsalBatches(const std::vector<nativePersistentCookie>& records);

// Empties every parameter object of every batch, overwriting its texts.
void wipePersistentRehearsalBatches(std::vector<std::vector<json::Value>>& batches);

// True exactly when both lists hold the same cookies (by identity, each once) with every
// attribute equal; order plays no part and expires compares as the same double.
bool persistentRehearsalEqual(const std::vector<nativePersistentCookie>& expected,
                              const std::vector<nativePersistentCookie>& observed);

}  // namespace halvestra
