// Ending a source before its window runs out, with a receipt proving nothing of it is held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra {

struct batchPublicationPublicSource;

struct batchPublicationRetireWire {
  std::string format;
  int64_t version = 0;
  std::string agentInstanceId, sourceCapabilityId, requestKey, operationId;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("agentInstanceId", agentInstanceId);
    f("sourceCapabilityId", sourceCapabilityId);
    f("requestKey", requestKey);
    f("operationId", operationId);
  }
  friend bool operator==(const batchPublicationRetireWire&, const batchPublicationRetireWire&) = default;
};

struct batchPublicationRetireReceipt {
  std::string format, agentInstanceId, sourceCapabilityId, requestKey, operationId;
  int64_t version = 0, retiredCheckedUnix = 0;
  bool sourceRetired = false, writeAuthority = false;

  template <class F>
  void fields(F&& f) {
    f("format", format);
    f("version", version);
    f("agentInstanceId", agentInstanceId);
    f("sourceCapabilityId", sourceCapabilityId);
    f("requestKey", requestKey);
    f("operationId", operationId);
    f("retiredCheckedUnix", retiredCheckedUnix);
    f("sourceRetired", sourceRetired);
    f("writeAuthority", writeAuthority);
  }
};

// What the service remembers of every source it handed out.
struct batchPublicationRetireSource {
  std::shared_ptr<batchPublicationPublicSource> source;
  batchPublicationRetireWire wire;
  int64_t checkedUnix = 0;  // guarded by the source's mutex
};

inline constexpr std::string_view batchPublicationRetireFormat =
    "halvestra.local-cookie-batch-publication-source-retire-request";

Result<batchPublicationRetireWire> parseBatchPublicationRetire(std::string_view body);

}  // namespace halvestra
