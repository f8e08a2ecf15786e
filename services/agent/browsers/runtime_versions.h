// Which browser may open a profile's data directory: the same product as before, at the same or a
// higher version. Each profile's record keeps the product and the highest version that was about
// to open the directory (the high-water mark); older profiles are judged by the "Last Version"
// marker the browser leaves in its user-data directory, which the agent only ever reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "browsers/browser_trust.h"
#include "core/records.h"
#include "internal/base/error.h"

namespace halvestra {

class Store;

// What a user-data directory shows: whether it holds any entry, and the trimmed text of its
// marker when it has one. blankMarker: the marker is there but empty or white space only, as the
// browser leaves it when it is killed between emptying the file and writing its version back.
struct profileDataVersion {
  bool empty = true;
  std::optional<std::string> marker;
  bool blankMarker = false;
};

// Reads the directory: a missing one is empty without marker. The marker is opened once without
// following a link and without waiting on a pipe, and judged by what was opened. Refusals are
// 409 "browser_data_unreadable" or "browser_version_marker_invalid"; nothing is written. A blank
// marker is no marker here and is judged with the record (blankMarkerAnswer).
Result<profileDataVersion> inspectProfileDataVersion(const std::string& userDataDir);

// A blank marker beside the profile's record counts as no marker: the record is the bound the
// marker would have given, and the browser writes its version back at its next start. Without a
// record it is the 409 "browser_version_marker_invalid" of a marker without a version.
Result<void> blankMarkerAnswer(const profileDataVersion& data, bool recorded);

// Whether the verified browser may open the profile's data, as selected (the profile's browser
// setting), against its record and what its directory shows. The notice of an older profile
// judged by its marker alone; otherwise empty. Refusals are 409s.
Result<std::string> checkBrowserCompatibility(std::string_view selected,
                                              const std::optional<ProfileRuntimeVersion>& record,
                                              const profileDataVersion& data, const Browser& verified);

// The one writer of a profile's record. In one transaction: reads the record, checks
// compatibility, writes the new high-water mark (product, version, format 1, now) with the audit
// row "runtime_version_reserved" and, for a reason, a second audit row named by it. Returns the
// new record and the compatibility notice.
Result<std::pair<ProfileRuntimeVersion, std::string>> reserveBrowserVersionWithData(
    Store& store, const profileDataVersion& data, std::string_view reason, const Profile& profile,
    const Browser& verified);
// inspectProfileDataVersion of the directory, then the reservation without a reason.
Result<std::pair<ProfileRuntimeVersion, std::string>> reserveBrowserVersion(Store& store,
                                                                            const std::string& userDataDir,
                                                                            const Profile& profile,
                                                                            const Browser& verified);

}  // namespace halvestra
