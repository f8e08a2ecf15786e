// The two profile export documents, each built under the manager's mu in one audited read
// transaction; the whole export is refused when any selected profile is missing, deleted or
// changed. Defined with the documents, in profiles/exports.cpp.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "runtime/manager.h"

namespace halvestra {

struct ProfileChangeRow;
struct ProfileConfigExport;
struct ProfileEditExport;

class ProfileExportService {
 public:
  explicit ProfileExportService(Manager& manager) : manager(manager), store(manager.store) {}
  ProfileExportService(const ProfileExportService&) = delete;
  ProfileExportService& operator=(const ProfileExportService&) = delete;

  Result<ProfileConfigExport> exportProfileConfigs(const std::vector<ProfileChangeRow>& rows);
  Result<ProfileEditExport> exportProfileEditRows(const std::vector<ProfileChangeRow>& rows);

  Manager& manager;
  Store& store;
};

}  // namespace halvestra
