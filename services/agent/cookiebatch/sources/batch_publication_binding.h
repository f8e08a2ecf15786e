// What a source of the public batch front is bound to: the request the client must present,
// each target as it stood at registration, and the 120-second window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cookiebatch/sources/batch_redacting.h"
#include "cookiebatch/sources/batch_task_rows.h"

namespace halvestra {

// The create request, as the source binds it and the client presents it.
struct batchPublicationPublicRequestWire {
  std::string format, requestKey, agentInstanceId, sourceCapabilityId, operationId, sourceSHA256, strategy,
      missingAttributes, recoveryModel;
  int64_t version = 0;
  bool confirmOriginalPublication = false, confirmEncryptedBackup = false, confirmPerTargetCompensation = false;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("requestKey", requestKey);
    f("agentInstanceId", agentInstanceId);
    f("sourceCapabilityId", sourceCapabilityId);
    f("operationId", operationId);
    f("sourceSHA256", sourceSHA256);
    f("strategy", strategy);
    f("missingAttributes", missingAttributes);
    f("recoveryModel", recoveryModel);
    f("confirmOriginalPublication", confirmOriginalPublication);
    f("confirmEncryptedBackup", confirmEncryptedBackup);
    f("confirmPerTargetCompensation", confirmPerTargetCompensation);
  }
  friend bool operator==(const batchPublicationPublicRequestWire&, const batchPublicationPublicRequestWire&) = default;
};

// The thirteen members' rules: the constants, four ids of 32 and a digest of 64 lowercase
// hexadecimal characters, three true confirmations.
bool batchPublicationPublicRequestValid(const batchPublicationPublicRequestWire& r);

// A target's original directory as registration found it.
struct batchPublicationOriginalBinding {
  std::string configSHA256, browserProduct;
  int64_t dataFormatVersion = 0;
  std::string directory, executable, executableSHA256, treeSHA256, cookieSHA256;

  template <class F>
  void fields(F&& f) {
    f("configSHA256", configSHA256);
    f("browserProduct", browserProduct);
    f("dataFormatVersion", dataFormatVersion);
    f("directory", directory);
    f("executable", executable);
    f("executableSHA256", executableSHA256);
    f("treeSHA256", treeSHA256);
    f("cookieSHA256", cookieSHA256);
  }
  friend bool operator==(const batchPublicationOriginalBinding&, const batchPublicationOriginalBinding&) = default;
};

struct batchPublicationPublicTarget {
  batchCookieTarget target;
  batchPublicationOriginalBinding original;

  template <class F>
  void fields(F&& f) {
    f("target", target);
    f("original", original);
  }
  friend bool operator==(const batchPublicationPublicTarget&, const batchPublicationPublicTarget&) = default;
};

struct batchPublicationPublicBinding : batchRedacting {
  std::string root;
  batchPublicationPublicRequestWire request;
  std::string containerFormat, sourceName;
  std::vector<uint8_t> source;
  std::vector<batchPublicationPublicTarget> targets;
  int64_t createdUnix = 0, expiresUnix = 0;

  // Zeroes the container and every target, then the whole record.
  void clear();
};

}  // namespace halvestra
