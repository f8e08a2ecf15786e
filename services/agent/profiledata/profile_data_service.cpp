#include "profiledata/profile_data_service.h"

#include "core/store.h"
#include "profiledata/pending_work.h"
#include "profiledata/profile_data_publish.h"

namespace halvestra {

void addProfileDataGateHooks(RuntimeFamilyHooks& hooks) {
  // The data-task gate refuses while publications or batch candidates hold the profile (rows of
  // the gate's own task pass), then, once the runtime tables let the profile pass, while any
  // family's data work on it is unfinished.
  hooks.dataGateTaskGuardsLocked.push_back(
      [](Manager&, Database& db, const std::string& id, const std::string& taskId) -> Result<void> {
        if (auto r = ensureNoPendingPublicationTx(db, id, taskId); !r) return r;
        return ensureNoPendingCandidateTx(db, id, taskId);
      });
  hooks.dataGateGuardsLocked.push_back(
      [](Manager& m, const std::string& id) { return ensureNoPendingProfilePublication(m.root, id); });
  for (auto guard : {ensureNoPendingCookieImportV2Exchange, ensureNoPendingCookieExport,
                     ensureNoPendingCookieRehearsalV2, ensureNoPendingPersistentRehearsal,
                     ensureNoPendingBatchCookieBackup}) {
    hooks.dataGateGuardsLocked.push_back([guard](Manager& m, const std::string& id) { return guard(m.store, id); });
  }
}

}  // namespace halvestra
