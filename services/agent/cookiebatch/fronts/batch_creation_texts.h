// The two creation fronts are twins: the recovery front creates original-tree recovery tasks,
// the gate front recovery gate tasks. What differs between them in words is kept here, once.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/error.h"

namespace halvestra {

enum class batchFrontKind { recovery, gate };

struct batchFrontTexts {
  std::string_view prefix;  // "/local/v1/cookie-batch-original-recovery-"
  std::string_view requestCode, requestMessage;
  std::string_view authorityCode, authorityMessage;
  std::string_view methodMessage, mediaMessage;
  std::string_view unavailableCode, unavailableMessage;
  std::string_view instanceFormat, scope;
  std::string_view createFormat, capabilityKey, action;
  std::string_view permitFormat;
  size_t permitPlainCap, permitSealedCap;
  std::string_view cancelFormat, retireFormat, retirementFormat;
  std::string_view associationFormat, associationCapabilityKey;
};

const batchFrontTexts& batchFrontTextsOf(batchFrontKind kind);

// 422 with the front's request error: every refusal of the frame, the routes and retirement.
Error batchFrontRequestError(batchFrontKind kind);
// 422 with the authority's error: every refusal of the protocol below the front.
Error batchFrontAuthorityError(batchFrontKind kind);
// 405 "method_not_allowed", 415 "unsupported_media_type" and the 503 of an absent front.
Error batchFrontMethodError(batchFrontKind kind);
Error batchFrontMediaError(batchFrontKind kind);
Error batchFrontUnavailableError(batchFrontKind kind);

}  // namespace halvestra
