// Sealing bytes so that only the current user can open them again: no extra entropy, no user
// interface.
//
// On Linux the user's key is a random 256-bit AES key in
// ${XDG_CONFIG_HOME:-$HOME/.config}/halvestra/data-protection.key (folder 0700, file 0600,
// both owned by the user and checked on every use; never inside the data root). A sealed
// value is
//
//   nonce (12 bytes, fresh for every seal) || AES-256-GCM ciphertext || GCM tag (16 bytes)
//
// so it is 28 bytes longer than what was sealed. A value sealed under another key (another
// user, a lost and recreated key) or changed in any byte fails the tag check.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/secure_buffer.h"

namespace halvestra::platform {

// Seals the bytes for the current user, creating the user's key the first time.
Result<std::vector<uint8_t>> protectData(std::span<const uint8_t> plain);

// Opens a value sealed by protectData for the current user. Never creates a key: a missing
// key means nothing sealed earlier can be opened, and that is an error.
Result<SecureBuffer> unprotectData(std::span<const uint8_t> sealed);

}  // namespace halvestra::platform
