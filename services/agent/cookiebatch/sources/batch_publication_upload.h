// The upload document of the batch publication front,
// "halvestra.local-cookie-batch-publication-source-request": one container in canonical base64,
// its digest, the ids of the client's own making and three confirmations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cookiebatch/sources/batch_redacting.h"
#include "internal/base/error.h"

namespace halvestra {

inline constexpr size_t kBatchPublicationSourceBodyCap = 27966124;
inline constexpr size_t kBatchPublicationSourceBase64Cap = 27962028;
inline constexpr size_t kBatchPublicationContainerCap = 20971520;

// The decoded document with sourceBase64 emptied, and the container it carried. Wiped when it
// goes.
struct batchPublicationSourceUpload : batchRedacting {
  std::string agentInstanceId, requestKey, operationId, containerFormat, sourceName, sourceSHA256;
  bool confirmOriginalPublication = false, confirmEncryptedBackup = false, confirmPerTargetCompensation = false;
  std::vector<uint8_t> container;

  batchPublicationSourceUpload() = default;
  batchPublicationSourceUpload(batchPublicationSourceUpload&&) noexcept = default;
  batchPublicationSourceUpload& operator=(batchPublicationSourceUpload&&) noexcept = default;
  ~batchPublicationSourceUpload() { wipe(); }
  void wipe();
};

// Whether the text is 32 lowercase hexadecimal characters.
bool batchPublicationID(std::string_view text);

// The strict reading of an upload body: exactly the twelve members, each by its rule (all but the
// agent id's equality, which the upload tests), canonical base64 of 1 to 20,971,520 bytes whose
// digest is sourceSHA256. Any failure is the front's contract error, with nothing left behind.
Result<batchPublicationSourceUpload> parseBatchPublicationSource(std::string_view body);

}  // namespace halvestra
