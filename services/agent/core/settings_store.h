// The one settings record in the store: reading it and its four audited edits, which share one
// strict read-modify-write step.
#pragma once

#include <cstdint>
#include <functional>

#include "core/audit.h"
#include "core/cache_cleanup_policy.h"
#include "core/settings_record.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;

// Reads settings row 1 with the lenient decoding (unknown members passed over); an empty cache
// mode reads as "disabled". A damaged record that still decodes is returned as it is.
Result<Settings> settings(Store& store);

// The change function shared by the edits: reads row 1 inside the transaction, parses it
// strictly (any fault is 422 "startup_resource_settings_invalid"), applies edit and writes the
// record back as canonical JSON. A failing edit fails the change.
ChangeFunc editSettings(std::function<Result<void>(Settings&)> edit);

// Validates the whole given record, then stores only its four default members.
Result<void> putSettings(Store& store, const Settings& given);

// Puts the four default members back to "edge", "zh-CN", 1280 x 900; keeps everything else.
Result<void> resetDefaultSettings(Store& store);

// 0 to 10000 milliseconds in steps of 100.
Result<void> putBatchOpenInterval(Store& store, int64_t intervalMs);

// Stores the cleanup policy. When the body left mediaCache out (mediaCacheGiven false) and the
// given flag is false, the stored media flag stays. Answers the policy as stored, the media flag
// marked as given.
Result<CacheCleanupPreferences> putCacheCleanupPreferences(Store& store, const CacheCleanupPreferences& p);

}  // namespace halvestra
