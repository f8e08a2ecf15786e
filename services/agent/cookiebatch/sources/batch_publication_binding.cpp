/*
 * Checks that a publication request has the one accepted form, and erases a binding's contents.
 * The check keeps no state and returns one yes or no, so a caller cannot tell which member failed.
 * The erasure overwrites the container bytes before dropping them and leaves the binding empty and
 * reusable.
 */
#include "cookiebatch/sources/batch_publication_binding.h"

#include "cookies/documents/cookie_records.h"
#include "internal/base/secure_buffer.h"

namespace halvestra {

namespace {

// Uppercase digits are refused, so equal ids are always equal strings and can be compared with ==.
bool lowerHex(const std::string& text, size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool batchPublicationPublicRequestValid(const batchPublicationPublicRequestWire& r) {
  return r.format == "halvestra.local-cookie-batch-publication-request" && r.version == 1 &&
         lowerHex(r.requestKey, 32) && lowerHex(r.agentInstanceId, 32) && lowerHex(r.sourceCapabilityId, 32) &&
         lowerHex(r.operationId, 32) && lowerHex(r.sourceSHA256, 64) && r.strategy == "replace_all_supported_records" &&
         r.missingAttributes == "preserve_matching_target_unrepresented_attributes" &&
         r.recoveryModel == "verified_per_target_compensation" && r.confirmOriginalPublication &&
         r.confirmEncryptedBackup && r.confirmPerTargetCompensation;
}

void batchPublicationPublicBinding::clear() {
  // The wipe must come before clear(), which sets size() to 0 and would leave nothing to
  // overwrite. An empty vector is skipped because its data() may be null.
  if (!source.empty()) secureWipe(source.data(), source.size());
  source.clear();
  for (batchPublicationPublicTarget& t : targets) {
    wipeText(t.target.profileId);
    wipeText(t.target.updatedAt);
    wipeText(t.target.browserVersion);
    wipeText(t.target.cookieSHA256);
    for (std::string* s : {&t.original.configSHA256, &t.original.browserProduct, &t.original.directory,
                           &t.original.executable, &t.original.executableSHA256, &t.original.treeSHA256,
                           &t.original.cookieSHA256}) {
      wipeText(*s);
    }
    t.target.sequence = 0;
    t.original.dataFormatVersion = 0;
  }
  targets.clear();
  for (std::string* s : {&root, &containerFormat, &sourceName, &request.format, &request.requestKey,
                         &request.agentInstanceId, &request.sourceCapabilityId, &request.operationId,
                         &request.sourceSHA256, &request.strategy, &request.missingAttributes,
                         &request.recoveryModel}) {
    wipeText(*s);
  }
  // Resets what the text wipes leave behind: the version and the three confirmations, so a cleared
  // request no longer passes the validity check.
  request = {};
  createdUnix = expiresUnix = 0;
}

}  // namespace halvestra
