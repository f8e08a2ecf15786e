// The batch cookie container: one Netscape cookie file for one target, or a zip of per-profile
// files N.txt read by a strict reader of our own. Every step of the batch family parses the bound
// container bytes again here instead of keeping an earlier parse. Pure functions: no file, no
// lock, no state; any thread may call them at once.
//
// Every refusal is the one error 422 "cookie_batch_backup_invalid", naming no reason, entry or
// line, and a refused parse hands back no file: whatever was built is wiped first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cookies/documents/cookie_records.h"
#include "cookiebatch/sources/batch_redacting.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

inline constexpr size_t batchCookieContainerLimit = 20971520;  // 20 MiB, either kind
inline constexpr size_t batchCookieFileLimit = 1048576;        // one N.txt, packed or plain
inline constexpr size_t batchCookieEntryLimit = 100;
inline constexpr size_t batchCookieLineLimit = 1000;
inline constexpr size_t batchCookieZipNameLimit = 100;
inline constexpr int64_t batchCookieSequenceLimit = 9007199254740991;  // 2^53 - 1

// One parsed container file: the profile number, a private copy of its text, its records in file
// order. Move-only; clear() wipes text and records.
struct batchCookieFile : batchRedacting {
  int64_t sequence = 0;
  SecureBuffer bytes;
  std::vector<cookieInputRecord> records;

  batchCookieFile() = default;
  batchCookieFile(batchCookieFile&&) noexcept = default;
  batchCookieFile& operator=(batchCookieFile&&) noexcept = default;
  ~batchCookieFile() { clear(); }
  void clear();
};

// Wipes every file of the list and empties it.
void clearBatchCookieFiles(std::vector<batchCookieFile>& files);

// One central-directory entry as the reader keeps it; start is filled by the second pass.
struct batchZIPRecord {
  std::string name;
  int64_t sequence = 0;
  int64_t local = 0;
  int64_t start = 0;
  int64_t needed = 0;
  int64_t flags = 0;
  int64_t method = 0;
  uint32_t checksum = 0;
  uint32_t packed = 0;
  uint32_t plain = 0;
  uint32_t time = 0;
};

// A reader over bytes that asks its context before every read and reads nothing once the
// context has ended.
class batchCookieContextReader {
 public:
  batchCookieContextReader(const Context& ctx, std::span<const uint8_t> bytes) : ctx_(ctx), rest_(bytes) {}
  // Up to out.size() bytes; 0 at the end; the context's error once it has ended.
  Result<size_t> read(std::span<uint8_t> out);
  size_t remaining() const { return rest_.size(); }

 private:
  const Context& ctx_;
  std::span<const uint8_t> rest_;
};

// The family's single refusal of a container, a file name or a cookie text.
Error batchCookieBackupInvalid();

// The files of a "txt" or "zip" container sorted by sequence, every record expiring after now.
Result<std::vector<batchCookieFile>> parseBatchCookieContainer(const Context& ctx, std::string_view kind,
                                                               std::string_view name,
                                                               std::span<const uint8_t> bytes, int64_t now);
// N of a name N.txt.
Result<int64_t> batchCookieSequence(std::string_view name);
// The records of one Netscape cookie text, passing the shared record rules at now.
Result<std::vector<cookieInputRecord>> parseBatchCookieTXT(std::string_view text, int64_t now);
// The entries of an archive, sorted by local offset, after both passes of the reader.
Result<std::vector<batchZIPRecord>> batchCookieZIPManifest(std::span<const uint8_t> archive);
// SHA-256 in lowercase hexadecimal.
std::string batchCookieSourceSHA(std::span<const uint8_t> bytes);
std::string batchCookieSourceSHA(std::string_view bytes);

}  // namespace halvestra
